#pragma once
// Time since a start, as the log lines show it: seconds with a fraction.

#include <chrono>

namespace kestorin {

inline float seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kestorin
