#pragma once
// Which upstream response headers are rate-limit headers. One rule for both uses:
// what the statistics remember per model and what is copied onto client responses.

#include <string_view>

#include "common/ascii.h"
#include "wire/headers.h"

namespace kestorin {

// Name test, ignoring ASCII case: "x-ratelimit-" followed by anything, or
// "x-request-limit" (15 bytes) followed by anything. "x-ratelimit" alone does not qualify.
constexpr bool is_rate_limit_header(std::string_view name) noexcept {
  return istarts_with_ascii(name, "x-ratelimit-") || istarts_with_ascii(name, "x-request-limit");
}

// A header that qualifies by name and whose value is visible ASCII (tab, 0x20..0x7E).
constexpr bool is_retained_rate_limit_header(std::string_view name, std::string_view value) noexcept {
  return is_rate_limit_header(name) && is_visible_ascii(value);
}

// Appends the retained rate-limit headers to `out` in response order, repeats kept, names
// as received.
void append_rate_limit_headers(const http::HeaderList& headers, http::HeaderList& out);

}  // namespace kestorin
