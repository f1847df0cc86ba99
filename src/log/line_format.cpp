#include "log/line_format.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace kestorin::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_column(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: break;
  }
  return "";
}

std::tm utc_parts(std::chrono::system_clock::time_point time, long& micros) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  auto secs = floor<seconds>(since);
  micros = static_cast<long>(duration_cast<microseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  long micros = 0;
  std::tm tm = utc_parts(time, micros);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string format_date(std::chrono::system_clock::time_point time) {
  long micros = 0;
  std::tm tm = utc_parts(time, micros);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void append_line(std::string& out, const LineFields& f, bool colour) {
  auto it = std::back_inserter(out);
  std::string ts = format_timestamp(f.time);
  if (colour) {
    fmt::format_to(it, "{}{}{} {}{}{} ", kDim, ts, kReset, level_colour(f.level),
                   level_column(f.level), kReset);
  } else {
    fmt::format_to(it, "{} {} ", ts, level_column(f.level));
  }
  if (f.thread) fmt::format_to(it, "ThreadId({:02}) ", *f.thread);
  if (colour) {
    fmt::format_to(it, "{}{}:{} {}\n", kDim, f.target, kReset, f.message);
  } else {
    fmt::format_to(it, "{}: {}\n", f.target, f.message);
  }
}

std::string format_line(const LineFields& fields, bool colour) {
  std::string out;
  append_line(out, fields, colour);
  return out;
}

bool colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace kestorin::log
