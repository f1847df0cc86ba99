#pragma once
// Usage of Messages API answers as the statistics count it (input: every input token,
// cached or not; output: the output tokens), and the local estimate count_tokens answers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "apis/messages/request.h"
#include "policy/completion_usage.h"
#include "policy/sse_scanner.h"

namespace kestorin {

// Nothing when the body is not a JSON object; 0 for a missing figure.
std::optional<CompletionUsage> usage_from_messages_body(std::string_view body);

// The usage a Messages event stream reports, line by line (UsageShape's reading of it).
// message_start gives the input figures (cache reads and writes counted as input),
// message_delta the output so far (and, in newer streams, the input again): each line
// reports only what it adds to what earlier lines reported, so nothing counts twice.
std::optional<CompletionUsage> messages_usage_line(std::string_view line, CompletionUsage& reported);

inline constexpr UsageShape kMessagesUsageShape{&messages_usage_line};

// Tokens per image or document block, whatever its size: about what the Messages API
// charges for an image of a megapixel.
inline constexpr std::uint64_t kEstimatedTokensPerAttachment = 1600;

// count_tokens' local answer: the JSON text of system, messages and tools (attachments
// counted as kEstimatedTokensPerAttachment each instead of their data), one token per four
// bytes, rounded up.
std::uint64_t estimate_input_tokens(const MessagesRequest& request);

}  // namespace kestorin
