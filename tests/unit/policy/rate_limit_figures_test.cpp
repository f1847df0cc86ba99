// Rate-limit values are upstream bytes: only well-formed figures are taken.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "policy/rate_limit_figures.h"

namespace kestorin {
namespace {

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
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-12);
    }
  }
  EXPECT_FALSE(parse_rate_limit_reset(std::string(100, '1') + "s").has_value()) << "longer than any figure";
}

TEST(RateLimitFigures, CountValues) {
  EXPECT_EQ(parse_rate_limit_count("499"), 499.0);
  EXPECT_EQ(parse_rate_limit_count(" 149990 "), 149990.0);
  EXPECT_EQ(parse_rate_limit_count("2.5"), 2.5);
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
  ASSERT_TRUE(read_rate_limit_figures({{"x-ratelimit-remaining-requests", "9"}}, 2, f));
  EXPECT_EQ(f.requests.remaining, 9.0);
  EXPECT_EQ(f.tokens.remaining, 900.0);
  EXPECT_EQ(f.updated_at, 2.0);

  // An answer without a readable figure changes nothing, not even the time.
  EXPECT_FALSE(read_rate_limit_figures({{"x-ratelimit-remaining-requests", "many"}, {"content-type", "x"}}, 3, f));
  EXPECT_EQ(f.requests.remaining, 9.0);
  EXPECT_EQ(f.updated_at, 2.0);
}

}  // namespace
}  // namespace kestorin
