#include "common/debug_quote.h"

#include <string>

#include <gtest/gtest.h>

namespace kestorin {
namespace {

TEST(DebugQuote, QuotesAndEscapesAsPathsAndMessagesAreShown) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"config/default.yaml", R"("config/default.yaml")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m\x01\x1f\x7f", R"("\u{1b}[0m\u{1}\u{1f}\u{7f}")"},
      // Everything else passes as it is, bytes of other scripts included.
      {" ~caf\xC3\xA9", "\" ~caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestorin
