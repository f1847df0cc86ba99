#pragma once
// Wall-clock time as Unix seconds: with a fraction, as rate-limit resets and the start time
// are shown, and whole, as the answers a translation stamps.

#include <chrono>
#include <cstdint>

namespace kestorin {

inline double unix_time_now() noexcept {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::uint64_t unix_seconds_now() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace kestorin
