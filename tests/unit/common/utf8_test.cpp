// The one UTF-8 check and the lossy repair built on it.

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/utf8_lossy.h"

namespace kestorin {
namespace {

// Decodes and then range-checks, the other way round from the checker under test.
bool reference_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Every sequence of up to three bytes, and every lead byte with the boundary values of its
// continuation bytes for four, agree with the reference; each behind 17 ASCII bytes too, so
// that the block-at-a-time skip hands over to the sequence check.
TEST(Utf8, AgreesWithADecodingReference) {
  const std::string ascii(17, 'a');
  auto check = [&](const std::string& s) {
    ASSERT_EQ(utf8::is_valid(s), reference_valid(s)) << testing::PrintToString(s);
    ASSERT_EQ(utf8::is_valid(ascii + s), reference_valid(s)) << testing::PrintToString(s);
  };
  for (int a = 0x80; a < 0x100; ++a) {
    check(std::string(1, char(a)));
    for (int b = 0; b < 0x100; ++b) {
      check({char(a), char(b)});
      if (a < 0xE0) continue;
      for (int c = 0x70; c < 0xD0; ++c) check({char(a), char(b), char(c)});
    }
  }
  const int edges[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int a = 0xF0; a < 0x100; ++a)
    for (int b : edges)
      for (int c : edges)
        for (int d : edges) check({char(a), char(b), char(c), char(d)});
}

TEST(Utf8, FindInvalidPointsAtTheFirstBadByte) {
  struct Case {
    std::string text;
    std::size_t bad;  // npos: all well formed
  } cases[] = {
      {"", std::string::npos},
      {"plain ascii text longer than a block", std::string::npos},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos},
      {"0123456789abcdef\xFF", 16},
      {"0123456789abcde\xC3\xA9\x80", 17},
      {"ab\xE2\x82", 2},               // cut short by the end
      {"ab\xED\xA0\x80z", 2},          // surrogate
      {"\xF4\x8F\xBF\xBF\xF4\x90\x80\x80", 4},  // U+10FFFF, then above it
  };
  for (const auto& c : cases) {
    const char* end = c.text.data() + c.text.size();
    const char* bad = utf8::find_invalid(c.text.data(), end);
    EXPECT_EQ(bad == end ? std::string::npos : std::size_t(bad - c.text.data()), c.bad)
        << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ShortenedNeverCutsASequence) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"ab\xC3\xA9z", 3, "ab..."},           // the cut would split é
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9..."},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::shortened(c.text, c.max), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                 // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},             // overlong lead: each byte on its own
      {"\xED\xA0\x80", r + r + r},     // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80", r},
      {"\xF0\x9F\x98", r},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace kestorin
