#pragma once
// An upstream body whose reads wait until the test lets an item through, and a way to run
// one awaitable on an io_context that other work keeps busy. The gate counts the reads
// begun, the ones that ended cancelled, and whether the source is gone.

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "wait.h"
#include "wire/body_source.h"

namespace kestorin::test {

struct Gate {
  explicit Gate(boost::asio::io_context& ioc) : wake(ioc, boost::asio::steady_timer::time_point::max()) {}

  // Lets the next read (a waiting one, or the next to begin) take `item`.
  void release(BodyItem item) {
    items.push_back(std::move(item));
    wake.cancel();
  }

  boost::asio::steady_timer wake;  // never expires; cancelled to let a waiting read look again
  std::deque<BodyItem> items;
  int reads = 0;      // next() calls begun
  int cancelled = 0;  // reads that ended because their wait was cancelled
  bool waiting = false;
  bool destroyed = false;
};

class GatedSource final : public BodySource {
 public:
  explicit GatedSource(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~GatedSource() override { gate_->destroyed = true; }

  boost::asio::awaitable<BodyItem> next() override {
    ++gate_->reads;
    gate_->waiting = true;
    while (gate_->items.empty()) {
      bool called_off = false;
      try {
        co_await gate_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      } catch (const boost::system::system_error&) {
        called_off = true;
      }
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (called_off || (gate_->items.empty() && state.cancelled() != boost::asio::cancellation_type::none)) {
        gate_->waiting = false;
        ++gate_->cancelled;
        co_return BodyItem::failure(http::HttpError{"the read was cancelled", {}, false, false, true, false, {}});
      }
    }
    gate_->waiting = false;
    BodyItem item = std::move(gate_->items.front());
    gate_->items.pop_front();
    co_return item;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Runs every handler that is ready, and those they make ready (a context that ran out of
// work earlier is restarted first).
inline void run_ready(boost::asio::io_context& ioc) {
  if (ioc.stopped()) ioc.restart();
  ioc.poll();
}

// Runs `work` on `ioc` until it is done, one handler at a time (the gate's reads keep the
// context from running out of work); throws when nothing happens within the wait limit.
template <class T>
T run_until_done(boost::asio::io_context& ioc, boost::asio::awaitable<T> work) {
  if (ioc.stopped()) ioc.restart();
  auto done = boost::asio::co_spawn(ioc, std::move(work), boost::asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ioc.run_one_for(wait_limit) == 0) throw std::runtime_error("nothing happened within the wait limit");
  }
  return done.get();
}

}  // namespace kestorin::test
