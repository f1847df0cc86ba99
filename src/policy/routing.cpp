/*
 * Supplies the pieces of the local routing decision: whether a classified intent may go local, how
 * large the local budget is, and which messages are sent within it. Truncation charges instruction
 * messages to the budget first and fills what is left with the newest conversation.
 */
#include "policy/routing.h"

#include <algorithm>
#include <cmath>

#include "common/ascii.h"

namespace kestorin {

std::string modified_model_name(std::string_view model) { return std::string(model); }

// For 10 this gives 2 * 3 + 2 * 3 / 4 = 7, the same as 30 / 4 rounded down.
std::size_t local_budget(std::uint64_t max_context) {
  // floor(m * 3 / 4) without forming m * 3.
  std::uint64_t budget = (max_context / 4) * 3 + (max_context % 4) * 3 / 4;
  return static_cast<std::size_t>(budget);
}

namespace {

// Instructions are kept whole, whichever of the two names the client gave them.
bool is_instruction(const ChatMessage& m) noexcept {
  return m.role == MessageRole::System || m.role == MessageRole::Developer;
}

}  // namespace

void developer_as_system(std::span<ChatMessage> messages) noexcept {
  for (auto& m : messages) {
    if (m.role == MessageRole::Developer) m.role = MessageRole::System;
  }
}

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::size_t budget) {
  std::vector<ChatMessage> result;
  std::size_t system_bytes = 0;
  for (const auto& m : messages) {
    if (is_instruction(m)) {
      system_bytes += m.content.budget_size();
      result.push_back(m);
    }
  }
  // Saturates at SIZE_MAX, since a wrapped product would turn a huge budget into a tiny one.
  std::size_t byte_budget = budget > SIZE_MAX / kTruncationBudgetMultiplier
                                ? SIZE_MAX
                                : budget * kTruncationBudgetMultiplier;
  // Instructions alone may exceed the budget; clamping to 0 keeps the unsigned subtraction from
  // wrapping.
  byte_budget = byte_budget > system_bytes ? byte_budget - system_bytes : 0;

  // Walk newest to oldest; the first message that does not fit ends the walk.
  std::vector<const ChatMessage*> kept;
  std::size_t cost = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (is_instruction(*it)) continue;
    cost += it->content.budget_size() + kTruncationMessageOverhead;
    // With a budget of 300 (600 bytes) and 100 bytes of instructions, two 50-byte messages cost
    // 250 each and just fit. Stopping instead of skipping leaves no gap in the kept conversation.
    if (cost > byte_budget) break;
    kept.push_back(&*it);
  }
  std::reverse(kept.begin(), kept.end());

  // The cut can land in the middle of an exchange, so kept messages older than the first user
  // message are dropped.
  auto first_user = std::find_if(kept.begin(), kept.end(), [](const ChatMessage* m) {
    return m->role == MessageRole::User;
  });
  for (auto it = first_user; it != kept.end(); ++it) result.push_back(**it);
  return result;
}

bool is_fast_local_candidate(const RoutingConfig& routing, const IntentClassification& c) {
  std::string_view name = intent_name(c.intent);
  bool listed = std::any_of(routing.fast_local_intents.begin(), routing.fast_local_intents.end(),
                            [&](const std::string& entry) { return iequals_ascii(entry, name); });
  // A NaN threshold or confidence makes the comparison false.
  return listed && c.confidence >= routing.confidence_threshold;
}

}  // namespace kestorin
