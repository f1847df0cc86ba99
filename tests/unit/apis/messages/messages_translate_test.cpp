// Requests translated both ways, as tables of a request and the JSON it becomes.

#include <string>

#include <gtest/gtest.h>

#include "api/chat.h"
#include "apis/messages/request.h"
#include "apis/messages/translate.h"

namespace kestorin {
namespace {

struct Case {
  const char* name;
  std::string from;
  std::string to;
};

std::string chat_of(const std::string& messages_body) {
  auto parsed = parse_messages_request(messages_body, MessagesEndpoint::Create);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  return parsed ? to_json(chat_request_from_messages(*parsed)) : "";
}

TEST(MessagesToChatRequest, EveryFieldByTheTable) {
  const Case cases[] = {
      {"text turns, system string, sampling, stops, user id",
       R"({"model":"m","max_tokens":9,"system":"Be brief.","temperature":0.5,"top_p":0.9,"top_k":40,)"
       R"("stop_sequences":["END","STOP"],"metadata":{"user_id":"u-1"},"stream":true,)"
       R"("messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"hello"}],"temperature":0.5,"top_p":0.9,"max_tokens":9,"stream":true,)"
       R"("stop":["END","STOP"],"top_k":40,"user":"u-1"})"},
      {"system blocks joined, cache_control dropped, images as parts",
       R"({"model":"m","max_tokens":1,"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b"}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
       R"({"type":"image","source":{"type":"url","url":"https://x/i.png"}}]}]})",
       R"({"model":"m","messages":[{"role":"system","content":"a\n\nb"},{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"image_url","image_url":{"url":"https://x/i.png"}}]}],)"
       R"("max_tokens":1})"},
      {"tool_use and tool_result (is_error, content array) with thinking dropped",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"Looking."},)"
       R"({"type":"tool_use","id":"t1","name":"ls","input":{"path":"/","deep":1.0}},{"type":"tool_use","id":"t2","name":"pwd","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"denied"},{"type":"text","text":"twice"}]},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"/home"},{"type":"text","text":"go on"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"assistant","content":"Looking.","tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"ls","arguments":"{\"path\":\"/\",\"deep\":1.0}"}},)"
       R"({"id":"t2","type":"function","function":{"name":"pwd","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"Error: denied\ntwice","tool_call_id":"t1"},{"role":"tool","content":"/home","tool_call_id":"t2"},)"
       R"({"role":"user","content":"go on"}],"max_tokens":1})"},
      {"an assistant turn of tool calls only has null content; a turn of thinking only is left out",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"thinking","thinking":"x"}]},)"
       R"({"role":"user","content":"q2"},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"user","content":"q2"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":"{}"}}]}],"max_tokens":1})"},
      {"tools, tool_choice any, parallel tool use off, server tools dropped",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"}],)"
       R"("tools":[{"name":"get","description":"Get it","input_schema":{"type":"object","properties":{"a":{"type":"string"}}},"cache_control":{"type":"ephemeral"}},)"
       R"({"type":"custom","name":"bare"},{"type":"web_search_20250305","name":"web_search"}],)"
       R"("tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"max_tokens":1,"tools":[)"
       R"({"type":"function","function":{"name":"get","description":"Get it","parameters":{"type":"object","properties":{"a":{"type":"string"}}}}},)"
       R"({"type":"function","function":{"name":"bare","parameters":{"type":"object","properties":{}}}}],)"
       R"("tool_choice":"required","parallel_tool_calls":false})"},
      {"tool_choice tool, auto, none",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"tool","name":"get"}})",
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"max_tokens":1,"tool_choice":{"type":"function","function":{"name":"get"}}})"},
      {"tool_choice none", R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"}],"tool_choice":{"type":"none"}})",
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"max_tokens":1,"tool_choice":"none"})"},
      {"text documents as text; unknown blocks and keys left out",
       R"({"model":"m","max_tokens":1,"thinking":{"type":"enabled","budget_tokens":1024},"service_tier":"auto",)"
       R"("messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","media_type":"text/plain","data":"doc"}},{"type":"mystery"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"doc"}],"max_tokens":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_of(c.from), c.to);
  }
}

std::string messages_of(const std::string& chat_body) {
  auto parsed = parse_chat_request(chat_body);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  return parsed ? messages_body_from_chat(*parsed) : "";
}

TEST(ChatToMessagesRequest, EveryFieldByTheTable) {
  const Case cases[] = {
      {"system and developer joined, sampling, stop string, user, default max_tokens, unknown keys dropped",
       R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"developer","content":"B"},{"role":"user","content":"hi"}],)"
       R"("temperature":0.5,"top_p":1,"stop":"END","user":"u","stream":true,"stream_options":{"include_usage":true},"top_k":5,"seed":3})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"system":"A\n\nB","max_tokens":4096,)"
       R"("temperature":0.5,"top_p":1.0,"top_k":5,"stop_sequences":["END"],"stream":true,"metadata":{"user_id":"u"}})"},
      {"max_completion_tokens stands in for max_tokens",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":77})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":77})"},
      {"tool calls, tool results merged with the next user turn, images",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j"}},{"type":"image_url","image_url":{"url":"https://x/a.png"}}]},)"
       R"({"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2.5]}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"g","arguments":"not json"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"r1"},{"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"r2"}]},)"
       R"({"role":"user","content":"more"}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j"}},{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"c1","name":"f","input":{"a":[1,2.5]}},)"
       R"({"type":"tool_use","id":"c2","name":"g","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1"},{"type":"tool_result","tool_use_id":"c2","content":"r2"},)"
       R"({"type":"text","text":"more"}]}],"max_tokens":8})"},
      {"tools and each tool_choice mode; parallel_tool_calls false",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":{"name":"f","description":"F",)"
       R"("parameters":{"type":"object"}}},{"type":"function","function":{"name":"g"}}],"tool_choice":{"type":"function","function":{"name":"g"}},"parallel_tool_calls":false})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],"max_tokens":1,"tools":[)"
       R"({"name":"f","description":"F","input_schema":{"type":"object"}},{"name":"g","input_schema":{"type":"object","properties":{}}}],)"
       R"("tool_choice":{"type":"tool","name":"g","disable_parallel_tool_use":true}})"},
      {"tool_choice none and auto",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"none"})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],"max_tokens":1,"tools":[)"
       R"({"name":"f","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"none"}})"},
      {"empty texts are left out (the Messages API refuses them)",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":""},{"role":"user","content":"x"}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"max_tokens":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messages_of(c.from), c.to);
  }
}

// max_completion_tokens stands in for max_tokens only as a positive count, capped at 32 bits.
TEST(ChatToMessagesRequest, MaxCompletionTokensWhenItIsAPositiveCount) {
  const std::pair<const char*, const char*> cases[] = {
      {"77", "77"}, {"99999999999", "4294967295"}, {"0", "4096"}, {"-5", "4096"}, {"1.5", "4096"}, {"\"9\"", "4096"},
  };
  for (const auto& [given, written] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(messages_of(std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":)") +
                          given + "}"),
              std::string(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":)") +
                  written + "}");
  }
}

// A Messages request translated to chat and back keeps what both APIs can say.
TEST(RequestTranslation, RoundTripKeepsTheConversation) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"q"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{"k":"v"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"text","text":"next"}]}],)"
      R"("system":"S","max_tokens":3,"temperature":0.5,"stop_sequences":["x"]})";
  auto parsed = parse_messages_request(body, MessagesEndpoint::Create);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(messages_body_from_chat(chat_request_from_messages(*parsed)), body);
}

}  // namespace
}  // namespace kestorin
