#pragma once
// The characters of HTTP/1 field lines, for the checks around Beast's parser and curl's
// header lines.

#include <array>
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

// No CR, LF or NUL: branch-free, so the compiler can take many bytes a step.
inline bool one_line(std::string_view s) {
  bool bad = false;
  for (char c : s) bad |= (c == '\r') | (c == '\n') | (c == '\0');
  return !bad;
}

}  // namespace kestorin::http::wire
