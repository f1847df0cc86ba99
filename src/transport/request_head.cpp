/*
 * Reads a plain HTTP/1.1 request in one pass when its head and whole body are already in the
 * buffer. Anything unusual, malformed or incomplete gives nullopt without saying which, so the
 * caller has to settle the case by other means. The output request is written only after the last
 * check, so a nullopt leaves it as it was.
 */
#include "transport/request_head.h"

#include "common/ascii.h"
#include "common/limits.h"
#include "wire/field_lines.h"

namespace kestorin::transport {

std::optional<QuickRequest> read_quick_request(std::string_view in, Request& out, const FramingLimits& limits) {
  // Finding the blank line first also bounds the two scans below, which have no end check: its CR
  // stops them.
  const std::size_t end = in.find("\r\n\r\n");
  // end + 4 is the head's size; with a limit of 100, a head of 99 bytes passes and one of 100 does
  // not.
  if (end == std::string_view::npos || end + 4 >= limits.header) return std::nullopt;
  const char* const head_end = in.data() + end + 2;  // past the last field line's CRLF

  // Request line: "METHOD target HTTP/1.1".
  const char* p = in.data();
  while (http::wire::is_token(*p)) ++p;
  if (p == in.data() || *p != ' ') return std::nullopt;
  const std::string_view method(in.data(), static_cast<std::size_t>(p - in.data()));
  const char* const target = ++p;
  while (static_cast<unsigned char>(*p) > 0x20 && *p != 0x7F && static_cast<unsigned char>(*p) < 0x80) ++p;
  if (p == target || *p != ' ') return std::nullopt;
  const std::string_view target_text(target, static_cast<std::size_t>(p - target));
  constexpr std::string_view version = " HTTP/1.1\r\n";
  // For "GET / HTTP/1.1" with no fields, exactly these 11 bytes are left, and the field loop then
  // runs zero times.
  if (static_cast<std::size_t>(head_end - p) < version.size() || std::string_view(p, version.size()) != version) {
    return std::nullopt;
  }
  p += version.size();

  QuickRequest result;
  std::uint64_t length = 0;
  bool have_length = false;
  bool have_connection = false;
  http::HeaderList headers;
  headers.reserve(16);
  while (p < head_end) {
    std::string_view name, value;
    if (!http::wire::read_field_line(p, head_end, name, value)) return std::nullopt;
    std::string lower = to_lower_ascii(name);  // as the request carries it, and compared as such
    if (lower == "content-length") {
      // A repeated length gives nullopt even when both values agree.
      if (have_length || !http::wire::read_length(value, length) || length > limits.body) {
        return std::nullopt;
      }
      have_length = true;
    } else if (lower == "transfer-encoding" || lower == "expect" || lower == "proxy-connection") {
      return std::nullopt;
    } else if (lower == "connection") {
      // Several Connection fields are left to the general reader, which weighs all of them.
      if (have_connection) return std::nullopt;
      have_connection = true;
      if (iequals_ascii(value, "close")) {
        result.keep_alive = false;
      } else if (!iequals_ascii(value, "keep-alive")) {
        return std::nullopt;
      }
    }
    headers.emplace_back(std::move(lower), std::string(value));
  }
  const std::size_t head_size = end + 4;
  // With a head of 80 bytes, a length of 20 and 95 bytes buffered, 15 < 20 gives nullopt. Without
  // Content-Length the length is 0 and this passes.
  if (in.size() - head_size < length) return std::nullopt;  // the body is still arriving

  out.method.assign(method);
  out.target.assign(target_text);
  out.path = target_path(target_text);
  out.headers = std::move(headers);
  out.body.assign(in.data() + head_size, static_cast<std::size_t>(length));
  out.body_too_large = false;
  // Bytes after the body are not counted, so a pipelined request begins at this offset.
  result.size = head_size + static_cast<std::size_t>(length);
  return result;
}

}  // namespace kestorin::transport
