/*
 * Fills the chat-completions row of the API table with thin adapters over the shared request
 * reader, request writer and header builder; its translation entries are null because this API is
 * already the canonical form.
 */
#include "apis/chat_completions/chat_completions_api.h"

#include <utility>

#include "policy/upstream_request.h"

namespace kestorin {

namespace {

// Only a syntax fault maps to Refusal::Syntax; the other kinds the parser reports become
// Refusal::Shape, and the parser's own message goes along with either.
Result<DoorRequest, ReadFault> read(std::string body) {
  auto parsed = parse_chat_request(body);
  if (!parsed) {
    const RequestParseError& e = parsed.error();
    return Unexpected(ReadFault{e.kind == RequestParseError::Kind::Syntax ? Refusal::Syntax : Refusal::Shape, e.message});
  }
  // The records keep every value as the client wrote it: no copy of the body is needed.
  return DoorRequest{std::move(*parsed), std::nullopt};
}

// The unnamed parameters only fit the table's signature: of the client's side, nothing but
// client_auth is handed on.
http::HeaderList headers(const UpstreamSelection& upstream, const ClientIdentity& identity, bool,
                         const http::HeaderList&) {
  return upstream_headers(upstream, identity.client_auth);
}

}  // namespace

const ApiSpec chat_completions_api{
    .name = "chat-completions",
    .log_name = "Chat completion request",
    .path = "/v1/chat/completions",
    .side_routes = {},
    .read = &read,
    .key_header = "",
    .kept_header_prefix = "",
    .refuse = nullptr,
    .error_answer = &to_response,
    .answer_headers = nullptr,
    .stream_errors_as_json = false,
    .keep_alive = std::nullopt,
    .answer_from_chat = nullptr,
    .error_from_chat = nullptr,
    .stream_from_chat = nullptr,
    .endpoint = &chat_completions_url,
    .upstream_headers = &headers,
    .request_from_chat = &write_chat_request,
    .answer_to_chat = nullptr,
    .error_to_chat = nullptr,
    .stream_to_chat = nullptr,
    .answer_usage = &usage_from_body,
    .stream_usage = UsageShape::ChatCompletions,
};

}  // namespace kestorin
