/*
 * Pins the exact text of a log line, byte for byte, from its timestamp to the closing newline. The
 * date and timestamp helpers are checked first, then whole lines without and with colour, and last
 * the environment variable that decides on colour.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace kestorin::log {
namespace {

using namespace std::chrono;

// 2026-12-14T06:00:00Z
constexpr sys_seconds kBase{seconds{1797228000}};

// The fraction is always six digits, so 7 microseconds gives .000007. One microsecond before the
// base must borrow from the second, minute and hour, giving 05:59:59.999999.
TEST(LogLineFormat, TimestampIsUtcRfc3339WithMicroseconds) {
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  const Case cases[] = {
      {kBase + microseconds{123456}, "2026-12-14T06:00:00.123456Z"},
      {kBase, "2026-12-14T06:00:00.000000Z"},
      {kBase + microseconds{7}, "2026-12-14T06:00:00.000007Z"},
      {kBase - microseconds{1}, "2026-12-14T05:59:59.999999Z"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59},
       "2024-02-29T23:59:59.000000Z"},
      {sys_seconds{seconds{0}}, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.time), c.expected);
  }
  EXPECT_EQ(format_date(kBase), "2026-12-14");
  // Six hours before the base is midnight, so one more microsecond falls on the previous day.
  EXPECT_EQ(format_date(kBase - hours{6} - microseconds{1}), "2026-12-13");
}

// Levels are right-aligned to five characters, hence two spaces before INFO and one before ERROR.
// Thread numbers are padded to two digits, and the part vanishes completely without a thread. An
// empty message still leaves the space after the colon.
TEST(LogLineFormat, PlainLinesWithAndWithoutThread) {
  struct Case {
    LineFields fields;
    const char* expected;
  };
  const Case cases[] = {
      {{kBase + microseconds{123456}, Level::info, 1, "kestorin", "Starting KESTORIN v0.1.0"},
       "2026-12-14T06:00:00.123456Z  INFO ThreadId(01) kestorin: Starting KESTORIN v0.1.0\n"},
      {{kBase, Level::error, 12, "kestorin::server", "boom"},
       "2026-12-14T06:00:00.000000Z ERROR ThreadId(12) kestorin::server: boom\n"},
      {{kBase, Level::warn, std::nullopt, "kestorin::config", "w"},
       "2026-12-14T06:00:00.000000Z  WARN kestorin::config: w\n"},
      {{kBase, Level::debug, std::nullopt, "kestorin", "d"},
       "2026-12-14T06:00:00.000000Z DEBUG kestorin: d\n"},
      {{kBase, Level::trace, 3, "kestorin", ""},
       "2026-12-14T06:00:00.000000Z TRACE ThreadId(03) kestorin: \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.fields, false), c.expected);
  }
}

TEST(LogLineFormat, ColourDimsTimestampAndTargetAndColoursLevel) {
  LineFields f{kBase, Level::error, 2, "kestorin::server", "boom"};
  EXPECT_EQ(format_line(f, true),
            "\x1b[2m2026-12-14T06:00:00.000000Z\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(02) "
            "\x1b[2mkestorin::server:\x1b[0m boom\n");
  // The same fields are reused with a shorter level and no thread. The padding space of INFO sits
  // inside the colour codes, and no gap remains where the thread was.
  f.level = Level::info;
  f.thread.reset();
  EXPECT_EQ(format_line(f, true),
            "\x1b[2m2026-12-14T06:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mkestorin::server:\x1b[0m boom\n");
}

// The variable is read anew on each call, and the test leaves it unset because the environment is
// shared by the whole process.
TEST(LogLineFormat, NoColorOnlyCountsWhenNonEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_from_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_from_environment());
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace kestorin::log
