// A Messages request planned like a chat request: the fast route classifies its latest user
// text, and at every local budget the kept messages never part a tool_use from its result.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "apis/messages/request.h"
#include "apis/messages/translate.h"
#include "policy/route_plan.h"

namespace kestorin {
namespace {

// An agentic conversation: calls and results of different sizes, two calls in one turn.
const std::string kConversation = R"({"model":"claude-x","max_tokens":100,"system":"You run shell commands.","messages":[
  {"role":"user","content":"show files in the repo"},
  {"role":"assistant","content":[{"type":"text","text":"Listing."},{"type":"tool_use","id":"a","name":"ls","input":{"p":"."}}]},
  {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":")" + std::string(700, 'r') + R"("},{"type":"text","text":"and the hidden ones"}]},
  {"role":"assistant","content":[{"type":"tool_use","id":"b","name":"ls","input":{"all":true}},{"type":"tool_use","id":"c","name":"wc","input":{}}]},
  {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":")" + std::string(300, 's') + R"("},{"type":"tool_result","tool_use_id":"c","is_error":true,"content":"no"}]},
  {"role":"assistant","content":"Done. Anything else?"},
  {"role":"user","content":"list the files again, sorted"}]})";

TEST(MessagesRoutePlan, FastRouteKeepsToolUsesWithTheirResultsAtEveryBudget) {
  auto parsed = parse_messages_request(kConversation, MessagesEndpoint::Create);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const ChatCompletionRequest chat = chat_request_from_messages(*parsed);
  std::size_t fast = 0;
  for (std::uint64_t max_context = 0; max_context <= 4000; max_context += 4) {
    Config config;
    config.llm.max_context = max_context;
    const RoutePlan plan = plan_route(config, chat, ClientIdentity{}, false);
    ASSERT_TRUE(plan.classification);
    EXPECT_EQ(intent_name(plan.classification->intent), "SHELL");
    if (plan.path != RoutePlan::Path::FastLocal) continue;
    ++fast;
    std::set<std::string> called;
    std::set<std::string> answered;
    for (const auto& m : plan.local_messages) {
      if (m.role == MessageRole::Tool) {
        // A result is kept only after the call it answers.
        EXPECT_TRUE(called.contains(*m.tool_call_id)) << "result without its call, max_context " << max_context;
        answered.insert(*m.tool_call_id);
      }
      for (const auto& call : m.tool_calls.value_or(std::vector<ToolCall>{})) called.insert(call.id);
    }
    EXPECT_EQ(called, answered) << "call without its result, max_context " << max_context;
  }
  // The walk covered budgets that keep the latest turn only, some calls, and everything.
  EXPECT_GT(fast, 100u);
}

}  // namespace
}  // namespace kestorin
