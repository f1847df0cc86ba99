#pragma once
// Wall-clock time as Unix seconds with a fraction: what rate-limit resets and the start
// time are shown in.

#include <chrono>

namespace kestorin {

inline double unix_time_now() noexcept {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kestorin
