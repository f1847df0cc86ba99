#pragma once
// Low-level JSON text helpers shared by the request reader and the string writer: scans for
// the bytes that end a run of plain string characters or need escaping, and UTF-8 validation.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestorin::json_text {

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0 when it is
// malformed: overlong forms, surrogates and code points above U+10FFFF are refused.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (end - p >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (end - p < 3) return 0;
    const unsigned c1 = p[1];
    if ((c1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (end - p < 4) return 0;
    const unsigned c1 = p[1];
    if ((c1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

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

// First byte in [p, end) that does not start a well-formed UTF-8 sequence complete before
// end; end when all is valid. ASCII is skipped a block at a time, straight to the next
// non-ASCII byte.
inline const char* find_invalid_utf8(const char* p, const char* end) noexcept {
  while (p < end) {
#if defined(__SSE2__)
    p = skip_blocks(p, end, [](__m128i v) { return v; });  // the sign bits mark non-ASCII
    if (p == end) break;
#endif
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (*u < 0x80) {
      ++p;
      continue;
    }
    const auto n = utf8_sequence_length(u, reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return p;
    p += n;
  }
  return end;
}

}  // namespace kestorin::json_text
