#pragma once
// The pieces the route plan is made of: the fast-local test, the local budget and the
// truncation to it. Pure functions of the configuration and request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "api/chat.h"
#include "policy/intent.h"

namespace kestorin {

// The model name used for upstream resolution, log lines and statistics: an owned copy.
std::string modified_model_name(std::string_view model);

// Three quarters of the local context, rounded down (without overflow).
std::size_t local_budget(std::uint64_t max_context);

// Local servers often know only "system": developer messages are renamed so for them.
void developer_as_system(std::span<ChatMessage> messages) noexcept;

// Bytes every non-system message costs on top of its content's budget size.
inline constexpr std::size_t kTruncationMessageOverhead = 200;
// The byte budget is this many times the budget argument.
inline constexpr std::size_t kTruncationBudgetMultiplier = 2;

// System (and developer) messages first, then the newest other messages that fit twice
// `budget` bytes, starting with a user message. Empty when nothing fits.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::size_t budget);

// Whether the classification may send a request to the local LLM: its intent is listed
// (ASCII case ignored) and its confidence reaches the threshold (NaN never does).
bool is_fast_local_candidate(const RoutingConfig& routing, const IntentClassification& c);

}  // namespace kestorin
