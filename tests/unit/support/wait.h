#pragma once
// The one way unit tests wait for something another thread does: poll the condition until
// it holds or a bound passes. Never a fixed sleep.

#include <chrono>
#include <thread>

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

}  // namespace kestorin::test
