#pragma once
// The process-wide loggers, one per target. Until install() they exist but discard
// everything, so whatever is logged while the configuration loads reaches no output.

#include <iterator>
#include <optional>
#include <string>

#include <fmt/compile.h>
#include <spdlog/logger.h>

#include "common/result.h"
#include "log/filter.h"

namespace kestorin::log {

// Targets, also the spdlog registry names of the loggers.
inline constexpr const char* kStartupTarget = "kestorin";
inline constexpr const char* kServerTarget = "kestorin::server";
inline constexpr const char* kConfigTarget = "kestorin::config";

spdlog::logger& startup();  // "kestorin"
spdlog::logger& server();   // "kestorin::server"
spdlog::logger& config();   // "kestorin::config"

// An info line whose format string is compiled in (FMT_COMPILE): the lines every request
// writes skip parsing their format at run time. Formatted on the stack.
template <class Format, class... Args>
void info_compiled(spdlog::logger& logger, const Format& format, const Args&... args) {
  if (!logger.should_log(spdlog::level::info)) return;
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, args...);
  logger.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

// Sets each target's level from the filter and attaches the console output (stdout)
// and, with a file name, the daily rolling file. Colour follows NO_COLOR. Call once,
// before other threads log. The error is the reason the log file could not be opened.
Result<Ok, std::string> install(const LogFilter& filter,
                                const std::optional<std::string>& file_name);

}  // namespace kestorin::log
