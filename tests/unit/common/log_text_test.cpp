#include <string>

#include <gtest/gtest.h>

#include "common/log_text.h"
#include "common/utf8_lossy.h"

namespace kestorin {
namespace {

TEST(EscapeControls, EveryControlCharacterIsEscapedAndNothingElse) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {R"({"error":"bad \"x\" \\ y"})", R"({"error":"bad \"x\" \\ y"})"},  // quotes, backslashes kept
      {"line one\nline two", "line one\\nline two"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {" ~", " ~"},
      // C1 controls (NEL, CSI) and the Unicode line and paragraph separators.
      {"a\xC2\x85" "b\xC2\x9B" "c", "a\\u{85}b\\u{9b}c"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u{2028}y\\u{2029}z"},
      // Neighbours of those sequences are ordinary text.
      {"\xC2\xA0\xC2\x7F", "\xC2\xA0\xC2\\u{7f}"},
      {"\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC", "\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // A sequence cut short at the end is left as it is.
      {"end\xC2", "end\xC2"},
      {"end\xE2\x80", "end\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(EscapeControls, ABackendBodyCannotForgeALogLine) {
  // Whatever bytes arrive, the text shown is one line without terminal control bytes.
  const std::string body =
      "{\"error\":\"no\"}\r\n2024-01-01T00:00:00.000Z ERROR kestorin::server: forged\x1b]0;t\x07\xff\xC2\x85";
  const std::string shown = escape_controls(utf8_lossy(body));
  for (unsigned char ch : shown) {
    EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << static_cast<int>(ch);
  }
  EXPECT_EQ(shown.find("\xC2\x85"), std::string::npos);
  EXPECT_NE(shown.find("\\r\\n2024-01-01T00:00:00.000Z ERROR kestorin::server: forged\\u{1b}]0;t\\u{7}"),
            std::string::npos);
}

}  // namespace
}  // namespace kestorin
