/*
 * Walks UTF-8 text byte by byte, escaping control characters and line separators of one, two or
 * three bytes and copying the rest.
 */
#include "common/log_text.h"

#include "common/debug_quote.h"

namespace kestorin {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      append_escaped_control(out, c);
      continue;
    }
    // C1 controls are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xC2 && i + 1 < n) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        append_escaped_control(out, c1);
        ++i;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto c2 = static_cast<unsigned char>(text[i + 2]);
      if (c2 == 0xA8 || c2 == 0xA9) {
        // E2 80 A9 gives 0x2000 + 0x28 + 1 = 0x2029.
        append_escaped_control(out, 0x2000u + 0x28u + (c2 - 0xA8u));
        // Skips the two continuation bytes; the loop's own step passes the first.
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace kestorin
