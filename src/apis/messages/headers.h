#pragma once
// What a request to a Messages upstream carries besides its body, and what of an upstream's
// answer headers a Messages client is given.

#include <string_view>

#include "config/config.h"
#include "policy/client_identity.h"
#include "wire/headers.h"

namespace kestorin {

// The Messages API's version when the client named none.
inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

// Where a Messages client may send its key instead of authorization.
inline constexpr std::string_view kApiKeyHeader = "x-api-key";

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
