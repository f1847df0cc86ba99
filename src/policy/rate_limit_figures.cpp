#include "policy/rate_limit_figures.h"

#include <charconv>
#include <cmath>
#include <cstdint>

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

// Where a figure of one name goes; nothing for the rate-limit headers without a figure here.
std::optional<double>* slot(RateLimitFigures& f, std::string_view name) {
  constexpr std::string_view prefix = "x-ratelimit-";
  if (name.size() <= prefix.size() || !same_name(name.substr(0, prefix.size()), prefix)) return nullptr;
  name.remove_prefix(prefix.size());
  struct Row {
    std::string_view suffix;
    RateLimitBudget RateLimitFigures::*budget;
    std::optional<double> RateLimitBudget::*figure;
  };
  static constexpr Row rows[] = {
      {"limit-requests", &RateLimitFigures::requests, &RateLimitBudget::limit},
      {"remaining-requests", &RateLimitFigures::requests, &RateLimitBudget::remaining},
      {"reset-requests", &RateLimitFigures::requests, &RateLimitBudget::reset_at},
      {"limit-tokens", &RateLimitFigures::tokens, &RateLimitBudget::limit},
      {"remaining-tokens", &RateLimitFigures::tokens, &RateLimitBudget::remaining},
      {"reset-tokens", &RateLimitFigures::tokens, &RateLimitBudget::reset_at},
  };
  for (const auto& row : rows) {
    if (same_name(name, row.suffix)) return &(f.*row.budget.*row.figure);
  }
  return nullptr;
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

// In place: a value that does not read leaves its figure as it was.
bool read_rate_limit_figures(const http::HeaderList& headers, double now, RateLimitFigures& figures) {
  bool any = false;
  for (const auto& [name, value] : headers) {
    std::optional<double>* target = slot(figures, name);
    if (!target) continue;
    const bool is_reset = target == &figures.requests.reset_at || target == &figures.tokens.reset_at;
    std::optional<double> figure = is_reset ? parse_rate_limit_reset(value) : parse_rate_limit_count(value);
    if (!figure) continue;
    *target = is_reset ? now + *figure : *figure;
    any = true;
  }
  if (any) figures.updated_at = now;
  return any;
}

}  // namespace kestorin
