// The Messages request reader: what it accepts, what it refuses and with which message.

#include <string>

#include <gtest/gtest.h>

#include "apis/messages/request.h"

namespace kestorin {
namespace {

// Feeds request bodies to parse_messages_request and checks that they are accepted, with the text
// and model kept, or refused with a message that begins as expected. A table row pairs a body with
// the endpoint it is meant for and the expected error. Field errors start with the path to the
// field, such as messages.0.content.0.text, counting from zero. Two further tests check the stream
// flag and the error types chosen by status.
struct Case {
  const char* name;
  std::string body;
  MessagesEndpoint endpoint;
  const char* error;  // nullptr: accepted
};

// A valid messages member without braces or commas around it, so that a row can break one other
// thing at a time. It has to be a std::string, because two plain literals cannot be joined with +.
const std::string kTurn = R"("messages":[{"role":"user","content":"hi"}])";

// The reader is lenient about what it does not know and strict about what it does. An unknown key,
// a block of type future_kind and a tool with a type of its own pass, and null reads as absent,
// but a text block without text or a tool_use without input is refused.
TEST(MessagesRead, AcceptsTheApisShapesAndNamesWhatIsWrong) {
  const auto create = MessagesEndpoint::Create;
  // The same body without max_tokens is accepted for this endpoint and refused for Create.
  const auto count = MessagesEndpoint::CountTokens;
  // Numbers are judged by value and not by spelling: 1.0e1 is the whole number 10 and passes,
  // while 1.5 and 0 are refused. 4294967296 is 2 to the power 32, one more than an unsigned 32-bit
  // integer holds. 1e300 and -3.5e38 are ordinary doubles, but a float ends near 3.4e38 on either
  // side. Two hundred nested arrays are reported with the same opening words as malformed JSON.
  const Case cases[] = {
      {"minimal", R"({"model":"m","max_tokens":5,)" + kTurn + "}", create, nullptr},
      {"max_tokens written as a float", R"({"model":"m","max_tokens":1.0e1,)" + kTurn + "}", create, nullptr},
      {"every block kind and unknown ones",
       R"({"model":"m","max_tokens":5,"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}},{"type":"document","source":{"type":"text","data":"d"}},)"
       R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":"r"}]},{"type":"future_kind"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"t","name":"n","input":{}}]}],)"
       R"("tools":[{"name":"n","input_schema":{"type":"object"}},{"type":"web_search_20250305","name":"web"}],)"
       R"("tool_choice":{"type":"tool","name":"n"},"stop_sequences":["x"],"top_k":3,"temperature":0.5,"top_p":1,)"
       R"("metadata":{"user_id":"u"},"stream":false,"unknown_key":[1]})",
       create, nullptr},
      {"count_tokens needs no max_tokens", R"({"model":"m",)" + kTurn + "}", count, nullptr},
      {"nulls read as absent", R"({"model":"m","max_tokens":5,"system":null,"tools":null,)" + kTurn + "}", create, nullptr},
      {"not json", "{", create, "The request body is not valid JSON: "},
      {"not an object", "[]", create, "The request body must be a JSON object"},
      {"no model", R"({"max_tokens":5,)" + kTurn + "}", create, "model: Field required"},
      {"model not a string", R"({"model":1,"max_tokens":5,)" + kTurn + "}", create, "model: Input should be a valid string"},
      {"no messages", R"({"model":"m","max_tokens":5})", create, "messages: Field required"},
      {"no max_tokens", R"({"model":"m",)" + kTurn + "}", create, "max_tokens: Field required"},
      {"zero max_tokens", R"({"model":"m","max_tokens":0,)" + kTurn + "}", create, "max_tokens: Input should be a positive integer"},
      {"fractional max_tokens", R"({"model":"m","max_tokens":1.5,)" + kTurn + "}", create,
       "max_tokens: Input should be a positive integer"},
      {"max_tokens past 32 bits", R"({"model":"m","max_tokens":4294967296,)" + kTurn + "}", create,
       "max_tokens: Input should be a positive integer"},
      {"system role", R"({"model":"m","max_tokens":5,"messages":[{"role":"system","content":"x"}]})", create,
       "messages.0.role: Input should be 'user' or 'assistant'"},
      {"content missing", R"({"model":"m","max_tokens":5,"messages":[{"role":"user"}]})", create,
       "messages.0.content: Field required"},
      {"text block without text", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{"type":"text"}]}]})",
       create, "messages.0.content.0.text: Field required"},
      {"block without type", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{}]}]})", create,
       "messages.0.content.0.type: Field required"},
      {"tool_use without input",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n"}]}]})",
       create, "messages.0.content.0.input: Field required"},
      {"tool_result content of the wrong type",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":3}]}]})",
       create, "messages.0.content.0.content: Input should be a valid string or a list of content blocks"},
      {"base64 image without data",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png"}}]}]})",
       create, "messages.0.content.0.source.data: Field required"},
      {"tool without a name", R"({"model":"m","max_tokens":5,"tools":[{}],)" + kTurn + "}", create, "tools.0.name: Field required"},
      {"unknown tool_choice", R"({"model":"m","max_tokens":5,"tool_choice":{"type":"some"},)" + kTurn + "}", create,
       "tool_choice.type: Input should be 'auto', 'any', 'tool' or 'none'"},
      {"stop sequence not a string", R"({"model":"m","max_tokens":5,"stop_sequences":[1],)" + kTurn + "}", create,
       "stop_sequences.0: Input should be a valid string"},
      {"temperature not a number", R"({"model":"m","max_tokens":5,"temperature":"hot",)" + kTurn + "}", create,
       "temperature: Input should be a valid number"},
      // Past a float's range: the chat records could keep it only as infinity.
      {"temperature past a float", R"({"model":"m","max_tokens":5,"temperature":1e300,)" + kTurn + "}", create,
       "temperature: Input should be a finite number"},
      {"top_p past a float", R"({"model":"m","max_tokens":5,"top_p":-3.5e38,)" + kTurn + "}", create,
       "top_p: Input should be a finite number"},
      {"stream not a bool", R"({"model":"m","max_tokens":5,"stream":"yes",)" + kTurn + "}", create,
       "stream: Input should be a valid boolean"},
      {"too deep", R"({"model":"m","max_tokens":5,"x":)" + std::string(200, '[') + std::string(200, ']') + "," + kTurn + "}",
       create, "The request body is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_messages_request(c.body, c.endpoint);
    if (!c.error) {
      // ASSERT is needed because the next lines dereference the result. It leaves the whole test,
      // so the rows after a failing one are not run.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->raw, c.body);  // kept as it came, for native forwarding
      // Every accepted row names its model "m", so a new row has to do the same.
      EXPECT_EQ(r->model, "m");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Only the beginning is compared, because the messages about invalid JSON end with the
    // parser's own detail after the colon.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

TEST(MessagesRead, StreamFlag) {
  auto r = parse_messages_request(R"({"model":"m","max_tokens":5,"stream":true,)" + kTurn + "}", MessagesEndpoint::Create);
  ASSERT_TRUE(r.has_value());
  // The table above has rows with stream false and with a wrong type but does not look at the
  // parsed flag, so its value is checked here.
  EXPECT_TRUE(r->stream);
}

TEST(MessagesErrors, TypesByStatusAndTheBody) {
  // Statuses share types: 415 reads as invalid_request_error like 400, and 502 as api_error like
  // 500, while 504 and 529 have types of their own.
  const std::pair<unsigned, const char*> cases[] = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
      {404, "not_found_error"},       {413, "request_too_large"},    {415, "invalid_request_error"},
      {429, "rate_limit_error"},      {500, "api_error"},            {502, "api_error"},
      {504, "timeout_error"},         {529, "overloaded_error"},
  };
  for (const auto& [status, type] : cases) EXPECT_EQ(messages_error_type(status), type) << status;
  // The message is quoted into JSON, so its quotes and line break have to come out escaped. In the
  // raw string below, \n is a backslash and a letter, not a line break.
  EXPECT_EQ(messages_error_body("api_error", "a \"quoted\"\nline"),
            R"({"type":"error","error":{"type":"api_error","message":"a \"quoted\"\nline"}})");
}

}  // namespace
}  // namespace kestorin
