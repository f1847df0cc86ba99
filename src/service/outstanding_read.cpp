#include "service/outstanding_read.h"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestorin {

namespace asio = boost::asio;

// Shared by the owner and the read's coroutine: whichever ends last destroys the inner
// source, so a read in flight never outlives what it reads.
struct OutstandingRead::Flight {
  explicit Flight(BodySourcePtr source) : inner(std::move(source)) {}

  BodySourcePtr inner;
  std::optional<asio::steady_timer> wake;  // the consumer's wait: the deadline, or cancelled by the read's end
  asio::cancellation_signal cancel;        // the read's cancellation slot
  std::optional<BodyItem> item;            // a finished read's item, until taken
  bool reading = false;
};

namespace {

BodyItem failure(std::string message) {
  http::HttpError error;
  error.message = std::move(message);
  error.body = true;
  return BodyItem::failure(std::move(error));
}

}  // namespace

OutstandingRead::OutstandingRead(BodySourcePtr inner) : flight_(std::make_shared<Flight>(std::move(inner))) {}

OutstandingRead::~OutstandingRead() {
  if (flight_->reading) flight_->cancel.emit(asio::cancellation_type::terminal);
}

std::optional<BodyItem> OutstandingRead::ready() {
  Flight& f = *flight_;
  if (f.item) return std::exchange(f.item, std::nullopt);
  if (f.reading) return std::nullopt;
  return f.inner->ready();
}

asio::awaitable<std::optional<BodyItem>> OutstandingRead::next_until(Clock::time_point deadline) {
  Flight& f = *flight_;
  if (!f.item && !f.reading) {
    if (auto item = f.inner->ready()) co_return item;
    const auto executor = co_await asio::this_coro::executor;
    if (!f.wake) f.wake.emplace(executor);
    f.reading = true;
    asio::co_spawn(executor, read_into(flight_), asio::bind_cancellation_slot(f.cancel.slot(), asio::detached));
  }
  if (!f.item) {
    f.wake->expires_at(deadline);
    boost::system::error_code ec;
    try {
      std::tie(ec) = co_await f.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      ec = asio::error::operation_aborted;  // the consumer was cancelled before the wait began
    }
    if (!f.item) {
      if (!ec) co_return std::nullopt;
      // Not woken by the read: the consumer was called off, and nobody reads on.
      f.cancel.emit(asio::cancellation_type::terminal);
      co_return failure("the wait for the upstream was called off");
    }
  }
  co_return std::exchange(f.item, std::nullopt);
}

asio::awaitable<void> OutstandingRead::read_into(std::shared_ptr<Flight> flight) {
  BodyItem item;
  try {
    item = co_await flight->inner->next();
  } catch (const std::exception& e) {
    item = failure(e.what());
  } catch (...) {
    item = failure("the upstream's body failed");
  }
  flight->item = std::move(item);
  flight->reading = false;
  flight->wake->cancel();
}

}  // namespace kestorin
