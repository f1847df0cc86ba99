// The fallback table: what each mode does with each outcome of a local attempt.

#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "policy/fallback.h"

namespace kestorin {
namespace {

using M = ChatMode;
using A = LocalAttempt;
using O = LocalOutcome;
using F = FallbackAction;

TEST(FallbackTable, EveryCaseOnceAndFoundByLookup) {
  std::set<std::tuple<M, A, O>> seen;
  for (const FallbackRule& rule : fallback_table()) {
    EXPECT_TRUE(seen.emplace(rule.mode, rule.attempt, rule.outcome).second);
    EXPECT_EQ(&fallback_rule(rule.mode, rule.attempt, rule.outcome), &rule);
  }
  EXPECT_EQ(seen.size(), 2u * 2u * 6u);
}

TEST(FallbackTable, Decisions) {
  struct Case {
    M mode;
    A attempt;
    O outcome;
    F action;
    std::string_view local_error;
  } cases[] = {
      // An explicit local request never falls back.
      {M::NonStream, A::Explicit, O::NoAnswer, F::Fail, "Failed to call local LLM: {}"},
      {M::NonStream, A::Explicit, O::AnswerLost, F::Fail, "Failed to read local LLM response: {}"},
      {M::NonStream, A::Explicit, O::ContextOverflow, F::Relay, ""},
      {M::Stream, A::Explicit, O::NoAnswer, F::Fail, "Local LLM unavailable: {}"},
      {M::Stream, A::Explicit, O::ContextOverflow, F::Relay, ""},
      {M::Stream, A::Explicit, O::Rejected, F::Relay, ""},
      // The fast path falls back when no answer came, in both modes.
      {M::NonStream, A::Fast, O::NoAnswer, F::FallBack, "Failed to call local LLM: {}"},
      {M::NonStream, A::Fast, O::AnswerLost, F::FallBack, "Failed to read local LLM response: {}"},
      {M::Stream, A::Fast, O::NoAnswer, F::FallBack, ""},
      // A 400 that says the context did not fit: relayed when not streamed, a fallback when streamed.
      {M::NonStream, A::Fast, O::ContextOverflow, F::Relay, ""},
      {M::Stream, A::Fast, O::ContextOverflow, F::FallBackErrorsWhole, ""},
      // Any other status is the client's answer.
      {M::NonStream, A::Fast, O::Rejected, F::Relay, ""},
      {M::Stream, A::Fast, O::Rejected, F::Relay, ""},
      {M::NonStream, A::Fast, O::Success, F::Relay, ""},
      {M::Stream, A::Fast, O::Success, F::Relay, ""},
      // A client that left gets nothing more, whatever the path.
      {M::NonStream, A::Explicit, O::ClientGone, F::Drop, ""},
      {M::NonStream, A::Fast, O::ClientGone, F::Drop, ""},
      {M::Stream, A::Explicit, O::ClientGone, F::Drop, ""},
      {M::Stream, A::Fast, O::ClientGone, F::Drop, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " attempt "
                                    << static_cast<int>(c.attempt) << " outcome " << static_cast<int>(c.outcome));
    const FallbackRule& rule = fallback_rule(c.mode, c.attempt, c.outcome);
    EXPECT_EQ(rule.action, c.action);
    EXPECT_EQ(rule.local_error, c.local_error);
  }
}

TEST(FallbackTable, RulesThatWordAFailureHaveOnePlaceholder) {
  for (const FallbackRule& rule : fallback_table()) {
    if (rule.action == F::Fail) {
      EXPECT_FALSE(rule.local_error.empty());
    }
    if (rule.local_error.empty()) continue;
    const std::size_t at = rule.local_error.find("{}");
    ASSERT_NE(at, std::string_view::npos) << rule.local_error;
    EXPECT_EQ(rule.local_error.find("{}", at + 2), std::string_view::npos) << rule.local_error;
  }
}

TEST(ClassifyLocalAnswer, StatusAndTheWordsOfA400) {
  struct Case {
    unsigned status;
    std::string_view body;
    O outcome;
  } cases[] = {
      {200, "", O::Success},
      {299, "context", O::Success},
      {400, "maximum context length exceeded", O::ContextOverflow},
      {400, "prompt would exceed", O::ContextOverflow},
      {400, "Context too long", O::Rejected},  // case-sensitive
      {400, "", O::Rejected},
      {413, "context", O::Rejected},  // only a 400 is read for the words
      {500, "exceed", O::Rejected},
      {199, "", O::Rejected},
      {300, "", O::Rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_local_answer(c.status, c.body), c.outcome) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace kestorin
