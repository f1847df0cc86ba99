/*
 * Decides how a request and its answer pass between a client's API and an upstream's, with
 * chat-completions as the middle form. answer_bridge picks up to two steps: `up` turns the
 * upstream's answer into chat-completions, `down` turns that into the client's API. The answer,
 * error and stream functions then run whichever steps are set, in that order. Specs are told apart
 * by address, so callers must pass the shared rows, not copies.
 */
#include "apis/bridge.h"

#include <utility>

#include "apis/table.h"

namespace kestorin {

namespace {

bool canonical(const ApiSpec& api) noexcept { return &api == &canonical_api(); }

// Up into chat-completions, then down out of it: what reaches `down` is a chat stream.
class ChainedTranslation final : public StreamTranslation {
 public:
  ChainedTranslation(std::unique_ptr<StreamTranslation> up, std::unique_ptr<StreamTranslation> down)
      : up_(std::move(up)), down_(std::move(down)) {}

  // The client sees only what `down` writes, so start, ping, fail and the state queries concern
  // that half alone.
  void start(std::string& out) override { down_->start(out); }
  void ping(std::string& out) const override { down_->ping(out); }
  void feed(std::string_view bytes, std::string& out) override {
    // The buffer is reused between calls; left uncleared, earlier chat bytes would reach `down`
    // twice.
    chat_.clear();
    up_->feed(bytes, chat_);
    if (!chat_.empty()) down_->feed(chat_, out);
  }
  // `up` goes first because its last output still has to pass through `down`. If that output
  // completes the client's stream, done() is true and a second ending is avoided.
  void finish(std::string& out) override {
    chat_.clear();
    up_->finish(chat_);
    if (!chat_.empty()) down_->feed(chat_, out);
    if (!down_->done()) down_->finish(out);
  }
  void fail(std::string_view message, std::string& out) override { down_->fail(message, out); }
  bool done() const noexcept override { return down_->done(); }
  bool failed() const noexcept override { return down_->failed(); }

 private:
  std::unique_ptr<StreamTranslation> up_;
  std::unique_ptr<StreamTranslation> down_;
  std::string chat_;  // what `up` made of the latest bytes
};

}  // namespace

RequestForm request_form(const ApiSpec& client, const ApiSpec& upstream, bool kept_as_received) noexcept {
  return &client == &upstream && kept_as_received ? RequestForm::AsReceived : RequestForm::FromRecords;
}

// Two different APIs, neither canonical, get both steps. If one side is canonical, its step is
// null and a single translation remains.
AnswerBridge answer_bridge(const ApiSpec& client, const ApiSpec& upstream) noexcept {
  if (&client == &upstream) return {};
  return {canonical(upstream) ? nullptr : &upstream, canonical(client) ? nullptr : &client};
}

std::optional<std::string> bridge_answer(const AnswerBridge& bridge, std::string_view body,
                                         const AnswerContext& context) {
  if (bridge.as_is()) return std::nullopt;
  std::optional<std::string> chat;
  if (bridge.up) {
    chat = bridge.up->answer_to_chat(body, context);
    // An answer `up` cannot translate ends here as nothing, without trying `down`.
    if (!chat || !bridge.down) return chat;
    // `body` now views `chat`, which lives until the return below.
    body = *chat;
  }
  return bridge.down->answer_from_chat(body, context);
}

// Unlike bridge_answer, this gives a text in every case: with no translation, a copy of the body.
std::string bridge_error(const AnswerBridge& bridge, unsigned status, std::string_view body) {
  if (bridge.as_is()) return std::string(body);
  if (!bridge.up) return bridge.down->error_from_chat(status, body);
  std::string chat = bridge.up->error_to_chat(status, body);
  return bridge.down ? bridge.down->error_from_chat(status, chat) : chat;
}

std::unique_ptr<StreamTranslation> bridge_stream(const AnswerBridge& bridge, const AnswerContext& context) {
  // Null tells the caller that there is no translation to run.
  if (bridge.as_is()) return nullptr;
  if (!bridge.up) return bridge.down->stream_from_chat(context);
  if (!bridge.down) return bridge.up->stream_to_chat(context);
  // The chat stream between the two carries its usage for the client's API to report.
  AnswerContext up_context = context;
  up_context.include_usage = true;
  // `down` gets the untouched context, so the client's own include_usage still reaches it.
  return std::make_unique<ChainedTranslation>(bridge.up->stream_to_chat(up_context),
                                              bridge.down->stream_from_chat(context));
}

}  // namespace kestorin
