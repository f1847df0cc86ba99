/*
 * Checks how a failed upstream exchange is sorted into a FailureKind, either from the flags of an
 * HttpError or from the status code. Which function is called tells whether an answer had begun,
 * so the same error can give different kinds.
 */
#include <gtest/gtest.h>

#include "policy/upstream_failure.h"

namespace kestorin {
namespace {

// Sets just the three flags that the tests vary; other members keep their defaults.
http::HttpError error_with(bool connect, bool timeout, bool body) {
  http::HttpError e;
  e.connect = connect;
  e.timeout = timeout;
  e.body = body;
  return e;
}

// A time-out outranks the other flags, both while connecting and while reading. A body error alone
// is Other before an answer but MidBody once the body is being read.
TEST(UpstreamFailure, KindOfAnExchangeWithoutAnswer) {
  EXPECT_EQ(failure_without_answer(error_with(true, false, false)), FailureKind::Connect);
  EXPECT_EQ(failure_without_answer(error_with(true, true, false)), FailureKind::Timeout) << "connect time-out";
  EXPECT_EQ(failure_without_answer(error_with(false, true, false)), FailureKind::Timeout);
  EXPECT_EQ(failure_without_answer(error_with(false, false, true)), FailureKind::Other);
  EXPECT_EQ(failure_reading_body(error_with(false, false, true)), FailureKind::MidBody);
  EXPECT_EQ(failure_reading_body(error_with(false, true, true)), FailureKind::Timeout);
}

// The whole 2xx range is no failure. Codes outside 2xx, 4xx and 5xx, such as 101, 302 and 600,
// count as StatusOther.
TEST(UpstreamFailure, KindOfAStatus) {
  struct Case {
    unsigned status;
    std::optional<FailureKind> kind;
  } cases[] = {{200, std::nullopt}, {204, std::nullopt}, {299, std::nullopt},       {101, FailureKind::StatusOther},
               {302, FailureKind::StatusOther}, {400, FailureKind::Status4xx}, {429, FailureKind::Status4xx},
               {499, FailureKind::Status4xx},  {500, FailureKind::Status5xx}, {599, FailureKind::Status5xx},
               {600, FailureKind::StatusOther}};
  for (const auto& c : cases) EXPECT_EQ(failure_of_status(c.status), c.kind) << c.status;
}

TEST(UpstreamFailure, NamesAreDistinct) {
  for (std::size_t a = 0; a < kFailureKinds; ++a) {
    // Starting at a + 1 compares each pair once and never a name with itself.
    for (std::size_t b = a + 1; b < kFailureKinds; ++b) EXPECT_NE(kFailureKindNames[a], kFailureKindNames[b]);
  }
}

}  // namespace
}  // namespace kestorin
