#include "common/json_write.h"

#include "common/json_text.h"

namespace kestorin::json {

namespace {

// Appends [p, end) with quote, backslash and control characters escaped.
void append_escaped(std::string& out, const char* p, const char* const end) {
  static constexpr char hex[] = "0123456789abcdef";
  for (;;) {
    const char* stop = json_text::find_escape_needed(p, end);
    out.append(p, stop);
    if (stop == end) return;
    const auto c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    p = stop + 1;
  }
}

}  // namespace

void append_valid_utf8_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text.data(), text.data() + text.size());
  out.push_back('"');
}

void append_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  out.push_back('"');
  // Text is nearly always valid UTF-8: one quick check, then escaping alone. Otherwise each
  // stray byte becomes U+FFFD and the valid stretches between them are escaped as usual.
  for (;;) {
    const char* bad = json_text::find_invalid_utf8(p, end);
    append_escaped(out, p, bad);
    if (bad == end) break;
    out += "\xEF\xBF\xBD";
    p = bad + 1;
  }
  out.push_back('"');
}

}  // namespace kestorin::json
