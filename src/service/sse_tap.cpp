#include "service/sse_tap.h"

#include <utility>

#include "common/elapsed.h"
#include "api/error.h"
#include "log/logger.h"
#include "service/client_gone.h"

namespace kestorin {

SseTapStream::SseTapStream(BodySourcePtr inner, std::shared_ptr<SharedStats> stats,
                           std::string model, ChatRoute route, std::string_view upstream,
                           std::optional<std::string> profile, UsageShape shape)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      route_(route),
      upstream_(upstream),
      profile_(std::move(profile)),
      started_(std::chrono::steady_clock::now()),
      scanner_(shape) {}

boost::asio::awaitable<BodyItem> SseTapStream::next() {
  // The upstream is never polled past its end, even by a consumer that asks again.
  if (finished_) co_return BodyItem::end();
  BodyItem item = co_await inner_->next();
  // A consumer that stopped waiting (its client left) cancels the poll, and the upstream
  // reports that as an error: the upstream did not fail, so nothing is logged or counted.
  const bool called_off = item.kind == BodyItem::Kind::Error && client_gone(co_await handler_cancellation);
  observe(item, called_off);
  co_return item;
}

std::optional<BodyItem> SseTapStream::ready() {
  if (finished_) return BodyItem::end();
  auto item = inner_->ready();
  // Nothing waited, so nothing was called off.
  if (item) observe(*item, false);
  return item;
}

void SseTapStream::observe(const BodyItem& item, bool called_off) {
  switch (item.kind) {
    case BodyItem::Kind::Chunk:
      on_chunk(item.data);
      break;
    case BodyItem::Kind::End:
      finished_ = true;
      on_end();
      break;
    case BodyItem::Kind::Error:
      finished_ = true;
      if (called_off) break;
      if (item.error) {
        on_error(*item.error);
      } else {
        on_error(http::HttpError{"stream error without detail", {}, false, false, true, false, {}});
      }
      break;
  }
}

void SseTapStream::on_chunk(const std::string& data) {
  bytes_ += data.size();
  scanner_.feed(data, [this](CompletionUsage usage) {
    // One short write per usage event; never held across the next await.
    stats_->write([&](Stats& s) {
      s.record_stream_usage(model_, profile_, route_, usage.prompt_tokens,
                            usage.completion_tokens);
    });
  });
}

void SseTapStream::on_end() const {
  log::server().info("Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                     elapsed_seconds(), bytes_);
}

void SseTapStream::on_error(const http::HttpError& error) const {
  log::server().error(
      "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
      model_, elapsed_seconds(), bytes_, error.connect, error.timeout, error_chain(error));
  // One write: /stats' count of broken streams and the metrics' failures never disagree.
  stats_->write([this](Stats& s) {
    s.record_stream_mid_error();
    s.record_failure(upstream_, FailureKind::MidStream);
  });
}

float SseTapStream::elapsed_seconds() const {
  return seconds_since(started_);
}

}  // namespace kestorin
