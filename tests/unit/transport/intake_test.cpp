/*
 * Tests the checks made on a request before its JSON is parsed, and the plain-text answers given
 * when a check or the parsing fails. One table covers which content types count as JSON, another
 * the order of the size and type checks. The last test fixes status and wording of the two parser
 * rejections. The texts are compared whole, so changing a word breaks a test.
 */
#include "transport/intake.h"

#include <gtest/gtest.h>

namespace kestorin::transport {
namespace {

// Case, outer spaces and parameters do not matter. A +json suffix counts only under application/
// and with a name before it, so application/+json is refused.
TEST(IsJsonContentType, Table) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"  application/json ;charset=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; x=y", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"text/json", false},
      {"text/plain", false},
      {"application", false},
      {"", false},
      {"json", false},
      {"application/x-www-form-urlencoded", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

// Gives an empty string when the header is absent, so a missing type shows up as a failed
// comparison and not as a null dereference.
std::string content_type_of(const Response& r) {
  auto* v = http::find_header(r.headers, "content-type");
  return v ? *v : "";
}

// Size is checked before type: an oversized request gets 413 even when its type would have earned
// it 415.
TEST(RejectBeforeJson, OrderAndTexts) {
  struct Case {
    const char* name;
    bool too_large;
    const char* content_type;  // nullptr: header absent
    unsigned status;           // 0: accepted
    const char* body;
  } cases[] = {
      {"too large wins over a missing type", true, nullptr, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"too large wins over a JSON type", true, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"missing type", false, nullptr, 415, "Expected request with `Content-Type: application/json`"},
      {"wrong type", false, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"json", false, "application/json", 0, ""},
      {"suffix json", false, "application/x+json; charset=utf-8", 0, ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = "POST";
    request.body_too_large = c.too_large;
    // A null type leaves the header out altogether, which is not the same as sending it empty.
    if (c.content_type) request.headers.emplace_back("content-type", c.content_type);
    auto rejection = reject_before_json(request);
    if (c.status == 0) {
      EXPECT_FALSE(rejection.has_value()) << c.name;
      // An accepted request has no rejection to look into, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(rejection.has_value()) << c.name;
    EXPECT_EQ(rejection->status, c.status) << c.name;
    EXPECT_EQ(rejection->body, c.body) << c.name;
    EXPECT_EQ(content_type_of(*rejection), "text/plain; charset=utf-8") << c.name;
  }
}

// Text that is not JSON gives 400, while JSON that does not fit the expected type gives 422. Both
// put the parser's message unchanged behind a fixed prefix.
TEST(JsonRejections, CarryTheParserMessage) {
  auto syntax = json_syntax_rejection("expected value at line 1 column 1");
  EXPECT_EQ(syntax.status, 400u);
  EXPECT_EQ(syntax.body, "Failed to parse the request body as JSON: expected value at line 1 column 1");
  EXPECT_EQ(content_type_of(syntax), "text/plain; charset=utf-8");
  auto data = json_data_rejection("missing field `model`");
  EXPECT_EQ(data.status, 422u);
  EXPECT_EQ(data.body, "Failed to deserialize the JSON body into the target type: missing field `model`");
  EXPECT_EQ(content_type_of(data), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kestorin::transport
