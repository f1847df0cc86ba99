#pragma once
// Plain-HTTP targets simple enough to be sent without curl: "http://", an IPv4 or
// bracketed IPv6 literal or "localhost", an optional port, and a path and query curl
// would send exactly as written. Anything else (names to resolve, TLS, dot segments,
// user info, odd characters) is left to curl, which knows every rule for it.

#include <optional>
#include <string>
#include <string_view>

#include "wire/headers.h"

namespace kestorin::http {

struct PlainUrl {
  std::string host;       // address literal without brackets, or "localhost"
  unsigned short port = 80;
  std::string authority;  // what goes in Host: as written, ":80" left out
  std::string target;     // path and query, never empty
};

std::optional<PlainUrl> parse_plain_url(std::string_view url);

// Where a redirect leads: `location` resolved against `base` (absolute, scheme-relative,
// absolute-path, query-only or relative-path references), fragment dropped. Empty when
// the base is not a plain URL or the location is blank.
std::string redirect_url(std::string_view base, std::string_view location);

// Scheme, host and port of an http(s) URL, lower-cased; empty when there is none. Two
// URLs with different origins must not share credentials.
std::string url_origin(std::string_view url);

// A redirect from `from` to `to` on another origin takes the caller's credentials
// (Authorization, Cookie) out of `headers`: they stay with the origin they were meant for.
void drop_credentials_across_origins(HeaderList& headers, std::string_view from, std::string_view to);

}  // namespace kestorin::http
