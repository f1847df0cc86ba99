// What each pair of client and upstream API does, derived from their rows: the four pairs of
// the table as they are, every pair of rows bridged, and two APIs that are not the canonical
// one chained through chat-completions (with a made-up third API).

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "apis/bridge.h"
#include "apis/chat_completions/chat_completions_api.h"
#include "apis/messages/answer.h"
#include "apis/messages/messages_api.h"
#include "apis/messages/stream.h"
#include "apis/messages/translate.h"
#include "apis/table.h"

namespace kestorin {
namespace {

// Checks which translations are picked for a client and an upstream, and what they produce.
// request_form decides whether the client's body is forwarded or rebuilt from the chat records.
// answer_bridge gives two pointers, the upstream's API first and the client's second, where null
// means that side already speaks chat-completions. The last test copies the chat row and replaces
// its answer, error and stream functions, so that both pointers are set at once, then compares the
// bridge with the two translations applied by hand.
const ApiSpec& chat = chat_completions_api;
const ApiSpec& messages = messages_api;

ChatCompletionRequest sample_request() {
  auto request = parse_chat_request(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":9})");
  // ASSERT_TRUE returns from its function without a value and would not compile here, so a failed
  // parse is recorded and the next line avoids dereferencing it.
  EXPECT_TRUE(request.has_value());
  return request ? std::move(*request) : ChatCompletionRequest{};
}

std::string written(const ApiSpec& upstream, const ChatCompletionRequest& request) {
  std::string body;
  upstream.request_from_chat(request, body);
  return body;
}

TEST(ApiBridge, TheFourPairsOfTheTable) {
  const ChatCompletionRequest request = sample_request();
  // A chat client: the records, as chat-completions or as a Messages request.
  EXPECT_EQ(request_form(chat, chat, false), RequestForm::FromRecords);
  EXPECT_EQ(written(chat, request), to_json(request));
  EXPECT_TRUE(answer_bridge(chat, chat).as_is());
  EXPECT_EQ(request_form(chat, messages, false), RequestForm::FromRecords);
  EXPECT_EQ(written(messages, request), messages_body_from_chat(request));
  EXPECT_EQ(answer_bridge(chat, messages), (AnswerBridge{&messages, nullptr}));  // Messages to chat
  // A Messages client keeps its body: as received to its own API, the records to chat.
  EXPECT_EQ(request_form(messages, chat, true), RequestForm::FromRecords);
  EXPECT_EQ(answer_bridge(messages, chat), (AnswerBridge{nullptr, &messages}));  // chat to Messages
  // The body goes out untouched only when both sides are the same row and the third argument is
  // true. The loop in the next test shows that changing either one gives FromRecords.
  EXPECT_EQ(request_form(messages, messages, true), RequestForm::AsReceived);
  EXPECT_TRUE(answer_bridge(messages, messages).as_is());

  EXPECT_EQ(messages.endpoint("http://h/v1"), "http://h/v1/messages");
  // The path is appended to the base as it stands, so a base with a trailing slash keeps it and
  // the result has two in a row.
  EXPECT_EQ(chat.endpoint("http://h/v1/"), "http://h/v1//chat/completions");
}

TEST(ApiBridge, EveryPairOfRowsIsBridged) {
  const std::string chat_error = R"({"error":{"message":"no","type":"invalid_request_error"}})";
  for (const ApiSpec* client : api_table()) {
    for (const ApiSpec* upstream : api_table()) {
      SCOPED_TRACE(std::string(client->name) + " client, " + std::string(upstream->name) + " upstream");
      // Rows are told apart by address, so the table has to hold pointers to the one object of
      // each API and not to copies.
      const bool same = client == upstream;
      EXPECT_EQ(request_form(*client, *upstream, true), same ? RequestForm::AsReceived : RequestForm::FromRecords);
      EXPECT_EQ(request_form(*client, *upstream, false), RequestForm::FromRecords);
      const AnswerBridge bridge = answer_bridge(*client, *upstream);
      // A Messages client on a chat upstream gives {nullptr, &messages}. Two Messages sides would
      // give {&messages, &messages} by this formula, which is why equal rows are expected to have
      // the empty bridge instead.
      const AnswerBridge through_chat{upstream == &canonical_api() ? nullptr : upstream,
                                      client == &canonical_api() ? nullptr : client};
      EXPECT_EQ(bridge, same ? AnswerBridge{} : through_chat);
      // Whatever the pair, an answer, an error and a stream come back.
      const std::string error = bridge_error(bridge, 429, chat_error);
      EXPECT_FALSE(error.empty());
      // A null stream translation tells the caller to pass the bytes on unchanged, so it has to be
      // null exactly when the bridge is as_is.
      EXPECT_EQ(bridge_stream(bridge, AnswerContext{}) == nullptr, bridge.as_is());
    }
  }
}

// A made-up API whose answers are chat-completions' in capitals: enough to see what reaches
// its client through chat-completions.
std::string shout(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because toupper is undefined for negative values. Working byte
  // by byte also means that shouting pieces and joining them equals shouting the whole, which the
  // stream comparison below relies on.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

class ShoutStream final : public StreamTranslation {
 public:
  void start(std::string& out) override { out += "START\n"; }
  void ping(std::string& out) const override { out += "PING\n"; }
  void feed(std::string_view bytes, std::string& out) override {
    out += shout(bytes);
    // The marker is searched for within one call's bytes, so it is noticed only when the caller
    // hands it over unbroken. Once set, the flag stays set.
    done_ = done_ || bytes.find("[DONE]") != std::string_view::npos;
  }
  void finish(std::string& out) override { out += "END\n"; }
  void fail(std::string_view message, std::string& out) override { out += shout(message); }
  bool done() const noexcept override { return done_; }
  bool failed() const noexcept override { return false; }

 private:
  bool done_ = false;
};

ApiSpec shouting_api() {
  // Starting from a copy keeps the members that are not replaced valid, while the copy's own
  // address makes answer_bridge treat it as an API other than the canonical one.
  ApiSpec api = chat_completions_api;
  api.name = "shout";
  api.answer_from_chat = [](std::string_view body, const AnswerContext&) -> std::optional<std::string> {
    return shout(body);
  };
  api.error_from_chat = [](unsigned, std::string_view body) { return shout(body); };
  api.stream_from_chat = [](const AnswerContext&) -> std::unique_ptr<StreamTranslation> {
    return std::make_unique<ShoutStream>();
  };
  return api;
}

TEST(ApiBridge, TwoApisBesidesTheCanonicalOneMeetInChatCompletions) {
  // The bridge stores this object's address, so it has to outlive the bridge.
  const ApiSpec third = shouting_api();
  const AnswerBridge bridge = answer_bridge(third, messages);
  EXPECT_EQ(bridge, (AnswerBridge{&messages, &third}));

  const std::string answer =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";
  AnswerContext context;
  context.created = 7;
  EXPECT_EQ(bridge_answer(bridge, answer, context), shout(*chat_answer_from_messages(answer, 7)));
  // When the first translation refuses the body, the refusal is the result of the whole chain.
  EXPECT_EQ(bridge_answer(bridge, "not json", context), std::nullopt);

  const std::string error = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  EXPECT_EQ(bridge_error(bridge, 429, error), shout(chat_error_from_messages(429, error)));

  const std::string events =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":3,"output_tokens":0}}})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"
      "\n\n"
      "event: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})"
      "\n\n"
      "event: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  // The chat stream between the two carries its usage, whatever the client asked.
  MessagesToChatStream to_chat(7, true);
  std::string chat_chunks;
  to_chat.feed(events, chat_chunks);
  // START comes from the start call below. No END is expected because finish is not called on the
  // chained stream.
  std::string expected = "START\n" + shout(chat_chunks);

  auto chained = bridge_stream(bridge, context);
  ASSERT_NE(chained, nullptr);
  std::string out;
  chained->start(out);
  // The chain gets single bytes while to_chat above got everything at once, so equal output also
  // shows that the bridge holds partial events.
  for (char c : events) chained->feed(std::string_view(&c, 1), out);
  EXPECT_TRUE(chained->done());
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace kestorin
