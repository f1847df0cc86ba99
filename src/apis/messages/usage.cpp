#include "apis/messages/usage.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/json_value.h"
#include "common/limits.h"

namespace kestorin {

namespace {

namespace js = boost::json;

// Input figures of a usage object, when it has any.
std::optional<std::uint64_t> all_input(const js::object* usage) {
  auto input = json_count_at(usage, "input_tokens");
  auto created = json_count_at(usage, "cache_creation_input_tokens");
  auto read = json_count_at(usage, "cache_read_input_tokens");
  if (!input && !created && !read) return std::nullopt;
  return input.value_or(0) + created.value_or(0) + read.value_or(0);
}

// Attachments weigh a fixed amount; everything else its JSON text.
void weigh(const js::value& v, std::uint64_t& bytes, std::uint64_t& attachments) {
  if (v.is_object()) {
    const std::string_view type = json_string_at(v.get_object(), "type");
    if (type == "image" || type == "document") {
      ++attachments;
      return;
    }
    for (const auto& entry : v.get_object()) {
      bytes += entry.key().size() + 4;  // quotes, colon, comma
      weigh(entry.value(), bytes, attachments);
    }
    return;
  }
  if (v.is_array()) {
    for (const auto& item : v.get_array()) weigh(item, bytes, attachments);
    bytes += 2 + v.get_array().size();
    return;
  }
  bytes += json_value_text(v).size();
}

}  // namespace

std::optional<CompletionUsage> usage_from_messages_body(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const js::object* usage = json_object_at(doc->get_object(), "usage");
  return CompletionUsage{all_input(usage).value_or(0), json_count_at(usage, "output_tokens").value_or(0)};
}

std::optional<CompletionUsage> messages_usage_line(std::string_view line, CompletionUsage& reported) {
  if (!line.starts_with("data:")) return std::nullopt;
  // Only these two events carry usage; the others are not parsed at all.
  const bool start = line.find("\"message_start\"") != std::string_view::npos;
  if (!start && line.find("\"message_delta\"") == std::string_view::npos) return std::nullopt;
  std::string_view payload = line.substr(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  auto doc = parse_json(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const js::object& e = doc->get_object();
  const std::string_view type = json_string_at(e, "type");
  const js::object* usage = nullptr;
  if (type == "message_start") {
    if (const js::object* message = json_object_at(e, "message")) usage = json_object_at(*message, "usage");
  } else if (type == "message_delta") {
    usage = json_object_at(e, "usage");
  }
  if (!usage) return std::nullopt;
  CompletionUsage added;
  if (auto input = all_input(usage); input && *input > reported.prompt_tokens) {
    added.prompt_tokens = *input - reported.prompt_tokens;
    reported.prompt_tokens = *input;
  }
  if (auto output = json_count_at(usage, "output_tokens"); output && *output > reported.completion_tokens) {
    added.completion_tokens = *output - reported.completion_tokens;
    reported.completion_tokens = *output;
  }
  if (added.prompt_tokens == 0 && added.completion_tokens == 0) return std::nullopt;
  return added;
}

std::uint64_t estimate_input_tokens(const MessagesRequest& request) {
  std::uint64_t bytes = 0;
  std::uint64_t attachments = 0;
  for (std::string_view key : {"system", "messages", "tools"}) {
    if (const js::value* v = request.body.if_contains(key)) weigh(*v, bytes, attachments);
  }
  return (bytes + 3) / 4 + attachments * kEstimatedTokensPerAttachment;
}

}  // namespace kestorin
