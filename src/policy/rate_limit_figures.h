#pragma once
// The numbers in an upstream's rate-limit headers: the limit, what remains and when it
// resets, for its request and its token budget. The headers as text stay what the
// statistics keep per model; these are what gauges and the dashboard show per upstream.

#include <optional>
#include <string_view>

#include "wire/headers.h"

namespace kestorin {

struct RateLimitBudget {
  std::optional<double> limit;
  std::optional<double> remaining;
  std::optional<double> reset_at;  // Unix time in seconds
};

struct RateLimitFigures {
  RateLimitBudget requests;
  RateLimitBudget tokens;
  double updated_at = 0;  // Unix time of the answer they were last read from
};

// Reads x-ratelimit-{limit,remaining,reset}-{requests,tokens}, and the Messages API's
// anthropic-ratelimit-{requests,tokens}-{limit,remaining,reset} (names in any case; a repeated
// header's last value wins) from one answer received at `now` (Unix seconds) into `figures`.
// Other rate-limit headers, and values that are not what they should be, are left out (the
// figure keeps its earlier value); a reset never lies before `now`. False when no figure was
// read: `figures` is unchanged.
bool read_rate_limit_figures(const http::HeaderList& headers, double now, RateLimitFigures& figures);

// A limit or a remaining count: a non-negative decimal number.
std::optional<double> parse_rate_limit_count(std::string_view text);

// A reset: a duration of one or more number-unit pairs ("1s", "6m0s", "20ms", "1h2m3.5s";
// units h, m, s, ms, us, ns) or a plain number of seconds ("30", "0.5"), in seconds.
std::optional<double> parse_rate_limit_reset(std::string_view text);

// A reset as the Messages API sends it: an RFC 3339 date-time ("2025-01-02T03:04:05Z",
// "2025-01-02T04:04:05.5+01:00"), in Unix seconds.
std::optional<double> parse_rate_limit_reset_time(std::string_view text);

}  // namespace kestorin
