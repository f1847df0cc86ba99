/*
 * Checks base64 with inputs that need two, one and no padding characters, and base64_of_hex, which
 * encodes the bytes that hex digits of either case spell.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

namespace kestorin {
namespace {

// RFC 4648, section 10.
TEST(Base64, StandardVectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
  // The explicit length keeps the zero byte from ending the text. The 6-bit groups 63, 48, 3, 62
  // also reach both "/" and "+".
  EXPECT_EQ(base64(std::string_view("\xff\x00\xfe", 3)), "/wD+");
}

TEST(Base64, OfHexDigits) {
  EXPECT_EQ(base64_of_hex("666F6f626172"), "Zm9vYmFy");
  // The SHA-256 of the empty string, as a Content-Security-Policy names it.
  EXPECT_EQ(base64_of_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  // An odd digit count fails, as do non-hex characters.
  EXPECT_FALSE(base64_of_hex("abc").has_value());
  EXPECT_FALSE(base64_of_hex("zz").has_value());
}

}  // namespace
}  // namespace kestorin
