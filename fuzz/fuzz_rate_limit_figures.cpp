// Rate-limit figures read from hostile header values are finite and never negative, and a
// reset never lies before the answer that announced it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "policy/rate_limit_figures.h"

namespace {

void check(const std::optional<double>& figure, double at_least) {
  if (figure && (!std::isfinite(*figure) || *figure < at_least)) std::abort();
}

}  // namespace

// Lines of "name:value" become the answer's headers; the answer came at time 1000.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestorin::http::HeaderList headers;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    start = end + 1;
  }
  check(kestorin::parse_rate_limit_reset(input), 0);
  check(kestorin::parse_rate_limit_count(input), 0);
  check(kestorin::parse_rate_limit_reset_time(input), -62167219200.0 - 86400);  // 0000-01-01, a day ahead
  kestorin::RateLimitFigures f;
  if (kestorin::read_rate_limit_figures(headers, 1000, f) && f.updated_at != 1000) std::abort();
  for (const auto* b : {&f.requests, &f.tokens}) {
    check(b->limit, 0);
    check(b->remaining, 0);
    check(b->reset_at, 1000);
  }
  return 0;
}
