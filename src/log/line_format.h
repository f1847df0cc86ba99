#pragma once
// The layout of one log line, shared by the console and the file output:
//   2026-12-14T06:00:00.123456Z  INFO ThreadId(01) kestorin: Starting KESTORIN v0.1.0
// The file output leaves out the thread identifier.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/filter.h"

namespace kestorin::log {

struct LineFields {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::optional<std::uint64_t> thread;  // absent: no thread column
  std::string_view target;
  std::string_view message;
};

// UTC, RFC 3339 with microseconds and a trailing Z: 2026-12-14T06:00:00.123456Z.
std::string format_timestamp(std::chrono::system_clock::time_point time);
// UTC date of `time` as YYYY-MM-DD.
std::string format_date(std::chrono::system_clock::time_point time);

// Appends one line, newline included. With `colour` the level is coloured and the
// timestamp and target dimmed with ANSI escape sequences.
void append_line(std::string& out, const LineFields& fields, bool colour);
std::string format_line(const LineFields& fields, bool colour);

// True unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// Small sequential number of the calling thread (1 for the first thread that asks),
// readable in a log where OS thread ids are long and meaningless.
std::uint64_t current_thread_number();

}  // namespace kestorin::log
