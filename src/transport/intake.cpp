/*
 * Decides from a request's size flag and content-type header whether its body may go to a JSON
 * parser, and builds the answers for bodies that may not. reject_before_json turns the fault found
 * by fault_before_json into a status and text; the two parser rejections wait for the caller's own
 * parse. Each answer is built by whole_response in the end, and no state is shared.
 */
#include "transport/intake.h"

#include "common/ascii.h"

namespace kestorin::transport {

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find gives npos, and substr then takes the whole value.
  auto essence = trim_ows(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!iequals_ascii(type, "application")) return false;
  if (iequals_ascii(subtype, "json")) return true;
  constexpr std::string_view suffix = "+json";
  // The strict comparison turns away a bare "+json" and keeps the subtraction from wrapping on
  // short subtypes. For "problem+json", 12 - 5 = 7, and the tail from 7 is "+json".
  return subtype.size() > suffix.size() && iequals_ascii(subtype.substr(subtype.size() - suffix.size()), suffix);
}

Response whole_response(unsigned status, std::string_view content_type, std::string body) {
  Response response;
  response.status = status;
  // Room for what is usually added: rate-limit figures, a request id, the CORS pair.
  response.headers.reserve(8);
  response.headers.emplace_back("content-type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

Response plain_text_response(unsigned status, std::string body) {
  return whole_response(status, plain_text_content_type, std::move(body));
}

Response json_response(unsigned status, std::string body) {
  return whole_response(status, "application/json", std::move(body));
}

std::optional<BodyFault> fault_before_json(const Request& request) {
  // Tested first, so an oversized body of the wrong type gets 413, not 415.
  if (request.body_too_large) return BodyFault::TooLarge;
  const std::string* content_type = http::find_header(request.headers, "content-type");
  if (!content_type || !is_json_content_type(*content_type)) return BodyFault::NotJson;
  return std::nullopt;
}

std::optional<Response> reject_before_json(const Request& request) {
  const auto fault = fault_before_json(request);
  if (!fault) return std::nullopt;
  if (*fault == BodyFault::TooLarge) {
    return plain_text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  return plain_text_response(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_rejection(std::string_view parser_message) {
  return plain_text_response(400, "Failed to parse the request body as JSON: " + std::string(parser_message));
}

Response json_data_rejection(std::string_view parser_message) {
  return plain_text_response(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(parser_message));
}

}  // namespace kestorin::transport
