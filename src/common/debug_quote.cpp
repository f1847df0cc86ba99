/*
 * Quotes text in one pass over its bytes; the control escapes are a function of their own, which
 * escape_controls shares.
 */
#include "common/debug_quote.h"

#include <iterator>

#include <fmt/format.h>

namespace kestorin {

void append_escaped_control(std::string& out, unsigned code) {
  switch (code) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
  }
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      append_escaped_control(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestorin
