/*
 * Answers the two Messages API routes, which share the intake checks and the way an identity is
 * derived from the headers. Creating a message means translating it into a chat request, packing
 * what is kept of the original into a FrontDoor and handing both to run_front_door. Counting
 * tokens checks the key here, then either forwards the raw body to an upstream of the same API or
 * answers with an estimate. Errors are put into this API's shape just before they are returned.
 */
#include "service/messages_handler.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/messages.h"
#include "common/json_write.h"
#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "policy/api_bridge.h"
#include "policy/client_identity.h"
#include "policy/messages_translate.h"
#include "policy/messages_usage.h"
#include "policy/rate_limit_headers.h"
#include "policy/route_explain.h"
#include "policy/upstream_failure.h"
#include "service/chat_handler.h"
#include "service/chat_trace.h"
#include "service/client_gone.h"
#include "service/front_door.h"
#include "service/origin_guard.h"
#include "transport/intake.h"

namespace kestorin {

namespace {

namespace asio = boost::asio;

// The error type follows from the status, so callers choose only the status and the text.
transport::Response messages_error(unsigned status, std::string_view message) {
  return transport::json_response(status, messages_error_body(messages_error_type(status), message));
}

transport::Response from_error(const Error& error) { return messages_error(error.status(), error.display()); }

// The chat route's intake order, answered in this API's shape: the body's size, its type,
// then the body itself (any fault of it is the Messages API's 400).
Result<MessagesRequest, transport::Response> take_in(transport::Request& request, MessagesEndpoint endpoint) {
  // Decided by the flag alone, before the body is looked at.
  if (request.body_too_large) {
    return Unexpected(messages_error(413, "Request exceeds the maximum allowed number of bytes"));
  }
  // A request without the header gets the same 415 as one with the wrong type.
  const std::string* content_type = http::find_header(request.headers, "content-type");
  if (!content_type || !transport::is_json_content_type(*content_type)) {
    return Unexpected(messages_error(415, "Expected request with `Content-Type: application/json`"));
  }
  // Moves the body out of the request. Its headers and target stay usable afterwards, but later
  // steps must take the original bytes from the parsed request's raw.
  auto parsed = parse_messages_request(std::move(request.body), endpoint);
  if (!parsed) return Unexpected(messages_error(400, parsed.error().message));
  return std::move(*parsed);
}

// Keeps the question mark, so the result can be appended to a URL as it is:
// "/v1/messages?beta=true" gives "?beta=true", and a target without a query gives an empty string.
std::string query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q));
}

// The client's headers a Messages upstream is sent, and nothing else of them.
http::HeaderList anthropic_headers(const http::HeaderList& headers) {
  http::HeaderList kept;
  for (const auto& h : headers) {
    // The match is case-sensitive: a name spelled with capitals would not be kept.
    if (h.first.starts_with("anthropic-")) kept.push_back(h);
  }
  return kept;
}

// `failure`: why the answer is the proxy's own error, when it is one.
asio::awaitable<transport::Response> forward_count(AppStatePtr state, const UpstreamSelection& upstream,
                                                   const ClientIdentity& identity, const transport::Request& request,
                                                   const MessagesRequest& parsed, std::optional<FailureKind>& failure) {
  http::OutboundRequest outbound;
  // The query must come last, after the added path: with "?beta=true" the URL ends in
  // "/count_tokens?beta=true".
  outbound.url = upstream_endpoint_url(upstream.url, WireApi::Messages) + "/count_tokens" + query_of(request.target);
  outbound.headers = messages_upstream_headers(upstream, identity, true, request.headers);
  // A copy of the client's own bytes, not a new serialization of the parsed fields.
  outbound.body = parsed.raw;
  auto sent = co_await state->client->post(std::move(outbound));
  if (!sent) {
    // Returns with failure still empty: a client that left is not the upstream's fault.
    if (client_gone(co_await handler_cancellation)) co_return from_error(client_gone_error());
    failure = failure_without_answer(sent.error());
    log::server().error("count_tokens call failed (model={}): {}", escape_controls(utf8_lossy(parsed.model)),
                        error_chain(sent.error()));
    co_return from_error(Error::upstream(fmt::format("Failed to call upstream: {}", sent.error().message)));
  }
  // Any status counts as an answer, so an upstream's 400 is relayed with its body and failure
  // stays empty.
  const unsigned status = sent->status();
  auto body = co_await sent->read_all();
  if (!body) {
    if (client_gone(co_await handler_cancellation)) co_return from_error(client_gone_error());
    failure = failure_reading_body(body.error());
    co_return from_error(Error::upstream(fmt::format("Failed to read upstream response: {}", body.error().message)));
  }
  transport::Response answer = transport::json_response(status, std::move(*body));
  append_rate_limit_headers(sent->head().headers, answer.headers);
  append_messages_client_headers(sent->head().headers, answer.headers);
  co_return answer;
}

}  // namespace

// Every way out passes through trace.finish, a refused intake included. The key is not checked
// here, as it is in the counting route; the identity is handed on with the request.
asio::awaitable<transport::Response> messages_route(AppStatePtr state, transport::Request request) {
  // The request is in whole: what the proxy adds is measured from here.
  ChatTrace trace(state);
  auto parsed = take_in(request, MessagesEndpoint::Create);
  if (!parsed) co_return trace.finish(std::move(parsed.error()));
  ClientIdentity identity = derive_messages_identity(request.headers, state->config);
  ChatCompletionRequest chat = chat_request_from_messages(*parsed);
  // The identity and the chat request are built first because this moves raw out of the parsed
  // request.
  FrontDoor door{WireApi::Messages, std::move(parsed->raw), query_of(request.target), anthropic_headers(request.headers)};
  // Gives away state, chat, identity and door: nothing after this call may use them. The request
  // itself stays in this frame, so its headers last until the awaited run is over.
  auto result = co_await run_front_door(std::move(state), request.headers, std::move(chat), std::move(identity),
                                        std::move(door), trace);
  co_return trace.finish(result ? std::move(*result) : from_error(result.error()));
}

// Runs in the order intake, key, upstream, origin, and each refusal ends it before anything is
// sent. No ChatTrace is made, so a count leaves no trace of a chat exchange.
asio::awaitable<transport::Response> count_tokens_route(AppStatePtr state, transport::Request request) {
  // With server.explain_route, who answered: nobody (refused), an upstream, or the proxy.
  auto explained = [explain = state->config.server.explain_route](transport::Response r, std::string why) {
    if (explain) add_route_header(r, std::move(why));
    return r;
  };
  auto refused = [&](transport::Response r) {
    // Read beforehand because r is moved in the same call that needs its status, and the order in
    // which arguments are evaluated is not fixed.
    const unsigned status = r.status;
    return explained(std::move(r), explain_refusal(status));
  };
  auto parsed = take_in(request, MessagesEndpoint::CountTokens);
  if (!parsed) co_return refused(std::move(parsed.error()));
  const ClientIdentity identity = derive_messages_identity(request.headers, state->config);
  if (!is_authorized(state->config, identity)) {
    co_return refused(from_error(Error::unauthorized("Invalid or missing API key")));
  }
  // May be null when no entry matches; the selection is made from it all the same, and the route
  // header then gets an empty name.
  const UpstreamConfig* entry = state->config.find_upstream(parsed->model, identity.client_token);
  const UpstreamSelection upstream = state->config.selection_for(entry);
  if (upstream.api == WireApi::Messages) {
    // Serves the origin check only; what is forwarded is the raw body.
    const ChatCompletionRequest chat = chat_request_from_messages(*parsed);
    if (origin_to_refuse(state->config, request.headers, identity, chat, false, false)) {
      co_return refused(from_error(foreign_page_error()));
    }
    // Filled by forward_count during the await, so it can be read only once the answer is there.
    std::optional<FailureKind> failure;
    auto answer = co_await forward_count(state, upstream, identity, request, *parsed, failure);
    co_return explained(std::move(answer), explain_endpoint("count_tokens", entry ? std::string_view(entry->name)
                                                                                  : std::string_view(), failure));
  }
  // Written by hand as a single-key object: an estimate of 12 gives {"input_tokens":12}.
  std::string body = "{\"input_tokens\":";
  json::append_uint(body, estimate_input_tokens(*parsed));
  body.push_back('}');
  co_return explained(transport::json_response(200, std::move(body)), explain_endpoint("count_tokens"));
}

}  // namespace kestorin
