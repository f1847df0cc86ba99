/*
 * Checks how token counts are read from the body of a completion response. Each row pairs a body
 * with the expected counts, and one loop runs usage_from_body over the rows. The table keeps two
 * results apart: a body that is valid JSON always gives a value, with 0 for a count that is
 * missing or unusable, while a body that is not strict JSON gives none.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "policy/completion_usage.h"

namespace kestorin {
namespace {

struct UsageCase {
  const char* name;
  // A std::string rather than a literal pointer, because the deep nesting row builds its body at
  // run time.
  std::string body;
  std::optional<CompletionUsage> expected;
};

// Only non-negative integers that fit 64 bits count. 18446744073709551615 is 2^64 - 1 and is kept;
// one more is parsed as a float and gives 0, just as 3.0 does. Repeated keys replace and never
// merge: after {1, 2}, a second usage with only completion_tokens 3 gives {0, 3}, not {1, 3}.
const UsageCase kUsageCases[] = {
    {"both counts", R"({"usage":{"prompt_tokens":12,"completion_tokens":34}})", CompletionUsage{12, 34}},
    {"max u64", R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})",
     CompletionUsage{18446744073709551615ull, 0}},
    {"beyond u64 is a float", R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":5}})",
     CompletionUsage{0, 5}},
    {"float counts 0", R"({"usage":{"prompt_tokens":3.0,"completion_tokens":4}})", CompletionUsage{0, 4}},
    {"exponent counts 0", R"({"usage":{"prompt_tokens":1e2,"completion_tokens":4}})", CompletionUsage{0, 4}},
    {"negative counts 0", R"({"usage":{"prompt_tokens":-1,"completion_tokens":4}})", CompletionUsage{0, 4}},
    {"string counts 0", R"({"usage":{"prompt_tokens":"7","completion_tokens":null}})", CompletionUsage{0, 0}},
    {"missing key", R"({"usage":{"completion_tokens":9}})", CompletionUsage{0, 9}},
    {"no usage", R"({"id":"x","choices":[]})", CompletionUsage{0, 0}},
    {"usage not an object", R"({"usage":[1,2]})", CompletionUsage{0, 0}},
    {"nested usage ignored", R"({"data":{"usage":{"prompt_tokens":1,"completion_tokens":1}}})",
     CompletionUsage{0, 0}},
    {"duplicate key keeps the last", R"({"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
     CompletionUsage{2, 0}},
    {"a later usage replaces an earlier one",
     R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"x":[{"usage":3}],"usage":{"completion_tokens":3}})",
     CompletionUsage{0, 3}},
    {"a later non-object usage leaves nothing",
     R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})", CompletionUsage{0, 0}},
    {"a later invalid count replaces a valid one",
     R"({"usage":{"prompt_tokens":7,"prompt_tokens":-7,"completion_tokens":2}})", CompletionUsage{0, 2}},
    {"counters deeper inside usage ignored",
     R"({"usage":{"details":{"prompt_tokens":5,"completion_tokens":6},"completion_tokens":1}})",
     CompletionUsage{0, 1}},
    {"escaped keys", R"({"us\u0061ge":{"prompt_\u0074okens":4,"completion_tokens":5}})", CompletionUsage{4, 5}},
    {"usage inside a top-level array ignored", R"([{"usage":{"prompt_tokens":1,"completion_tokens":1}}])",
     CompletionUsage{0, 0}},
    {"array is still JSON", "[1,2,3]", CompletionUsage{0, 0}},
    {"scalar is still JSON", " 42 ", CompletionUsage{0, 0}},
    {"deep nesting is still JSON", std::string(200, '[') + std::string(200, ']'), CompletionUsage{0, 0}},
    {"plain text is not JSON", "upstream exploded", std::nullopt},
    {"empty body is not JSON", "", std::nullopt},
    {"truncated JSON", R"({"usage":{"prompt_tokens":1)", std::nullopt},
    {"invalid UTF-8 is not JSON", "{\"id\":\"\xC3\x28\"}", std::nullopt},
    {"a comment is not JSON", "{\"usage\":{} /* c */}", std::nullopt},
    {"trailing garbage", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} x)", std::nullopt},
};

TEST(CompletionUsage, Table) {
  for (const auto& c : kUsageCases) {
    SCOPED_TRACE(c.name);
    auto got = usage_from_body(c.body);
    // This has to be an ASSERT: if only got held a value, the block below would dereference an
    // empty expected.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->prompt_tokens, c.expected->prompt_tokens);
      EXPECT_EQ(got->completion_tokens, c.expected->completion_tokens);
    }
  }
}

}  // namespace
}  // namespace kestorin
