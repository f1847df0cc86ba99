#include "service/translated_stream.h"

#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/limits.h"

namespace kestorin {

namespace {

// A consumer that stopped waiting (its client left) cancels the poll: nobody reads on.
boost::asio::awaitable<bool> abandoned() {
  co_return (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
}

std::string broken_off(const BodyItem& item) {
  std::string message = "the upstream's stream broke off";
  if (item.error) message += ": " + item.error->display();
  return message;
}

// After the translation's last event: what the upstream still sends is read to its end (so
// the tap sees the stream complete) and dropped; after an error event nothing is waited for.
template <class Translator>
boost::asio::awaitable<BodyItem> drain(BodySource& inner, const Translator& translator) {
  if (translator.failed()) co_return BodyItem::end();
  for (;;) {
    BodyItem item = co_await inner.next();
    if (item.kind != BodyItem::Kind::Chunk) co_return BodyItem::end();
  }
}

}  // namespace

ChatToMessagesSource::ChatToMessagesSource(BodySourcePtr inner, std::string id, std::string model)
    : inner_(std::move(inner)), translator_(std::move(id), std::move(model)) {}

boost::asio::awaitable<BodyItem> ChatToMessagesSource::next() {
  if (ended_) co_return BodyItem::end();
  std::string out;
  if (!started_) {
    // Sent before the upstream's first byte: the client sees the message begin at once.
    started_ = true;
    translator_.start(out);
    co_return BodyItem::chunk(std::move(out));
  }
  while (!translator_.done()) {
    BodyItem item = co_await inner_->next();
    switch (item.kind) {
      case BodyItem::Kind::Chunk:
        translator_.feed(item.data, out);
        break;
      case BodyItem::Kind::End:
        ended_ = true;
        translator_.finish(out);
        break;
      case BodyItem::Kind::Error:
        ended_ = true;
        if (co_await abandoned()) co_return item;
        translator_.fail(broken_off(item), out);
        break;
    }
    if (!out.empty()) co_return BodyItem::chunk(std::move(out));
    if (ended_) co_return BodyItem::end();
  }
  ended_ = true;
  co_return co_await drain(*inner_, translator_);
}

MessagesToChatSource::MessagesToChatSource(BodySourcePtr inner, std::uint64_t created, bool include_usage)
    : inner_(std::move(inner)), translator_(created, include_usage) {}

boost::asio::awaitable<BodyItem> MessagesToChatSource::next() {
  if (ended_) co_return BodyItem::end();
  std::string out;
  while (!translator_.done()) {
    BodyItem item = co_await inner_->next();
    if (item.kind != BodyItem::Kind::Chunk) {
      // A chat stream ends as the chat route's do: as the upstream's did.
      ended_ = true;
      co_return item;
    }
    translator_.feed(item.data, out);
    if (!out.empty()) co_return BodyItem::chunk(std::move(out));
  }
  ended_ = true;
  co_return co_await drain(*inner_, translator_);
}

ErrorBodySource::ErrorBodySource(BodySourcePtr inner, unsigned status, Translate translate)
    : inner_(std::move(inner)), status_(status), translate_(translate) {}

boost::asio::awaitable<BodyItem> ErrorBodySource::next() {
  if (ended_) co_return BodyItem::end();
  ended_ = true;
  std::string body;
  for (;;) {
    BodyItem item = co_await inner_->next();
    if (item.kind == BodyItem::Kind::Error && co_await abandoned()) co_return item;
    if (item.kind != BodyItem::Kind::Chunk) break;
    // Past the bound only the start is kept: enough for the message it carries.
    if (body.size() < limits::upstream_answer_body) {
      body.append(item.data, 0, limits::upstream_answer_body - body.size());
    }
  }
  co_return BodyItem::chunk(translate_(status_, body));
}

}  // namespace kestorin
