#pragma once
// The body of every streamed answer: relays the upstream's chunks unchanged and in
// order, and on the side counts the bytes, picks up the token usage the upstream
// reports, counts a stream that breaks off (against its upstream too), and logs how the
// stream ended. It is the first to see the upstream's body: a translation behind it may
// end the client's stream cleanly after a break.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/body_source.h"
#include "policy/chat_route.h"
#include "policy/sse_scanner.h"
#include "policy/stats.h"

namespace kestorin {

class SseTapStream final : public BodySource {
 public:
  // `model` is the name usage is recorded and logged under, `route` the route it counts for
  // (Local: a local stream's counters), `upstream` the metric label of the upstream whose
  // stream it is (a view into `stats`' labels); `profile` the API-key profile that also gets
  // the usage; `shape` the API whose events carry it. The elapsed time of the log lines
  // starts here.
  SseTapStream(BodySourcePtr inner, std::shared_ptr<SharedStats> stats, std::string model,
               ChatRoute route, std::string_view upstream, std::optional<std::string> profile,
               UsageShape shape = UsageShape::ChatCompletions);

  // Polls the upstream once. A chunk comes back byte for byte; an upstream error is
  // counted, logged and passed on. Destroying the tap early (client gone) logs nothing.
  boost::asio::awaitable<BodyItem> next() override;
  // The same, for an item the upstream has at hand.
  std::optional<BodyItem> ready() override;

  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  // Counts, scans and logs one item on its way through; `called_off` when the consumer
  // cancelled the wait that ended in it.
  void observe(const BodyItem& item, bool called_off);
  void on_chunk(const std::string& data);
  void on_end() const;
  void on_error(const http::HttpError& error) const;
  float elapsed_seconds() const;

  BodySourcePtr inner_;
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  ChatRoute route_;
  std::string_view upstream_;
  std::optional<std::string> profile_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t bytes_ = 0;
  SseScanner scanner_;
  bool finished_ = false;
};

}  // namespace kestorin
