#pragma once
// The checks a JSON request body passes before it is parsed, the plain-text answers to the
// ones it fails, and the makers of whole answers every route uses. Order: too large (413),
// then content type (415), then the JSON itself (400 for syntax, 422 for the wrong shape)
// once the caller has parsed it.

#include <optional>
#include <string>
#include <string_view>

#include "transport/http_types.h"

namespace kestorin::transport {

inline constexpr std::string_view plain_text_content_type = "text/plain; charset=utf-8";

// "application/json" or any "application/<name>+json", parameters allowed, type and
// subtype compared ignoring ASCII case.
bool is_json_content_type(std::string_view content_type);

// A response whose body is all in hand (not streamed), of one content type.
Response whole_response(unsigned status, std::string_view content_type, std::string body);

// A response with content type text/plain; charset=utf-8.
Response plain_text_response(unsigned status, std::string body);

// A response with content type application/json; `body` is JSON already.
Response json_response(unsigned status, std::string body);

// Why a body may not be parsed, in the order the checks run: too large, then a content type
// missing or not JSON. Nothing when it may be.
enum class BodyFault { TooLarge, NotJson };
std::optional<BodyFault> fault_before_json(const Request& request);

// The plain-text answer to a body that may not be parsed (413, 415); nullopt when it may.
std::optional<Response> reject_before_json(const Request& request);

// 400: the body is not JSON; `parser_message` is the parser's own text.
Response json_syntax_rejection(std::string_view parser_message);

// 422: valid JSON of the wrong shape.
Response json_data_rejection(std::string_view parser_message);

}  // namespace kestorin::transport
