/*
 * Builds the text of a log line: timestamp, level column, optional thread number, target and
 * message. The timestamp goes into a fixed buffer of 27 characters, whose calendar part is cached
 * per thread and whose microseconds are rewritten on each call. format_date() cuts the date out of
 * the same buffer, so file names and line stamps follow the same UTC calendar. append_line() adds
 * to the caller's string without clearing it, which lets several lines gather in one buffer.
 */
#include "log/line_format.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestorin::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Each name is padded on the left to five characters, so the column after it starts at the same
// place for every level.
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

// Civil UTC fields by calendar arithmetic: gmtime_r takes the time-zone lock and costs
// more than the rest of a log line.
struct UtcParts {
  int year;
  unsigned month, day, hour, minute, second;
  long micros;
};

UtcParts utc_parts(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // floor rounds towards the past, which keeps times before 1970 right: half a second before the
  // epoch gives day -1, second 86399 of that day (23:59:59) and 500000 microseconds. Truncation
  // would give negative parts.
  const auto day_start = floor<days>(since);
  const auto secs = floor<seconds>(since);
  const year_month_day ymd{sys_days{day_start}};
  const long in_day = static_cast<long>((secs - day_start).count());
  UtcParts p{};
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.hour = static_cast<unsigned>(in_day / 3600);
  p.minute = static_cast<unsigned>(in_day / 60 % 60);
  p.second = static_cast<unsigned>(in_day % 60);
  p.micros = static_cast<long>(duration_cast<microseconds>(since - secs).count());
  return p;
}

// Zero-padded decimal of exactly `width` digits, written backwards from `end`.
void put_digits(char* end, unsigned long v, int width) {
  // Digits come out lowest first: value 6 with width 2 puts "6" just before `end` and "0" before
  // that. Digits beyond `width` are cut off at the high end.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr std::size_t kTimestampSize = 27;  // 2026-12-14T06:00:00.123456Z

void write_full_timestamp(char (&buf)[kTimestampSize], std::chrono::system_clock::time_point time) {
  const UtcParts p = utc_parts(time);
  // The pointer passed is one past the field, so the year fills 0 to 3 and the separator goes at
  // 4. A negative year is written as 0000, since put_digits takes only unsigned values.
  put_digits(buf + 4, p.year < 0 ? 0 : static_cast<unsigned long>(p.year), 4);
  buf[4] = '-';
  put_digits(buf + 7, p.month, 2);
  buf[7] = '-';
  put_digits(buf + 10, p.day, 2);
  buf[10] = 'T';
  put_digits(buf + 13, p.hour, 2);
  buf[13] = ':';
  put_digits(buf + 16, p.minute, 2);
  buf[16] = ':';
  put_digits(buf + 19, p.second, 2);
  buf[19] = '.';
  put_digits(buf + 26, static_cast<unsigned long>(p.micros), 6);
  buf[26] = 'Z';
}

// Lines come many to a second: the calendar part is worked out once a second per thread.
void write_timestamp(char (&buf)[kTimestampSize], std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Thread-local, so the cache needs no lock. It starts at min() so that the first call fills
  // `cached`.
  thread_local system_clock::time_point cached_second = system_clock::time_point::min();
  thread_local char cached[kTimestampSize];
  const auto second = floor<seconds>(time);
  if (second != cached_second) {
    write_full_timestamp(cached, second);
    cached_second = second;
  }
  std::memcpy(buf, cached, kTimestampSize);
  // Only positions 20 to 25 change; the final Z comes from the cached copy. After a line at
  // 06:00:00.123456, one at 06:00:00.900000 reuses everything else.
  put_digits(buf + 26, static_cast<unsigned long>(duration_cast<microseconds>(time - second).count()), 6);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  char buf[kTimestampSize];
  write_timestamp(buf, time);
  return std::string(buf, sizeof buf);
}

std::string format_date(std::chrono::system_clock::time_point time) {
  char buf[kTimestampSize];
  write_timestamp(buf, time);
  // The first ten characters are YYYY-MM-DD. DailyFileWriter compares these strings to detect a
  // new day.
  return std::string(buf, 10);
}

void append_line(std::string& out, const LineFields& f, bool colour) {
  char ts[kTimestampSize];
  write_timestamp(ts, f.time);
  const std::string_view stamp(ts, sizeof ts);
  // Makes room once, ahead of the many small appends below.
  out.reserve(out.size() + stamp.size() + f.target.size() + f.message.size() + 48);
  if (colour) {
    out.append(kDim).append(stamp).append(kReset).append(" ");
    out.append(level_colour(f.level)).append(level_column(f.level)).append(kReset).append(" ");
  } else {
    out.append(stamp).append(" ").append(level_column(f.level)).append(" ");
  }
  if (f.thread) {
    // ThreadId(01): at least two digits.
    char digits[24];
    // A 64-bit number has at most 20 digits, so the conversion always fits and its error code
    // needs no check.
    char* end = std::to_chars(digits, digits + sizeof digits, *f.thread).ptr;
    out.append("ThreadId(");
    if (end - digits < 2) out.push_back('0');
    out.append(digits, end).append(") ");
  }
  if (colour) {
    out.append(kDim).append(f.target).append(":").append(kReset).append(" ");
  } else {
    out.append(f.target).append(": ");
  }
  out.append(f.message).append("\n");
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
  // Runs once per thread, at its first call; later calls return the stored number. Relaxed order
  // is enough because only uniqueness matters, and a number is not given out again when its thread
  // ends.
  thread_local std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace kestorin::log
