#pragma once
// ASCII case, trimming and text tests: the one of each that header names and values,
// configuration words and log filters all use.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestorin {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Header values we accept as text: horizontal tab and 0x20..0x7E, nothing else.
constexpr bool is_visible_ascii(std::string_view text) noexcept {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Without the leading and trailing bytes that are in `set`.
constexpr std::string_view trim_ascii(std::string_view s, std::string_view set) noexcept {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Without the spaces and tabs HTTP allows around a value.
constexpr std::string_view trim_ows(std::string_view s) noexcept { return trim_ascii(s, " \t"); }

// Whether `text` starts with `lower_prefix` (given in lower case), ignoring ASCII case.
constexpr bool istarts_with_ascii(std::string_view text, std::string_view lower_prefix) noexcept {
  return text.size() >= lower_prefix.size() && iequals_ascii(text.substr(0, lower_prefix.size()), lower_prefix);
}

}  // namespace kestorin
