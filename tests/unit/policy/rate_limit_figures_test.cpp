// Rate-limit values are upstream bytes: only well-formed figures are taken.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "policy/rate_limit_figures.h"

namespace kestorin {
namespace {

// A reset is either a bare number of seconds or a run of number and unit pairs that are added up:
// "1h2m3.5s" is 3600 + 120 + 3.5 = 3723.5. Spaces and tabs around the value are dropped, but a
// space inside it, a sign, an exponent or a trailing number without a unit makes the whole value
// unreadable.
TEST(RateLimitFigures, ResetValues) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"1s", 1},          {"6m0s", 360},     {"20ms", 0.02},     {"1h2m3.5s", 3723.5},
      {"0s", 0},          {"30", 30},        {"0.5", 0.5},       {" 2s\t", 2},
      {"7us", 7e-6},      {"7\xC2\xB5s", 7e-6}, {"9ns", 9e-9},   {".5s", 0.5},
      {"", std::nullopt}, {"s", std::nullopt}, {"-1s", std::nullopt}, {"1x", std::nullopt},
      {"1.2.3s", std::nullopt}, {"1e3", std::nullopt}, {"1s2", std::nullopt}, {"1 s", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1m-2s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rate_limit_reset(c.text);
    // Fatal on purpose: the comparison below dereferences both optionals, so they must agree on
    // having a value first.
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      // Adding and scaling decimal parts can be off in the last bits, so the match is near, yet
      // tight enough to tell 9ns from zero.
      EXPECT_NEAR(*got, *c.seconds, 1e-12);
    }
  }
  // The text is well formed, a hundred digits and a unit, so only its length can refuse it.
  EXPECT_FALSE(parse_rate_limit_reset(std::string(100, '1') + "s").has_value()) << "longer than any figure";
}

TEST(RateLimitFigures, CountValues) {
  // An empty optional never equals a number, so these comparisons also prove that a value was
  // read.
  EXPECT_EQ(parse_rate_limit_count("499"), 499.0);
  EXPECT_EQ(parse_rate_limit_count(" 149990 "), 149990.0);
  EXPECT_EQ(parse_rate_limit_count("2.5"), 2.5);
  // Counts are plain decimals, fractions included. Signs, exponents, hex, unit suffixes, thousands
  // separators and a lone point are refused, not read up to the first odd character.
  for (const char* bad : {"", "-1", "1e9", "12k", "0x10", "1,000", "."}) {
    EXPECT_FALSE(parse_rate_limit_count(bad).has_value()) << bad;
  }
}

TEST(RateLimitFigures, ReadsTheSixFiguresOfOneAnswer) {
  RateLimitFigures f;
  const http::HeaderList headers = {
      {"X-RateLimit-Limit-Requests", "500"},  {"x-ratelimit-remaining-requests", "499"},
      {"x-ratelimit-reset-requests", "120ms"}, {"x-ratelimit-limit-tokens", "30000"},
      {"x-ratelimit-remaining-tokens", "bad"}, {"x-ratelimit-remaining-tokens", "29000"},
      {"x-ratelimit-reset-tokens", "1m"},      {"x-ratelimit-other", "1"},
      {"x-request-limit-minute", "3"},         {"retry-after", "5"},
  };
  // The second argument is the current time in seconds. Resets arrive as durations and are stored
  // as points in time: 120ms becomes 1000.12 and 1m becomes 1060. Header names match whatever
  // their case.
  ASSERT_TRUE(read_rate_limit_figures(headers, 1000, f));
  EXPECT_EQ(f.requests.limit, 500.0);
  EXPECT_EQ(f.requests.remaining, 499.0);
  EXPECT_DOUBLE_EQ(*f.requests.reset_at, 1000.12);
  EXPECT_EQ(f.tokens.limit, 30000.0);
  EXPECT_EQ(f.tokens.remaining, 29000.0) << "the bad value is skipped, the later good one taken";
  EXPECT_EQ(f.tokens.reset_at, 1060.0);
  EXPECT_EQ(f.updated_at, 1000.0);
}

TEST(RateLimitFigures, LaterAnswersUpdateWhatTheyCarry) {
  RateLimitFigures f;
  ASSERT_TRUE(read_rate_limit_figures({{"x-ratelimit-remaining-requests", "10"},
                                       {"x-ratelimit-remaining-tokens", "900"}},
                                      1, f));
  // This answer has no token header, so the 900 from the first one must survive while the time
  // moves on to 2.
  ASSERT_TRUE(read_rate_limit_figures({{"x-ratelimit-remaining-requests", "9"}}, 2, f));
  EXPECT_EQ(f.requests.remaining, 9.0);
  EXPECT_EQ(f.tokens.remaining, 900.0);
  EXPECT_EQ(f.updated_at, 2.0);

  // An answer without a readable figure changes nothing, not even the time.
  EXPECT_FALSE(read_rate_limit_figures({{"x-ratelimit-remaining-requests", "many"}, {"content-type", "x"}}, 3, f));
  EXPECT_EQ(f.requests.remaining, 9.0);
  EXPECT_EQ(f.updated_at, 2.0);
}

