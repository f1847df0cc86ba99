#pragma once
// How a request reaches an upstream and how its answer comes back, by the API the client
// and the upstream speak: one row per pair. The local LLM speaks chat-completions. Plus
// what a request to a Messages upstream carries besides its body, and what of an answer's
// headers a Messages client gets. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "policy/client_identity.h"
#include "policy/sse_scanner.h"
#include "wire/headers.h"

namespace kestorin {

enum class RequestForm {
  ChatRecords,       // the chat-completions records the plan was made on (a Messages request translated)
  MessagesFromChat,  // those records translated into a Messages request
  AsReceived,        // the client's own body, untouched
};

enum class AnswerForm { AsIs, ChatToMessages, MessagesToChat };

struct ApiBridge {
  WireApi client;
  WireApi upstream;
  RequestForm request;
  AnswerForm answer;
};

// Every (client, upstream) pair exactly once.
const ApiBridge& api_bridge(WireApi client, WireApi upstream) noexcept;

// The endpoint under an upstream's base URL, used as configured (a trailing slash included).
std::string upstream_endpoint_url(std::string_view base_url, WireApi api);

// The usage a stream of that API carries.
UsageShape usage_shape(WireApi api) noexcept;

// The Messages API's version when the client named none.
inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

// The headers of an upstream's answer a Messages client is given besides the rate-limit
// headers every client gets: those its SDKs read (retry-after and retry-after-ms to back
// off by, a Messages upstream's anthropic-ratelimit-* and request-id), visible ASCII only,
// in the upstream's order.
void append_messages_client_headers(const http::HeaderList& upstream, http::HeaderList& out);

// content-type; the key: the upstream's own in x-api-key, else the caller's as it came (an
// x-api-key or a bearer token of a chat client in x-api-key, a Messages client's
// authorization verbatim), else none; anthropic-version (the client's, else the default),
// every anthropic-beta of the client, and the upstream's user-agent.
http::HeaderList messages_upstream_headers(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                           bool messages_client, const http::HeaderList& client_headers);

}  // namespace kestorin
