#pragma once
// The one way unit tests wait for something another thread or coroutine does: poll the
// condition until it holds or a bound passes. Never a fixed sleep.

#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestorin::test {

inline constexpr std::chrono::milliseconds wait_limit{15000};

// Polls `ready` until it holds or `limit` passes; whether it held.
template <class Pred>
bool wait_until(Pred&& ready, std::chrono::milliseconds limit = wait_limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The same inside a coroutine: polls on its executor, which goes on running meanwhile.
// Cancelling the awaiting coroutine ends the wait with operation_aborted, as any wait.
template <class Pred>
boost::asio::awaitable<bool> polled_until(Pred ready, std::chrono::milliseconds limit = wait_limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) co_return ready();
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace kestorin::test
