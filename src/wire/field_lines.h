#pragma once
// Strict reading of HTTP/1 field lines, for the quick paths that take the common, plainly
// well-formed heads apart in one pass. Anything these reject goes to Beast's parser, which
// then decides: a quick path never refuses what the general parser would accept.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/json_text.h"

namespace kestorin::http::wire {

// RFC 9110 token characters.
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr auto token_table = make_token_table();

inline bool is_token(char c) { return token_table[static_cast<unsigned char>(c)]; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// End of a reason phrase, target or field value starting at p: its CR, or nullptr when a byte
// on the way is not text (tab, space, visible ASCII or obs-text). The head's blank line
// bounds every scan, so a CR always comes before `bound`.
inline const char* text_end(const char* p, const char* bound) {
  for (;;) {
#if defined(__SSE2__)
    // Control bytes and DEL stop a block; most values have none before their CR.
    p = json_text::skip_blocks(p, bound, [](__m128i v) {
      return _mm_or_si128(json_text::control_bytes(v), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    });
#endif
    while (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) ++p;
    if (*p == '\r') return p;
    if (*p != '\t') return nullptr;
    ++p;
  }
}

// One field line at p, which lies before `head_end` (just past the last field line's CRLF):
// "name:" then the value without the blanks around it. False when the line is not strictly
// formed (no folding, no blank before the colon, no stray CR or LF). p moves past its CRLF.
inline bool read_field_line(const char*& p, const char* head_end, std::string_view& name, std::string_view& value) {
  const char* const start = p;
  while (is_token(*p)) ++p;
  if (p == start || *p != ':') return false;
  name = std::string_view(start, static_cast<std::size_t>(p - start));
  ++p;
  while (is_blank(*p)) ++p;
  const char* const v = p;
  p = text_end(p, head_end);
  if (p == nullptr || p[1] != '\n') return false;
  const char* v_end = p;
  while (v_end > v && is_blank(v_end[-1])) --v_end;
  value = std::string_view(v, static_cast<std::size_t>(v_end - v));
  p += 2;
  return true;
}

// No CR, LF or NUL: branch-free, so the compiler can take many bytes a step.
inline bool one_line(std::string_view s) {
  bool bad = false;
  for (char c : s) bad |= (c == '\r') | (c == '\n') | (c == '\0');
  return !bad;
}

// A Content-Length value: 1 to 19 digits (fits 64 bits); false for anything else.
inline bool read_length(std::string_view v, std::uint64_t& n) {
  if (v.empty() || v.size() > 19) return false;
  n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace kestorin::http::wire
