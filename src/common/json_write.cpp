#include "common/json_write.h"

#include <cstring>

#include "common/json_text.h"
#include "common/utf8.h"

namespace kestorin::json {

namespace {

// Writes the escape of `c` at w; returns its length.
std::size_t write_escape(char* w, unsigned char c) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  w[0] = '\\';
  switch (c) {
    case '"': w[1] = '"'; return 2;
    case '\\': w[1] = '\\'; return 2;
    case '\b': w[1] = 'b'; return 2;
    case '\f': w[1] = 'f'; return 2;
    case '\n': w[1] = 'n'; return 2;
    case '\r': w[1] = 'r'; return 2;
    case '\t': w[1] = 't'; return 2;
    default:
      w[1] = 'u';
      w[2] = '0';
      w[3] = '0';
      w[4] = hex[c >> 4];
      w[5] = hex[c & 0xF];
      return 6;
  }
}

// Appends [p, end) with quote, backslash and control characters escaped, written in place:
// the string is sized for the text plus some room up front and grown only when escapes use
// the room up.
void append_escaped(std::string& out, const char* p, const char* const end) {
  constexpr std::size_t kSlack = 64;
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(end - p) + kSlack);
#if defined(__SSE2__)
  // A block at a time: the block is stored whole, then the output moves on only over the
  // bytes before the first that needs an escape. The room kept covers the rest of the text,
  // a block stored past it and one escape.
  while (p < end) {
    const auto left = static_cast<std::size_t>(end - p);
    if (out.size() - at < left + 16 + 6) out.resize(out.size() + left + kSlack);
    __m128i block;
    unsigned mask;
    std::size_t take = 16;
    if (left >= 16) {
      block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      mask = static_cast<unsigned>(_mm_movemask_epi8(json_text::escape_needed(block)));
    } else {
      alignas(16) char tail[16];
      std::memset(tail, 'a', sizeof tail);
      std::memcpy(tail, p, left);
      block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      mask = static_cast<unsigned>(_mm_movemask_epi8(json_text::escape_needed(block))) & ((1u << left) - 1);
      take = left;
    }
    char* w = out.data() + at;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
    if (mask == 0) {
      p += take;
      at += take;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    at += plain + write_escape(w + plain, static_cast<unsigned char>(p[plain]));
    p += plain + 1;
  }
#else
  for (;;) {
    const char* stop = json_text::find_escape_needed(p, end);
    const auto run = static_cast<std::size_t>(stop - p);
    std::memcpy(out.data() + at, p, run);
    at += run;
    if (stop == end) break;
    if (out.size() - at < static_cast<std::size_t>(end - stop) + 6) {
      out.resize(out.size() + static_cast<std::size_t>(end - stop) + kSlack);
    }
    at += write_escape(out.data() + at, static_cast<unsigned char>(*stop));
    p = stop + 1;
  }
#endif
  out.resize(at);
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
    const char* bad = utf8::find_invalid(p, end);
    append_escaped(out, p, bad);
    if (bad == end) break;
    out += "\xEF\xBF\xBD";
    p = bad + 1;
  }
  out.push_back('"');
}

}  // namespace kestorin::json
