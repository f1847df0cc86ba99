// Usage of Messages answers and event streams as the statistics count it, and the local
// count_tokens estimate.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apis/messages/usage.h"
#include "policy/sse_scanner.h"

namespace kestorin {
namespace {

TEST(MessagesUsage, WholeAnswerCountsEveryInputToken) {
  EXPECT_EQ(usage_from_messages_body(
                R"({"usage":{"input_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":7}})"),
            (CompletionUsage{10, 7}));
  EXPECT_EQ(usage_from_messages_body(R"({"content":[]})"), (CompletionUsage{0, 0}));
  EXPECT_EQ(usage_from_messages_body("nope"), std::nullopt);
}

// message_start's output placeholder, then cumulative message_delta figures (the newer ones
// repeat the input): each token counts once.
const std::string kEvents =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":4,\"output_tokens\":1}}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\\\"usage\\\" message_delta\"}}\n\n"
    "event: message_delta\r\n"
    "data: {\"type\":\"message_delta\",\"delta\":{},\"usage\":{\"output_tokens\":5}}\r\n\r\n"
    "event: message_delta\n"
    "data:{\"type\":\"message_delta\",\"delta\":{},\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":4,\"output_tokens\":9}}\n\n";

CompletionUsage scan(const std::vector<std::string_view>& pieces) {
  SseScanner scanner(kMessagesUsageShape);
  CompletionUsage total;
  for (auto p : pieces) {
    scanner.feed(p, [&](CompletionUsage u) {
      total.prompt_tokens += u.prompt_tokens;
      total.completion_tokens += u.completion_tokens;
    });
  }
  return total;
}

TEST(MessagesStreamUsage, EachTokenOnceWhereverTheChunksBreak) {
  const CompletionUsage expected{14, 9};
  EXPECT_EQ(scan({kEvents}), expected);
  const std::string_view all = kEvents;
  for (std::size_t i = 0; i <= all.size(); ++i) {
    ASSERT_EQ(scan({all.substr(0, i), all.substr(i)}), expected) << "split at " << i;
  }
  // The chat scanner finds nothing in these events, nor this one in chat events.
  SseScanner chat;
  int reports = 0;
  chat.feed(kEvents, [&](CompletionUsage) { ++reports; });
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(scan({"data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n"}), (CompletionUsage{0, 0}));
}

TEST(CountTokensEstimate, AQuarterOfTheBytesAndAFlatRatePerAttachment) {
  auto estimate = [](const std::string& body) {
    auto r = parse_messages_request(body, MessagesEndpoint::CountTokens);
    EXPECT_TRUE(r.has_value());
    return r ? estimate_input_tokens(*r) : 0;
  };
  const std::string text(400, 'a');
  const std::uint64_t plain = estimate(R"({"model":"m","messages":[{"role":"user","content":")" + text + "\"}]}");
  // 400 bytes of text and about 40 of JSON around it.
  EXPECT_GE(plain, 100u);
  EXPECT_LE(plain, 115u);
  const std::string image = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                            std::string(100000, 'A') + "\"}}";
  const std::uint64_t with_image =
      estimate(R"({"model":"m","messages":[{"role":"user","content":[)" + image + "]}]}");
  EXPECT_GE(with_image, kEstimatedTokensPerAttachment);
  EXPECT_LE(with_image, kEstimatedTokensPerAttachment + 20);
  // The system prompt and the tools count too; the model name does not.
  EXPECT_GT(estimate(R"({"model":"m","system":")" + text + R"(","messages":[]})"), 100u);
  EXPECT_GT(estimate(R"({"model":"m","messages":[],"tools":[{"name":")" + text + "\"}]}"), 100u);
  EXPECT_EQ(estimate(R"({"model":")" + text + R"(","messages":[]})"), 1u);
}

}  // namespace
}  // namespace kestorin
