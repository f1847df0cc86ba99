#include <random>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/json_write.h"

namespace kestorin {
namespace {

std::string as_json(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

TEST(JsonWrite, EscapesAndUtf8Handling) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80\""},
      // Invalid sequences: stray continuation, overlong, surrogate, truncated, above U+10FFFF.
      {"a\x80" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"x\xE2\x86", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json(c.input), c.expected);
  }
}

// Every special byte at every offset of a text longer than one vector block, so the
// block scan and the byte-wise tail both meet it, first, last and across a block edge.
TEST(JsonWrite, SpecialBytesAtEveryOffset) {
  struct Special {
    std::string raw;
    std::string written;
  };
  const Special specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x86", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  constexpr std::size_t length = 40;
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE(testing::Message() << "offset " << at << " of " << testing::PrintToString(special.raw));
      const std::string before(at, 'a'), after(length - at, 'b');
      EXPECT_EQ(as_json(before + special.raw + after), "\"" + before + special.written + after + "\"");
    }
  }
}

TEST(JsonWrite, EveryByteRoundTripsThroughAParser) {
  std::string all;
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  all += "\xE2\x86\x92";
  auto parsed = boost::json::parse(as_json(all));
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(std::string(parsed.as_string()), all);
}

// Escaping one byte at a time, as the definition goes.
std::string escaped_bytewise(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// Texts dense with escapes, long and short, appended after other text: the output grows
// past the room it first set aside, however many escapes and of whichever length.
TEST(JsonWrite, DenseEscapesMatchBytewiseEscaping) {
  const std::string alphabet = std::string("ab \"\\\n\t\x01\x1f\x7f", 10) + "\xC3\xA9";
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const std::size_t length = rng() % 300;
    while (text.size() < length) {
      const std::size_t k = rng() % (alphabet.size() - 1);
      text += k == alphabet.size() - 2 ? alphabet.substr(k, 2) : alphabet.substr(k, 1);  // whole é
    }
    const std::string prefix(rng() % 20, 'p');
    std::string out = prefix;
    json::append_valid_utf8_string(out, text);
    ASSERT_EQ(out, prefix + escaped_bytewise(text));
    out = prefix;
    json::append_string(out, text);
    ASSERT_EQ(out, prefix + escaped_bytewise(text));
  }
  const std::string controls(5000, '\x02');
  EXPECT_EQ(as_json(controls), escaped_bytewise(controls));
}

// Texts whose output ends just before, at and past the writer's first round (a stack buffer
// of some hundred bytes), with an escape at the end, in the middle or none: the rounds join
// without a byte lost or doubled.
TEST(JsonWrite, LongTextsJoinAcrossRounds) {
  for (std::size_t length = 400; length < 1200; ++length) {
    for (const std::size_t escape_at : {length, length / 2, length - 1}) {
      std::string text(length, 'a');
      if (escape_at < length) text[escape_at] = '\n';
      SCOPED_TRACE(testing::Message() << "length " << length << ", escape at " << escape_at);
      std::string out = "x";
      json::append_string(out, text);
      ASSERT_EQ(out, "x" + escaped_bytewise(text));
    }
  }
}

TEST(JsonWrite, AppendsToExistingText) {
  std::string out = "{";
  json::append_key(out, "n");
  json::append_uint(out, 18446744073709551615ull);
  out += ',';
  json::append_key(out, "b");
  json::append_bool(out, false);
  out += '}';
  EXPECT_EQ(out, R"({"n":18446744073709551615,"b":false})");
}

}  // namespace
}  // namespace kestorin
