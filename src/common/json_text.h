#pragma once
// Low-level JSON text helpers shared by the request reader and the string writer: scans for
// the bytes that end a run of plain string characters or need escaping (UTF-8 checks are
// common/utf8.h's).

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestorin::json_text {

#if defined(__SSE2__)
// Advances a block of 16 bytes at a time while `hits` marks none of them; returns the first
// marked byte, or the start of the tail shorter than a block.
template <class Hits>
inline const char* skip_blocks(const char* p, const char* end, Hits hits) noexcept {
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  return p;
}

inline __m128i quote_or_backslash(__m128i v) noexcept {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
#endif

// First byte in [p, end) that a reader must look at: '"', '\\', a control character or a
// non-ASCII byte. Returns end when there is none.
inline const char* find_string_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  p = skip_blocks(p, end, [](__m128i v) {
    // Signed compare: bytes >= 0x80 are negative, so one compare catches both kinds.
    return _mm_or_si128(quote_or_backslash(v), _mm_cmpgt_epi8(_mm_set1_epi8(0x20), v));
  });
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// First '"' or '\\' in [p, end), or end: where a string already known to be valid may end.
inline const char* find_quote_or_backslash(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  p = skip_blocks(p, end, [](__m128i v) { return quote_or_backslash(v); });
#endif
  for (; p < end; ++p) {
    if (*p == '"' || *p == '\\') return p;
  }
  return end;
}

#if defined(__SSE2__)
// Marks the control characters (0x00-0x1F) of a block.
inline __m128i control_bytes(__m128i v) noexcept {
  // v <= 0x1F unsigned  <=>  max(v, 0x1F) == 0x1F
  const __m128i ctl_max = _mm_set1_epi8(0x1F);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, ctl_max), ctl_max);
}

// Marks the bytes of a block that a writer must escape: '"', '\\' and control characters.
inline __m128i escape_needed(__m128i v) noexcept { return _mm_or_si128(quote_or_backslash(v), control_bytes(v)); }
#endif

// First byte in [p, end) that a writer must escape: '"', '\\' or a control character.
inline const char* find_escape_needed(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  p = skip_blocks(p, end, [](__m128i v) { return escape_needed(v); });
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

}  // namespace kestorin::json_text
