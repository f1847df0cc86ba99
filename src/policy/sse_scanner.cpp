#include "policy/sse_scanner.h"

#include "policy/completion_usage.h"

namespace kestorin {
namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kUsageKey = "\"usage\"";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Most data lines are content deltas without usage, or carry "usage":null on every
// event; neither is worth a parse. A usage key is spelled either literally or with a
// \u escape, so a payload with neither cannot carry one.
bool may_carry_usage(std::string_view payload) {
  if (payload.find("\\u") != std::string_view::npos) return true;
  for (std::size_t pos = payload.find(kUsageKey); pos != std::string_view::npos;
       pos = payload.find(kUsageKey, pos + 1)) {
    std::size_t i = pos + kUsageKey.size();
    while (i < payload.size() && is_json_space(payload[i])) ++i;
    if (i < payload.size() && payload[i] == ':') {
      ++i;
      while (i < payload.size() && is_json_space(payload[i])) ++i;
      if (payload.substr(i, 4) == "null") continue;
    }
    return true;
  }
  return false;
}

}  // namespace

std::optional<StreamUsage> usage_from_sse_line(std::string_view line) {
  if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) {
    return std::nullopt;
  }
  std::string_view payload = line.substr(kDataPrefix.size());
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]" || !may_carry_usage(payload)) return std::nullopt;

  // A parsed document would nest at most 32 levels deep; anything deeper is not a usage event.
  const auto counters = scan_usage_counters(payload, 32);
  if (!counters) return std::nullopt;
  const auto& prompt = counters->prompt_tokens;
  const auto& completion = counters->completion_tokens;
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return StreamUsage{*prompt, *completion};
}

}  // namespace kestorin
