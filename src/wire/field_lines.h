#pragma once
// The characters of HTTP/1 field lines, for the checks around Beast's parser and curl's
// header lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// No CR, LF or NUL. Eight bytes a step, as a word: the compiler leaves a byte loop at one byte
// a step, and every value of both heads of a request passes here.
inline bool one_line(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // Whether some byte of `w` is zero (exact for the word as a whole).
  const auto has_zero = [](std::uint64_t w) { return ((w - ones) & ~w & highs) != 0; };
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (has_zero(w) | has_zero(w ^ (ones * '\r')) | has_zero(w ^ (ones * '\n'))) return false;
  }
  bool bad = false;
  for (; n > 0; ++p, --n) bad |= (*p == '\r') | (*p == '\n') | (*p == '\0');
  return !bad;
}

}  // namespace kestorin::http::wire
