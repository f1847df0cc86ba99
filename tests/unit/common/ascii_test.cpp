// ASCII case and trimming, the one of each the program uses.

#include "common/ascii.h"

#include <gtest/gtest.h>

namespace kestorin {
namespace {

TEST(Ascii, CaseInsensitiveCompareFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hosts", false},
      {"[", "{", false},             // 0x5B and 0x7B differ by 0x20 but are not letters
      {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
      {"a-b", "A_B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, StartsWithIgnoringCase) {
  EXPECT_TRUE(istarts_with_ascii("Bearer abc", "bearer "));
  EXPECT_TRUE(istarts_with_ascii("bearer", "bearer"));
  EXPECT_FALSE(istarts_with_ascii("bear", "bearer"));
  EXPECT_FALSE(istarts_with_ascii("Basic abc", "bearer "));
}

TEST(Ascii, TrimRemovesOnlyTheGivenBytesAtTheEnds) {
  struct Case {
    std::string_view in, set, out;
  } cases[] = {
      {" \tvalue \t", " \t", "value"},
      {"a b", " \t", "a b"},
      {"  ", " \t", ""},
      {"\r\nvalue\r\n", " \t", "\r\nvalue\r\n"},
      {"\r\n info \n", " \t\r\n", "info"},
      {"", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.set), c.out);
  EXPECT_EQ(trim_ows(" \t text\t "), "text");
  EXPECT_EQ(trim_ows("\r text"), "\r text");
}

}  // namespace
}  // namespace kestorin
