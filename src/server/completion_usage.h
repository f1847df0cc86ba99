#pragma once
// Token usage of a whole (non-streamed) chat-completion answer, as the statistics count it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestorin {

struct CompletionUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};

// Nothing when the body is not JSON. Otherwise the numbers at usage.prompt_tokens and
// usage.completion_tokens; each 0 when missing or not a non-negative integer.
std::optional<CompletionUsage> usage_from_body(std::string_view body);

}  // namespace kestorin
