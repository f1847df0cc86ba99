#include "policy/fallback.h"

#include <array>

#include "policy/stream_plan.h"

namespace kestorin {

namespace {

using M = ChatMode;
using A = LocalAttempt;
using O = LocalOutcome;
using F = FallbackAction;

// Read a row as: in this mode, when this attempt at the local LLM ends so, do this.
// Explicit attempts never fall back. The two modes part in two places: a streamed fast
// attempt also falls back on a 400 that says the context did not fit (a non-streamed one
// relays it like any other status), and each mode's remote answer after a fallback is
// handled its own way.
constexpr std::array<FallbackRule, 24> kRules{{
    // mode        attempt      local outcome       action                  local failure worded as
    {M::NonStream, A::Explicit, O::NoAnswer,        F::Fail,                "Failed to call local LLM: {}"},
    {M::NonStream, A::Explicit, O::AnswerLost,      F::Fail,                "Failed to read local LLM response: {}"},
    {M::NonStream, A::Explicit, O::ContextOverflow, F::Relay},
    {M::NonStream, A::Explicit, O::Rejected,        F::Relay},
    {M::NonStream, A::Explicit, O::Success,         F::Relay},
    {M::NonStream, A::Explicit, O::ClientGone,      F::Drop},
    {M::NonStream, A::Fast,     O::NoAnswer,        F::FallBack,            "Failed to call local LLM: {}"},
    {M::NonStream, A::Fast,     O::AnswerLost,      F::FallBack,            "Failed to read local LLM response: {}"},
    {M::NonStream, A::Fast,     O::ContextOverflow, F::Relay},
    {M::NonStream, A::Fast,     O::Rejected,        F::Relay},
    {M::NonStream, A::Fast,     O::Success,         F::Relay},
    {M::NonStream, A::Fast,     O::ClientGone,      F::Drop},
    {M::Stream,    A::Explicit, O::NoAnswer,        F::Fail,                "Local LLM unavailable: {}"},
    // A stream is decided on the answer's head: its body is never read before the decision
    // (an unreadable 400 body counts as empty), so the two AnswerLost rows are not reached.
    {M::Stream,    A::Explicit, O::AnswerLost,      F::Fail,                "Local LLM unavailable: {}"},
    {M::Stream,    A::Explicit, O::ContextOverflow, F::Relay},
    {M::Stream,    A::Explicit, O::Rejected,        F::Relay},
    {M::Stream,    A::Explicit, O::Success,         F::Relay},
    {M::Stream,    A::Explicit, O::ClientGone,      F::Drop},
    {M::Stream,    A::Fast,     O::NoAnswer,        F::FallBack},
    {M::Stream,    A::Fast,     O::AnswerLost,      F::FallBack},
    {M::Stream,    A::Fast,     O::ContextOverflow, F::FallBackErrorsWhole},
    {M::Stream,    A::Fast,     O::Rejected,        F::Relay},
    {M::Stream,    A::Fast,     O::Success,         F::Relay},
    {M::Stream,    A::Fast,     O::ClientGone,      F::Drop},
}};

constexpr std::size_t kOutcomes = 6;

constexpr std::size_t index_of(M mode, A attempt, O outcome) {
  return (static_cast<std::size_t>(mode) * 2 + static_cast<std::size_t>(attempt)) * kOutcomes +
         static_cast<std::size_t>(outcome);
}

// The rows are written in index order, so a lookup is one subscript.
constexpr bool rows_in_index_order() {
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (index_of(kRules[i].mode, kRules[i].attempt, kRules[i].outcome) != i) return false;
  }
  return true;
}
static_assert(rows_in_index_order());

}  // namespace

std::span<const FallbackRule> fallback_table() noexcept { return kRules; }

const FallbackRule& fallback_rule(ChatMode mode, LocalAttempt attempt, LocalOutcome outcome) noexcept {
  return kRules[index_of(mode, attempt, outcome)];
}

LocalOutcome classify_local_answer(unsigned status, std::string_view body_text) noexcept {
  if (status >= 200 && status <= 299) return O::Success;
  if (status == 400 && is_context_overflow(body_text)) return O::ContextOverflow;
  return O::Rejected;
}

}  // namespace kestorin
