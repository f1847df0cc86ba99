#pragma once
// Token usage of an answer, as the statistics count it: a whole chat completion's, or what
// one event of a stream reports (of either API); and the scan of a JSON text for its usage
// counters that both read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestorin {

struct CompletionUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};

// The numbers at "usage"."prompt_tokens" and "usage"."completion_tokens" of a JSON text whose
// top level is an object. A counter is present only when it is a JSON integer that fits an
// unsigned 64-bit number (not negative, no fraction or exponent); of repeated keys the last
// one counts, as in a parsed document.
struct UsageCounters {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// Nothing when `text` is not exactly one JSON value (with surrounding blanks), or nests
// deeper than `max_depth`. Reads the text once and builds no document.
std::optional<UsageCounters> scan_usage_counters(std::string_view text, std::size_t max_depth);

// Nothing when the body is not JSON. Otherwise the numbers at usage.prompt_tokens and
// usage.completion_tokens; each 0 when missing or not a non-negative integer.
std::optional<CompletionUsage> usage_from_body(std::string_view body);

}  // namespace kestorin
