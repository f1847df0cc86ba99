#pragma once
// Messages API requests: the body as it came, kept for native forwarding (unknown keys and
// cache_control untouched), its parsed document for translation, and the few fields every
// path reads. Plus the error bodies this front door answers with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/result.h"

namespace kestorin {

// Which route the body came in on: count_tokens takes the same body without max_tokens.
enum class MessagesEndpoint { Create, CountTokens };

struct MessagesRequest {
  std::string raw;            // the body exactly as received
  boost::json::object body;   // its parse; shape checked by the reader
  std::string model;
  bool stream = false;
};

struct MessagesParseError {
  std::string message;
};

// A JSON object whose fields have the types of the Messages API: "model" and "messages"
// required, "max_tokens" too on Create; roles user and assistant; content a string or an
// array of typed blocks, the block types this proxy translates checked field by field and
// any other type kept as it came. Nesting is bounded by limits::max_json_depth.
Result<MessagesRequest, MessagesParseError> parse_messages_request(std::string body, MessagesEndpoint endpoint);

// The error "type" the Messages API gives a status.
std::string_view messages_error_type(unsigned status) noexcept;

// {"type":"error","error":{"type":...,"message":...}}, compact.
std::string messages_error_body(std::string_view type, std::string_view message);

}  // namespace kestorin
