#include "server/sse_scanner.h"

#include <array>
#include <limits>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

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

// Only a JSON integer that fits an unsigned 64-bit number counts: not a negative
// number, a fraction, an exponent form, a string or a missing key.
std::optional<std::uint64_t> token_count(const boost::json::object& usage, std::string_view key) {
  const boost::json::value* v = usage.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

std::optional<StreamUsage> usage_from_sse_line(std::string_view line) {
  if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) {
    return std::nullopt;
  }
  std::string_view payload = line.substr(kDataPrefix.size());
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]" || !may_carry_usage(payload)) return std::nullopt;

  // Usage events are small; a stack buffer keeps the parse free of heap allocations.
  std::array<unsigned char, 4096> scratch;
  boost::json::monotonic_resource mr(scratch.data(), scratch.size());
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(payload, ec, &mr);
  if (ec) return std::nullopt;

  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return std::nullopt;
  const boost::json::value* usage_value = obj->if_contains("usage");
  if (usage_value == nullptr || !usage_value->is_object()) return std::nullopt;
  const boost::json::object& usage = usage_value->get_object();

  auto prompt = token_count(usage, "prompt_tokens");
  auto completion = token_count(usage, "completion_tokens");
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return StreamUsage{*prompt, *completion};
}

}  // namespace kestorin
