#include "policy/sse_scanner.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <cstring>

#include "policy/completion_usage.h"

namespace kestorin {
namespace {

constexpr std::string_view kDataPrefix = "data:";
// "usage" is searched by its first letter, far rarer in JSON than the quote before it.
constexpr std::string_view kUsageWord = "usage";
constexpr std::string_view kEscape = "\\u";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Most data lines are content deltas without usage, or carry "usage":null on every
// event; neither is worth a parse. A usage key is spelled either literally or with a
// \u escape, so a payload with neither cannot carry one.
bool may_carry_usage(std::string_view payload) {
  if (payload.find(kEscape) != std::string_view::npos) return true;
  for (std::size_t pos = payload.find(kUsageWord); pos != std::string_view::npos;
       pos = payload.find(kUsageWord, pos + 1)) {
    std::size_t i = pos + kUsageWord.size();
    if (pos == 0 || payload[pos - 1] != '"' || i >= payload.size() || payload[i] != '"') continue;
    ++i;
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

UsageLines::UsageLines(std::string_view lines)
    : lines_(lines), word_(lines.find(kUsageWord)), escape_(lines.find(kEscape)) {}

std::optional<std::string_view> UsageLines::next() {
  // Each search goes through the chunk once: a hit is kept until the lines reach it.
  if (word_ != std::string_view::npos && word_ < from_) word_ = lines_.find(kUsageWord, from_);
  if (escape_ != std::string_view::npos && escape_ < from_) escape_ = lines_.find(kEscape, from_);
  const std::size_t at = std::min(word_, escape_);
  if (at == std::string_view::npos) return std::nullopt;
  const char* base = lines_.data();
  const auto* lf_before = static_cast<const char*>(::memrchr(base + from_, '\n', at - from_));
  const std::size_t begin = lf_before ? static_cast<std::size_t>(lf_before - base) + 1 : from_;
  const auto* lf_after = static_cast<const char*>(std::memchr(base + at, '\n', lines_.size() - at));
  const std::size_t end = lf_after ? static_cast<std::size_t>(lf_after - base) : lines_.size();
  from_ = end + 1;
  return lines_.substr(begin, end - begin);
}

std::optional<CompletionUsage> usage_from_sse_line(std::string_view line) {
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
  return CompletionUsage{*prompt, *completion};
}

}  // namespace kestorin
