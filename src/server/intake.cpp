#include "server/intake.h"

namespace kestorin::server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    auto lb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  auto essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  constexpr std::string_view suffix = "+json";
  return subtype.size() > suffix.size() && iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

Response plain_text_response(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers.emplace_back("content-type", std::string(plain_text_content_type));
  response.body = std::move(body);
  return response;
}

std::optional<Response> reject_before_json(const Request& request) {
  // Checked first, so an oversized body gets 413 whatever its content type.
  if (request.body_too_large) {
    return plain_text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  const std::string* content_type = http::find_header(request.headers, "content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return plain_text_response(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

Response json_syntax_rejection(std::string_view parser_message) {
  return plain_text_response(400, "Failed to parse the request body as JSON: " + std::string(parser_message));
}

// For JSON that parses but doesn't fit the target type; malformed text gets 400 instead.
Response json_data_rejection(std::string_view parser_message) {
  return plain_text_response(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(parser_message));
}

}  // namespace kestorin::server
