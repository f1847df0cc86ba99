/*
 * Decides from a URL's text alone whether it can be sent without curl, and works out where
 * redirects lead. parse_plain_url splits off authority and target, has the literal checks and
 * is_plain_target vet them, and returns nullopt at the first thing it does not accept.
 * redirect_url builds the next URL as text, and url_origin gives drop_credentials_across_origins
 * the form in which it compares both ends of a redirect.
 */
#include "backend/plain_url.h"

#include <arpa/inet.h>

#include <charconv>

#include "common/ascii.h"

namespace kestorin::http {
namespace {

bool is_ipv4_literal(std::string_view s) {
  // Four decimal parts without leading zeros: curl reads "010" as octal.
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // At most three digits get through, so the conversion below cannot overflow; a lone "0" is a
    // valid part, "00" is not.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    unsigned v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    if (v > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    // A dot after the fourth part is refused here; after an earlier one the loop goes on, and a
    // trailing dot as in "1.2.3." fails next time round with n == 0.
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

bool is_ipv6_literal(std::string_view s) {
  // INET6_ADDRSTRLEN counts the terminating NUL, which inet_pton needs and a string_view lacks;
  // hence the bounded copy.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  in6_addr addr;
  return ::inet_pton(AF_INET6, buf, &addr) == 1;
}

// Path and query sent as they stand: printable ASCII, no fragment, no backslash, and no
// "." or ".." segment (curl would squash those).
bool is_plain_target(std::string_view t) {
  if (t.empty() || t[0] != '/') return false;
  for (char c : t) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7f).
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return false;
  }
  std::string_view path = t.substr(0, t.find('?'));
  std::size_t start = 1;
  // The <= lets the last segment be checked, even an empty one: "/a/.." is refused, "/a/" passes.
  // Dots in the query do not matter, as path ends at the '?'.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<PlainUrl> parse_plain_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  // A '#' or '@' before the path stays in the authority, where the host or port check refuses it.
  const std::size_t end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);

  PlainUrl out;
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    if (!is_ipv6_literal(host)) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host != "localhost" && !is_ipv4_literal(host)) return std::nullopt;
  }
  if (has_port) {
    unsigned v = 0;
    // Five digits always fit an unsigned, so 99999 converts and is then refused by range; "80a" is
    // refused because the conversion stops short of the end.
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    out.port = static_cast<unsigned short>(v);
  }

  std::string target;
  if (rest.empty()) {
    target = "/";
  } else if (rest[0] == '?') {
    target = "/";
    target += rest;
  } else {
    target = rest;
  }
  if (!is_plain_target(target)) return std::nullopt;

  out.host = host;
  out.authority = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1) : host;
  if (out.port != 80) {
    out.authority += ':';
    out.authority += std::to_string(out.port);
  }
  out.target = std::move(target);
  return out;
}

std::string redirect_url(std::string_view base, std::string_view location) {
  location = trim_ows(location);
  if (location.empty()) return {};
  std::string out;
  if (istarts_with_ascii(location, "http://") || istarts_with_ascii(location, "https://")) {
    out = location;
  } else {
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::size_t path_start = base.find_first_of("/?#", scheme_end + 3);
    const std::string_view origin = base.substr(0, path_start);
    std::string_view path = path_start == std::string_view::npos ? std::string_view() : base.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    if (location.starts_with("//")) {
      out = base.substr(0, scheme_end + 1);
      out += location;
    } else if (location[0] == '/') {
      out = origin;
      out += location;
    } else if (location[0] == '?') {
      out = origin;
      out += path.empty() ? std::string_view("/") : path;
      out += location;
    } else {
      out = origin;
      // The last segment gives way to the location. Dot segments are not folded: "../c" against
      // "/a/b" gives "/a/../c", which parse_plain_url refuses.
      const std::size_t slash = path.rfind('/');
      out += slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
      out += location;
    }
  }
  if (const std::size_t hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  return out;
}

std::string url_origin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string scheme = to_lower_ascii(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info is no part of the origin; the last '@' ends it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = scheme + "://";
  out += to_lower_ascii(authority);
  // An explicit default port names the same origin as none.
  if (scheme == "http" && out.ends_with(":80")) out.resize(out.size() - 3);
  if (scheme == "https" && out.ends_with(":443")) out.resize(out.size() - 4);
  return out;
}

void drop_credentials_across_origins(HeaderList& headers, std::string_view from, std::string_view to) {
  if (url_origin(to) == url_origin(from)) return;
  std::erase_if(headers, [](const Header& h) {
    return iequals_ascii(h.first, "authorization") || iequals_ascii(h.first, "cookie");
  });
}

}  // namespace kestorin::http
