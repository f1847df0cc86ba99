/*
 * Checks that a request records at most one failure for each upstream exchange, under the name of
 * that upstream. Each case is a small script of begin, answered and failed calls on a new
 * ExchangeFailures. The result is written into an empty Stats with record, flattened by counted
 * and compared with the expected map.
 */
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "policy/exchange_failures.h"

namespace kestorin {
namespace {

using Counted = std::map<std::pair<std::string, FailureKind>, std::uint64_t>;

// Turns the per-upstream arrays, indexed by FailureKind, into a map that leaves out zero counts,
// so a case lists only the failures it expects.
Counted counted(const Stats& s) {
  Counted out;
  for (const auto& [upstream, counts] : s.upstream_failures) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      if (counts[k] != 0) out[{upstream, static_cast<FailureKind>(k)}] = counts[k];
    }
  }
  return out;
}

TEST(ExchangeFailures, AtMostOnePerExchangeUnderItsUpstream) {
  struct Case {
    const char* what;
    std::function<void(ExchangeFailures&)> run;
    Counted expected;
  } cases[] = {
      {"nothing begun", [](ExchangeFailures& f) { f.failed(FailureKind::Connect); }, {}},
      {"a 2xx answer", [](ExchangeFailures& f) { f.begin("a"); f.answered(204); }, {}},
      {"no answer", [](ExchangeFailures& f) { f.begin("a"); f.failed(FailureKind::Timeout); },
       {{{"a", FailureKind::Timeout}, 1}}},
      {"a 5xx whose body breaks is one failure",
       [](ExchangeFailures& f) {
         f.begin("a");
         // The 503 already counts as this exchange's failure, so the MidBody that follows is
         // dropped. In the next case the 200 counts as nothing, which leaves room for MidBody.
         f.answered(503);
         f.failed(FailureKind::MidBody);
       },
       {{{"a", FailureKind::Status5xx}, 1}}},
      {"an answer whose body breaks",
       [](ExchangeFailures& f) {
         f.begin("a");
         f.answered(200);
         f.failed(FailureKind::MidBody);
       },
       {{{"a", FailureKind::MidBody}, 1}}},
      {"two exchanges, each its own",
       [](ExchangeFailures& f) {
         f.begin("local");
         f.failed(FailureKind::Connect);
         f.begin("remote");
         f.answered(429);
       },
       {{{"local", FailureKind::Connect}, 1}, {{"remote", FailureKind::Status4xx}, 1}}},
      {"past two exchanges nothing more is kept",
       [](ExchangeFailures& f) {
         // Three failed exchanges are begun but the expected count is 2, so the third must leave
         // no trace.
         for (int i = 0; i < 3; ++i) {
           f.begin("a");
           f.failed(FailureKind::Other);
         }
       },
       {{{"a", FailureKind::Other}, 2}}},
  };
  for (const auto& c : cases) {
    ExchangeFailures failures;
    c.run(failures);
    Stats s;
    failures.record(s);
    EXPECT_EQ(counted(s), c.expected) << c.what;
    EXPECT_EQ(failures.empty(), c.expected.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kestorin
