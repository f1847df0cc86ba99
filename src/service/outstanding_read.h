#pragma once
// A body source read with a deadline that loses nothing: the inner source's next() runs as
// a coroutine of its own, so a wait for it may end at a deadline while the read stays in
// flight, and the next wait takes the same read up again. A stream can send keep-alive
// events while its upstream is silent without cancelling (and so losing) the read.
//
// At most one item is read ahead: a read starts only when the consumer asks for an item,
// so a consumer that is held back (a slow client) still holds the source back.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "wire/body_source.h"

namespace kestorin {

class OutstandingRead {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutstandingRead(BodySourcePtr inner);
  // A read in flight is cancelled; the inner source is destroyed once that read has ended.
  ~OutstandingRead();
  OutstandingRead(const OutstandingRead&) = delete;
  OutstandingRead& operator=(const OutstandingRead&) = delete;

  // The inner source's next item, or nothing when `deadline` came first (the read goes on).
  // When the consumer's wait is cancelled (its client left), the read is cancelled too and
  // an Error item comes back at once.
  boost::asio::awaitable<std::optional<BodyItem>> next_until(Clock::time_point deadline);

  // An item at hand without waiting: a finished read's, or the inner source's own ready().
  // Nothing while a read is in flight.
  std::optional<BodyItem> ready();

 private:
  struct Flight;
  // The read in flight; it keeps the flight, and with it the inner source, alive.
  static boost::asio::awaitable<void> read_into(std::shared_ptr<Flight> flight);

  std::shared_ptr<Flight> flight_;
};

}  // namespace kestorin
