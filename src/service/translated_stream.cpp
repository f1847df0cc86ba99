#include "service/translated_stream.h"

#include <chrono>
#include <optional>
#include <utility>

#include "common/limits.h"
#include "service/client_gone.h"

namespace kestorin {

namespace {

std::string broken_off(const BodyItem& item) {
  std::string message = "the upstream's stream broke off";
  if (item.error) message += ": " + item.error->display();
  return message;
}

// The next item, for drain(): a source's own, or an outstanding read's with no deadline.
boost::asio::awaitable<BodyItem> next_of(BodySource& source) { return source.next(); }

boost::asio::awaitable<BodyItem> next_of(OutstandingRead& read) {
  for (;;) {
    std::optional<BodyItem> item = co_await read.next_until(std::chrono::steady_clock::time_point::max());
    if (item) co_return std::move(*item);
  }
}

// After the translation's last event: what the upstream still sends is read to its end (so
// the tap sees the stream complete) and dropped; after an error event nothing is waited for.
template <typename Source>
boost::asio::awaitable<BodyItem> drain(Source& inner, const StreamTranslation& translation) {
  if (translation.failed()) co_return BodyItem::end();
  for (;;) {
    BodyItem item = co_await next_of(inner);
    if (item.kind != BodyItem::Kind::Chunk) co_return BodyItem::end();
  }
}

}  // namespace

KeptAliveSource::KeptAliveSource(BodySourcePtr inner, std::unique_ptr<StreamTranslation> translation,
                                 std::chrono::steady_clock::duration ping_interval)
    : read_(std::move(inner)), translation_(std::move(translation)), ping_interval_(ping_interval) {}

std::optional<BodyItem> KeptAliveSource::start() {
  if (started_) return std::nullopt;
  // Sent before the upstream's first byte: the client sees the message begin at once.
  started_ = true;
  std::string out;
  translation_->start(out);
  if (!out.empty()) return sent(std::move(out));
  // Nothing to start with: the first ping is due an interval from here.
  last_sent_ = std::chrono::steady_clock::now();
  return std::nullopt;
}

BodyItem KeptAliveSource::sent(std::string out) {
  last_sent_ = std::chrono::steady_clock::now();
  return BodyItem::chunk(std::move(out));
}

void KeptAliveSource::take(const BodyItem& item, std::string& out) {
  switch (item.kind) {
    case BodyItem::Kind::Chunk:
      translation_->feed(item.data, out);
      break;
    case BodyItem::Kind::End:
      ended_ = true;
      translation_->finish(out);
      break;
    case BodyItem::Kind::Error:
      ended_ = true;
      translation_->fail(broken_off(item), out);
      break;
  }
}

boost::asio::awaitable<BodyItem> KeptAliveSource::next() {
  if (ended_) co_return BodyItem::end();
  if (auto first = start()) co_return std::move(*first);
  std::string out;
  while (!translation_->done()) {
    std::optional<BodyItem> item = co_await read_.next_until(last_sent_ + ping_interval_);
    if (!item) {
      translation_->ping(out);
    } else if (item->kind == BodyItem::Kind::Error && client_gone(co_await handler_cancellation)) {
      ended_ = true;
      co_return std::move(*item);
    } else {
      take(*item, out);
    }
    if (!out.empty()) co_return sent(std::move(out));
    if (ended_) co_return BodyItem::end();
  }
  ended_ = true;
  co_return co_await drain(read_, *translation_);
}

std::optional<BodyItem> KeptAliveSource::ready() {
  if (ended_) return BodyItem::end();
  if (auto first = start()) return first;
  std::string out;
  while (!translation_->done() && out.empty()) {
    std::optional<BodyItem> item = read_.ready();
    if (!item) return std::nullopt;
    take(*item, out);
    if (ended_) break;
  }
  if (!out.empty()) return sent(std::move(out));
  if (ended_) return BodyItem::end();
  // Done: the rest of the upstream's stream as far as it is at hand.
  if (translation_->failed()) {
    ended_ = true;
    return BodyItem::end();
  }
  while (std::optional<BodyItem> item = read_.ready()) {
    if (item->kind != BodyItem::Kind::Chunk) {
      ended_ = true;
      return BodyItem::end();
    }
  }
  return std::nullopt;
}

TranslatedSource::TranslatedSource(BodySourcePtr inner, std::unique_ptr<StreamTranslation> translation)
    : inner_(std::move(inner)), translation_(std::move(translation)) {}

boost::asio::awaitable<BodyItem> TranslatedSource::next() {
  if (ended_) co_return BodyItem::end();
  std::string out;
  while (!translation_->done()) {
    BodyItem item = co_await inner_->next();
    if (item.kind != BodyItem::Kind::Chunk) {
      // Ends as the upstream's did.
      ended_ = true;
      co_return item;
    }
    translation_->feed(item.data, out);
    if (!out.empty()) co_return BodyItem::chunk(std::move(out));
  }
  ended_ = true;
  co_return co_await drain(*inner_, *translation_);
}

ErrorBodySource::ErrorBodySource(BodySourcePtr inner, unsigned status, AnswerBridge bridge)
    : inner_(std::move(inner)), status_(status), bridge_(bridge) {}

boost::asio::awaitable<BodyItem> ErrorBodySource::next() {
  if (ended_) co_return BodyItem::end();
  ended_ = true;
  std::string body;
  for (;;) {
    BodyItem item = co_await inner_->next();
    if (item.kind == BodyItem::Kind::Error && client_gone(co_await handler_cancellation)) co_return item;
    if (item.kind != BodyItem::Kind::Chunk) break;
    // Past the bound only the start is kept: enough for the message it carries.
    if (body.size() < limits::upstream_answer_body) {
      body.append(item.data, 0, limits::upstream_answer_body - body.size());
    }
  }
  co_return BodyItem::chunk(bridge_error(bridge_, status_, body));
}

}  // namespace kestorin
