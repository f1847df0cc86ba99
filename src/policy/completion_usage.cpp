#include "policy/completion_usage.h"

#include <string>

#include <boost/json/basic_parser_impl.hpp>

namespace kestorin {

namespace {

using boost::system::error_code;

// Follows the parse events with a depth count: only a top-level "usage" object and the two
// keys right inside it matter, everything else is checked for syntax and skipped.
class UsageHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  UsageCounters counters;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    const bool usage = value_begins(std::nullopt);
    ++depth_;
    if (usage) in_usage_ = true;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    if (in_usage_ && depth_ == 2) in_usage_ = false;
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    value_begins(std::nullopt);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    if (key_matters()) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    pending_ = Pending::None;
    if (key_matters()) {
      std::string_view key = s;
      if (!key_.empty()) {
        key_.append(s);
        key = key_;
      }
      if (depth_ == 1) {
        if (key == "usage") pending_ = Pending::Usage;
      } else if (key == "prompt_tokens") {
        pending_ = Pending::Prompt;
      } else if (key == "completion_tokens") {
        pending_ = Pending::Completion;
      }
      key_.clear();
    }
    return true;
  }

  // A scalar is reported once, when it is complete: nothing else comes between its key
  // and that report.
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return scalar(std::nullopt); }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, error_code&) {
    return scalar(v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt);
  }
  bool on_uint64(std::uint64_t v, std::string_view, error_code&) { return scalar(v); }
  bool on_double(double, std::string_view, error_code&) { return scalar(std::nullopt); }
  bool on_bool(bool, error_code&) { return scalar(std::nullopt); }
  bool on_null(error_code&) { return scalar(std::nullopt); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  enum class Pending { None, Usage, Prompt, Completion };

  // Keys of the top-level object, and keys right inside its "usage" object.
  bool key_matters() const { return depth_ == 1 || (in_usage_ && depth_ == 2); }

  bool scalar(std::optional<std::uint64_t> count) {
    value_begins(count);
    return true;
  }

  // Every value starts here, the key before it still pending. True when it is the
  // top-level "usage" value (the caller enters it if it is an object).
  bool value_begins(std::optional<std::uint64_t> count) {
    const Pending pending = pending_;
    pending_ = Pending::None;
    switch (pending) {
      case Pending::Usage:
        counters = UsageCounters{};  // a later "usage" replaces an earlier one
        return true;
      case Pending::Prompt:
        counters.prompt_tokens = count;
        break;
      case Pending::Completion:
        counters.completion_tokens = count;
        break;
      case Pending::None:
        break;
    }
    return false;
  }

  std::size_t depth_ = 0;
  bool in_usage_ = false;
  Pending pending_ = Pending::None;
  std::string key_;  // a key split over several parts
};

}  // namespace

std::optional<UsageCounters> scan_usage_counters(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<UsageHandler> parser(options);
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) return std::nullopt;
  return parser.handler().counters;
}

std::optional<CompletionUsage> usage_from_body(std::string_view body) {
  // Any well-formed answer counts as JSON, however deeply the upstream nests it.
  const auto counters = scan_usage_counters(body, 4096);
  if (!counters) return std::nullopt;
  return CompletionUsage{counters->prompt_tokens.value_or(0), counters->completion_tokens.value_or(0)};
}

}  // namespace kestorin
