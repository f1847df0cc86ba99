#include "policy/rate_limit_figures.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>

#include "common/ascii.h"
#include "common/limits.h"

namespace kestorin {

namespace {

// Digits with at most one point and digits on at least one side of it; no sign, no exponent.
std::optional<double> unsigned_decimal(std::string_view text) {
  if (text.empty() || text.size() > limits::rate_limit_figure_text) return std::nullopt;
  bool digit = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // Whole numbers, nearly every figure, are read as integers: a quarter of the cost.
  std::uint64_t whole = 0;
  if (!point && text.size() <= 19) {
    std::from_chars(text.data(), text.data() + text.size(), whole);
    return static_cast<double>(whole);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> unit_seconds(std::string_view unit) {
  if (unit == "h") return 3600.0;
  if (unit == "m") return 60.0;
  if (unit == "s") return 1.0;
  if (unit == "ms") return 1e-3;
  if (unit == "us" || unit == "\xC2\xB5s") return 1e-6;
  if (unit == "ns") return 1e-9;
  return std::nullopt;
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Names as upstreams send them, in lower case, are matched by a plain compare first: an answer
// is searched on every request, and the case-blind compare costs several times as much.
bool same_name(std::string_view name, std::string_view lower) {
  return name == lower || iequals_ascii(name, lower);
}

// How a header's value reads.
enum class Reading { Count, ResetAfter, ResetAt };

struct Slot {
  std::optional<double>* figure;
  Reading reading;
};

struct Row {
  std::string_view suffix;
  RateLimitBudget RateLimitFigures::*budget;
  std::optional<double> RateLimitBudget::*figure;
  Reading reading;
};

// x-ratelimit-...: the chat-completions APIs', resets as durations.
constexpr std::string_view kChatPrefix = "x-ratelimit-";
constexpr Row kChatRows[] = {
    {"limit-requests", &RateLimitFigures::requests, &RateLimitBudget::limit, Reading::Count},
    {"remaining-requests", &RateLimitFigures::requests, &RateLimitBudget::remaining, Reading::Count},
    {"reset-requests", &RateLimitFigures::requests, &RateLimitBudget::reset_at, Reading::ResetAfter},
    {"limit-tokens", &RateLimitFigures::tokens, &RateLimitBudget::limit, Reading::Count},
    {"remaining-tokens", &RateLimitFigures::tokens, &RateLimitBudget::remaining, Reading::Count},
    {"reset-tokens", &RateLimitFigures::tokens, &RateLimitBudget::reset_at, Reading::ResetAfter},
};
// anthropic-ratelimit-...: the Messages API's, resets as date-times. Its input- and
// output-token budgets are left out: "tokens" is the one both APIs announce.
constexpr std::string_view kMessagesPrefix = "anthropic-ratelimit-";
constexpr Row kMessagesRows[] = {
    {"requests-limit", &RateLimitFigures::requests, &RateLimitBudget::limit, Reading::Count},
    {"requests-remaining", &RateLimitFigures::requests, &RateLimitBudget::remaining, Reading::Count},
    {"requests-reset", &RateLimitFigures::requests, &RateLimitBudget::reset_at, Reading::ResetAt},
    {"tokens-limit", &RateLimitFigures::tokens, &RateLimitBudget::limit, Reading::Count},
    {"tokens-remaining", &RateLimitFigures::tokens, &RateLimitBudget::remaining, Reading::Count},
    {"tokens-reset", &RateLimitFigures::tokens, &RateLimitBudget::reset_at, Reading::ResetAt},
};

std::optional<Slot> slot_in(RateLimitFigures& f, std::string_view name, std::string_view prefix,
                            std::span<const Row> rows) {
  if (name.size() <= prefix.size() || !same_name(name.substr(0, prefix.size()), prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  for (const auto& row : rows) {
    if (same_name(name, row.suffix)) return Slot{&(f.*row.budget.*row.figure), row.reading};
  }
  return std::nullopt;
}

// Where a figure of one name goes; nothing for the rate-limit headers without a figure here.
// The first letter picks the family: most headers are passed over after one byte.
std::optional<Slot> slot(RateLimitFigures& f, std::string_view name) {
  if (name.empty()) return std::nullopt;
  switch (ascii_lower(name.front())) {
    case 'x':
      return slot_in(f, name, kChatPrefix, kChatRows);
    case 'a':
      return slot_in(f, name, kMessagesPrefix, kMessagesRows);
    default:
      return std::nullopt;
  }
}

// Exactly `n` digits at `at`, as a number.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<double> parse_rate_limit_count(std::string_view text) {
  return unsigned_decimal(trim_ascii(text, " \t"));
}

std::optional<double> parse_rate_limit_reset(std::string_view text) {
  text = trim_ascii(text, " \t");
  if (auto plain = unsigned_decimal(text)) return plain;
  if (text.empty() || text.size() > limits::rate_limit_figure_text) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && is_number_char(text[n])) ++n;
    std::size_t u = n;
    while (u < text.size() && !is_number_char(text[u])) ++u;
    auto number = unsigned_decimal(text.substr(0, n));
    auto unit = unit_seconds(text.substr(n, u - n));
    if (!number || !unit) return std::nullopt;
    total += *number * *unit;
    text.remove_prefix(u);
  }
  return total;
}

std::optional<double> parse_rate_limit_reset_time(std::string_view text) {
  using namespace std::chrono;
  text = trim_ascii(text, " \t");
  // date "T" time, at least "YYYY-MM-DDTHH:MM:SSZ".
  if (text.size() < 20 || text.size() > limits::rate_limit_figure_text) return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  const char t = text[10];
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (t != 'T' && t != 't' && t != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // A leap second (60) is allowed: it reads as the next second's start.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  double fraction = 0;
  if (text[at] == '.') {
    double scale = 0.1;
    std::size_t start = ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
      fraction += (text[at] - '0') * scale;
    }
    if (at == start) return std::nullopt;
  }
  int offset_minutes = 0;
  const std::string_view zone = text.substr(at);
  if (zone != "Z" && zone != "z") {
    const auto zone_hour = digits(zone, 1, 2), zone_minute = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !zone_hour || !zone_minute ||
        *zone_hour > 23 || *zone_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (*zone_hour * 60 + *zone_minute);
  }
  const auto days = sys_days{date}.time_since_epoch().count();
  return static_cast<double>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60 + fraction;
}

// In place: a value that does not read leaves its figure as it was.
bool read_rate_limit_figures(const http::HeaderList& headers, double now, RateLimitFigures& figures) {
  bool any = false;
  for (const auto& [name, value] : headers) {
    const auto target = slot(figures, name);
    if (!target) continue;
    std::optional<double> figure;
    switch (target->reading) {
      case Reading::Count:
        figure = parse_rate_limit_count(value);
        break;
      case Reading::ResetAfter:
        if ((figure = parse_rate_limit_reset(value))) *figure += now;
        break;
      case Reading::ResetAt:
        // A time already past (the clocks disagree, or it has reset): it resets now.
        if ((figure = parse_rate_limit_reset_time(value))) *figure = std::max(*figure, now);
        break;
    }
    if (!figure) continue;
    *target->figure = *figure;
    any = true;
  }
  if (any) figures.updated_at = now;
  return any;
}

}  // namespace kestorin
