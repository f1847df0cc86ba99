#pragma once
// The one UTF-8 well-formedness check: overlong forms, surrogates and code points above
// U+10FFFF are ill-formed. The JSON reader and writer, the configuration loader and the
// lossy repair for log lines all use it. Inline: the JSON reader calls it per character.

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestorin::utf8 {

// Of the bytes at p (p < end, *p >= 0x80): `good` is how many of them begin a well-formed
// sequence (0 when *p cannot begin one), `whole` the length of that sequence when complete.
// good < whole marks the maximal ill-formed subpart that a repair replaces as one.
struct Prefix {
  std::size_t good;
  std::size_t whole;
};

constexpr Prefix well_formed_prefix(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned c = p[0];
  // Allowed range of the second byte; the later ones are 0x80..0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t whole;
  if (c < 0xC2) {
    return {0, 0};
  } else if (c < 0xE0) {
    whole = 2;
  } else if (c < 0xF0) {
    whole = 3;
    if (c == 0xE0) lo = 0xA0;       // overlong
    else if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c < 0xF5) {
    whole = 4;
    if (c == 0xF0) lo = 0x90;       // overlong
    else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0};
  }
  const auto avail = static_cast<std::size_t>(end - p);
  if (avail < 2 || p[1] < lo || p[1] > hi) return {1, whole};
  std::size_t good = 2;
  while (good < whole && good < avail && (p[good] & 0xC0) == 0x80) ++good;
  return {good, whole};
}

// Length of the well-formed sequence at p (*p >= 0x80), or 0 when it is ill-formed or cut
// short by end.
constexpr std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const Prefix r = well_formed_prefix(p, end);
  return r.good == r.whole ? r.whole : 0;
}

// First non-ASCII byte in [p, end), or end.
inline const char* skip_ascii(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    // The sign bits mark the non-ASCII bytes.
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

// First byte in [p, end) that does not begin a well-formed sequence complete before end;
// end when all is well formed.
inline const char* find_invalid(const char* p, const char* end) noexcept {
  const auto* const uend = reinterpret_cast<const unsigned char*>(end);
  while ((p = skip_ascii(p, end)) != end) {
    const auto n = sequence_length(reinterpret_cast<const unsigned char*>(p), uend);
    if (n == 0) return p;
    p += n;
  }
  return end;
}

inline bool is_valid(std::string_view text) noexcept {
  const char* const end = text.data() + text.size();
  return find_invalid(text.data(), end) == end;
}

// `text` cut to at most `max` bytes, never inside a sequence, with "..." after a cut: for
// values quoted in error messages.
inline std::string shortened(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace kestorin::utf8
