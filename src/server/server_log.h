#pragma once
// Log lines of everything served, on the "kestorin::server" target. Until the logger
// is registered (tests, early start-up) they go nowhere.

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kestorin::server_log {

inline constexpr const char* kTarget = "kestorin::server";

template <class... Args>
void write(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
  if (auto logger = spdlog::get(kTarget)) logger->log(level, format, std::forward<Args>(args)...);
}

}  // namespace kestorin::server_log