TEST(RateLimitFigures, ResetTimes) {
  // The offset 11045 used below is 03:04:05 as seconds: 3 * 3600 + 4 * 60 + 5.
  constexpr double jan_2_2025 = 1735776000;  // 2025-01-02T00:00:00Z
  // A zone offset is subtracted to reach UTC: 04:04:05+01:00 is 03:04:05Z, and 23:30-00:30 is
  // midnight of the next day. Second 60 is accepted and counts as the first second of the next
  // minute, so the last moment of 2016 equals the start of 2017; second 61 is refused. Fields need
  // their full width in digits, and the zone must be Z or an offset with a colon.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"2025-01-02T00:00:00Z", jan_2_2025},
      {"2025-01-02T03:04:05Z", jan_2_2025 + 11045},
      {"2025-01-02t03:04:05z", jan_2_2025 + 11045},
      {"2025-01-02 03:04:05Z", jan_2_2025 + 11045},
      {" 2025-01-02T03:04:05.25Z\t", jan_2_2025 + 11045.25},
      {"2025-01-02T04:04:05+01:00", jan_2_2025 + 11045},
      {"2025-01-01T23:30:00-00:30", jan_2_2025},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T00:60:00Z", std::nullopt},
      {"2025-01-02T00:00:61Z", std::nullopt},
      {"2025-01-02T00:00:00", std::nullopt},  // no zone
      {"2025-01-02T00:00:00.Z", std::nullopt},
      {"2025-01-02T00:00:00+0100", std::nullopt},
      {"2025-01-02T00:00:00+24:00", std::nullopt},
      {"2025-01-02T00:00:00Zx", std::nullopt},
      {"2025-1-02T00:00:00Z", std::nullopt},
      {"+025-01-02T00:00:00Z", std::nullopt},
      {"2025-01-02", std::nullopt},
      {"30s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_rate_limit_reset_time(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
  // A fraction is allowed, as the .25 case shows, so this 81-character text fails for its length
  // alone.
  EXPECT_FALSE(parse_rate_limit_reset_time("2025-01-02T00:00:00." + std::string(60, '1') + "Z").has_value())
      << "longer than any figure";
}

TEST(RateLimitFigures, ReadsTheMessagesApisHeaders) {
  RateLimitFigures f;
  const http::HeaderList headers = {
      {"Anthropic-RateLimit-Requests-Limit", "50"},
      {"anthropic-ratelimit-requests-remaining", "49"},
      {"anthropic-ratelimit-requests-reset", "2025-01-02T00:00:30Z"},
      {"anthropic-ratelimit-tokens-limit", "40000"},
      {"anthropic-ratelimit-tokens-remaining", "39000"},
      // Already past by the proxy's clock: it resets now.
      {"anthropic-ratelimit-tokens-reset", "2025-01-01T23:59:00Z"},
      {"anthropic-ratelimit-input-tokens-remaining", "1"},
      {"anthropic-version", "2023-06-01"},
  };
  // The clock is set to 2025-01-02T00:00:00Z. The request reset lies 30 seconds ahead and is kept
  // as given; the token reset lies a minute back and is raised to the clock, so a stored reset is
  // not earlier than the time of the answer.
  ASSERT_TRUE(read_rate_limit_figures(headers, 1735776000, f));
  EXPECT_EQ(f.requests.limit, 50.0);
  EXPECT_EQ(f.requests.remaining, 49.0);
  EXPECT_EQ(f.requests.reset_at, 1735776030.0);
  EXPECT_EQ(f.tokens.limit, 40000.0);
  EXPECT_EQ(f.tokens.remaining, 39000.0) << "the input-token budget is not the token budget";
  EXPECT_EQ(f.tokens.reset_at, 1735776000.0);

  // A duration where a date-time belongs, and the other way round, reads as nothing.
  RateLimitFigures g;
  // The short names at the end, down to an empty one, check that matching copes with names that
  // stop before or at a known prefix.
  EXPECT_FALSE(read_rate_limit_figures({{"anthropic-ratelimit-requests-reset", "30s"},
                                        {"x-ratelimit-reset-requests", "2025-01-02T00:00:30Z"},
                                        {"anthropic-ratelimit", "1"},
                                        {"a", "1"},
                                        {"", "1"}},
                                       1000, g));
  // Still the initial value, not 1000: a call that reads nothing must leave the time alone.
  EXPECT_EQ(g.updated_at, 0.0);
}

}  // namespace
}  // namespace kestorin
