/*
 * Filters a header list by name and value; a header that fails is skipped whole, never trimmed.
 */
#include "policy/rate_limit_headers.h"

namespace kestorin {

void append_rate_limit_headers(const http::HeaderList& headers, http::HeaderList& out) {
  for (const auto& [name, value] : headers) {
    if (is_retained_rate_limit_header(name, value)) out.emplace_back(name, value);
  }
}

}  // namespace kestorin
