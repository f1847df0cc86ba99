#pragma once
// Body sources that translate a streamed answer between two APIs on its way to the client,
// wrapping the tapped upstream body: chunks are translated as they come by the pair's
// StreamTranslation (apis/bridge.h). Which source a stream gets is the client's API's:
// whether it keeps its clients' streams alive (ApiSpec::keep_alive).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apis/bridge.h"
#include "apis/stream_translation.h"
#include "service/outstanding_read.h"
#include "wire/body_source.h"

namespace kestorin {

// For a client whose API keeps its streams alive: the translation's start goes out at once,
// a ping whenever the client has had nothing for `ping_interval` (the upstream still loading
// its model or thinking) while the upstream read in flight goes on, and a broken upstream
// ends with the translation's own error event.
class KeptAliveSource final : public BodySource {
 public:
  KeptAliveSource(BodySourcePtr inner, std::unique_ptr<StreamTranslation> translation,
                  std::chrono::steady_clock::duration ping_interval);
  boost::asio::awaitable<BodyItem> next() override;
  std::optional<BodyItem> ready() override;

 private:
  // The translation's start, once, before anything else.
  std::optional<BodyItem> start();
  // Translates one upstream item into `out`.
  void take(const BodyItem& item, std::string& out);
  BodyItem sent(std::string out);

  OutstandingRead read_;
  std::unique_ptr<StreamTranslation> translation_;
  std::chrono::steady_clock::duration ping_interval_;
  std::chrono::steady_clock::time_point last_sent_;
  bool started_ = false;
  bool ended_ = false;  // nothing is left to give but the end
};

// For any other client: the stream ends, or breaks, as its upstream's did.
class TranslatedSource final : public BodySource {
 public:
  TranslatedSource(BodySourcePtr inner, std::unique_ptr<StreamTranslation> translation);
  boost::asio::awaitable<BodyItem> next() override;

 private:
  BodySourcePtr inner_;
  std::unique_ptr<StreamTranslation> translation_;
  bool ended_ = false;
};

// An error answer read whole (up to limits::upstream_answer_body) and given as one chunk, in
// the client's error shape (bridge_error).
class ErrorBodySource final : public BodySource {
 public:
  ErrorBodySource(BodySourcePtr inner, unsigned status, AnswerBridge bridge);
  boost::asio::awaitable<BodyItem> next() override;

 private:
  BodySourcePtr inner_;
  unsigned status_;
  AnswerBridge bridge_;
  bool ended_ = false;
};

}  // namespace kestorin
