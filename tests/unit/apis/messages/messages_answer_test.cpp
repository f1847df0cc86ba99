// Whole answers and errors translated both ways, and the stop-reason tables.

#include <string>

#include <gtest/gtest.h>

#include "apis/messages/answer.h"

namespace kestorin {
namespace {

// Runs tables of inputs through the translations of whole answers, errors and stop reasons between
// chat-completions and Messages. Outputs are compared as exact strings, so key order, spacing and
// the spelling of numbers all count. For answers, an empty optional means that the input is
// refused, while the error functions make a body even out of plain text. The stop-reason tables
// come first, and the same mappings show up again inside the translated answers.
TEST(StopReasons, BothWays) {
  const std::pair<const char*, const char*> finish_to_stop[] = {
      {"stop", "end_turn"},        {"length", "max_tokens"}, {"tool_calls", "tool_use"},
      {"function_call", "tool_use"}, {"content_filter", "refusal"}, {"", "end_turn"}, {"odd", "end_turn"},
  };
  for (const auto& [finish, stop] : finish_to_stop) EXPECT_EQ(stop_reason_from_finish(finish), stop) << finish;
  // An answer with tool calls stopped to have them run, however its server named the end,
  // unless it was cut short or filtered.
  const std::pair<const char*, const char*> with_tool_calls[] = {
      {"stop", "tool_use"}, {"", "tool_use"}, {"tool_calls", "tool_use"}, {"length", "max_tokens"},
      {"content_filter", "refusal"},
  };
  for (const auto& [finish, stop] : with_tool_calls) EXPECT_EQ(stop_reason_from_finish(finish, true), stop) << finish;
  // This table is not the inverse of the first one. Several stop reasons share a finish, so
  // stop_sequence becomes stop, and stop would come back as end_turn.
  const std::pair<const char*, const char*> stop_to_finish[] = {
      {"end_turn", "stop"},     {"stop_sequence", "stop"},   {"max_tokens", "length"},
      {"tool_use", "tool_calls"}, {"refusal", "content_filter"}, {"pause_turn", "stop"},
      {"model_context_window_exceeded", "length"},
  };
  for (const auto& [stop, finish] : stop_to_finish) EXPECT_EQ(finish_reason_from_stop(stop), finish) << stop;
}

struct Case {
  const char* name;
  std::string from;
  // An empty value means that the translation has to refuse the input.
  std::optional<std::string> to;
};

// Chat counts cached tokens inside the prompt and Messages counts them apart, so 30 prompt tokens
// with 10 cached become input_tokens 20 and cache_read_input_tokens 10. Missing usage becomes
// zeros. An id gets the prefix msg_, as in msg_chatcmpl-1, and a missing id becomes msg_kestorin.
TEST(ChatAnswerToMessages, ContentStopReasonAndUsage) {
  // Blocks come out in the order thinking, text, tool_use, and empty or null content makes no text
  // block. Arguments arrive as a string of JSON and leave as an object, re-serialised on the way:
  // 1.5e3 comes out as 1500.0.
  const Case cases[] = {
      {"text, cached prompt tokens",
       R"({"id":"chatcmpl-1","model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"length"}],)"
       R"("usage":{"prompt_tokens":30,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":10}}})",
       R"({"id":"msg_chatcmpl-1","type":"message","role":"assistant","model":"local","content":[{"type":"text","text":"Hi"}],)"
       R"("stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":20,"cache_read_input_tokens":10,"output_tokens":4}})"},
      {"reasoning, tool calls (arguments that are not an object become {}), no usage",
       R"({"choices":[{"message":{"role":"assistant","content":null,"reasoning_content":"think",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1.5e3}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"g","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"msg_kestorin","type":"message","role":"assistant","model":"asked","content":[{"type":"thinking","thinking":"think","signature":""},)"
       R"({"type":"tool_use","id":"c1","name":"f","input":{"a":1500.0}},{"type":"tool_use","id":"c2","name":"g","input":{}}],)"
       R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"tool calls of a server that says stop",
       R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})",
       R"({"id":"msg_kestorin","type":"message","role":"assistant","model":"asked","content":[{"type":"tool_use","id":"c1","name":"f","input":{}}],)"
       R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"reasoning under its other name", R"({"choices":[{"message":{"reasoning":"r","content":"c"},"finish_reason":"stop"}]})",
       R"({"id":"msg_kestorin","type":"message","role":"assistant","model":"asked","content":[{"type":"thinking","thinking":"r","signature":""},)"
       R"({"type":"text","text":"c"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"not an answer", R"({"object":"list"})", std::nullopt},
      {"not json", "oops", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the model name used when the answer has none, which is why the rows
    // without a model expect "asked".
    EXPECT_EQ(messages_answer_from_chat(c.from, "asked"), c.to);
  }
}

// The three input figures are added back together: 5 uncached, 2 written to the cache and 3 read
// from it make prompt_tokens 10, and with 7 output tokens the total is 17. Only the 3 that were
// read count as cached_tokens, and that detail is left out when the answer has no cache figures.
TEST(MessagesAnswerToChat, ContentFinishReasonAndUsage) {
  // Text blocks are joined into one string, "a" and "b" giving "ab", and the thinking signature
  // has no place in the chat form and is dropped. Tool input becomes a string of JSON, hence the
  // escaped quotes.
  const Case cases[] = {
      {"thinking, text, tool use, cache figures",
       R"({"id":"msg_1","type":"message","model":"claude","content":[{"type":"thinking","thinking":"t","signature":"s"},)"
       R"({"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_use","id":"tu","name":"f","input":{"x":[1,{"y":null}]}}],)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":7}})",
       R"({"id":"msg_1","object":"chat.completion","created":99,"model":"claude","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":"ab","reasoning_content":"t","tool_calls":[{"id":"tu","type":"function","function":{"name":"f","arguments":"{\"x\":[1,{\"y\":null}]}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":7,"total_tokens":17,"prompt_tokens_details":{"cached_tokens":3}}})"},
      {"tool use only: content null",
       R"({"id":"m","model":"c","content":[{"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":1}})",
       R"({"id":"m","object":"chat.completion","created":99,"model":"c","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
       R"("tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"},
      {"no content array", R"({"type":"message"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The creation time is passed in rather than read from a clock, so the expected text can be
    // fixed.
    EXPECT_EQ(chat_answer_from_messages(c.from, 99), c.to);
  }
}

TEST(ErrorTranslation, BothWays) {
  // The type follows the status: 429 gives rate_limit_error whatever type the chat body names.
  EXPECT_EQ(messages_error_from_chat(429, R"({"error":{"message":"slow down","type":"rate"}})"),
            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  // A body that is not JSON becomes the message itself. The byte ff is not valid UTF-8 and is
  // replaced by U+FFFD, bytes ef bf bd, so that the result is still valid JSON.
  EXPECT_EQ(messages_error_from_chat(503, "upstream \xff down"),
            "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"upstream \xef\xbf\xbd down\"}}");
  EXPECT_EQ(chat_error_from_messages(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
            R"({"error":{"message":"Overloaded","type":"overloaded_error","code":null}})");
  // Plain text carries no type, so not_found_error is derived from the status 404.
  EXPECT_EQ(chat_error_from_messages(404, "gone"), R"({"error":{"message":"gone","type":"not_found_error","code":null}})");
}

}  // namespace
}  // namespace kestorin
