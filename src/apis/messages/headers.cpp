/*
 * Builds the header list for a request to a Messages upstream and picks the answer headers a
 * client gets, passing on version, beta and answer values only when is_visible_ascii accepts them.
 */
#include "apis/messages/headers.h"

#include "common/ascii.h"

namespace kestorin {

void append_messages_client_headers(const http::HeaderList& upstream, http::HeaderList& out) {
  for (const auto& [name, value] : upstream) {
    const bool read_by_sdks = iequals_ascii(name, "retry-after") || iequals_ascii(name, "retry-after-ms") ||
                              iequals_ascii(name, "request-id") || istarts_with_ascii(name, "anthropic-ratelimit-");
    if (read_by_sdks && is_visible_ascii(value)) out.emplace_back(name, value);
  }
}

http::HeaderList messages_upstream_headers(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                           bool messages_client, const http::HeaderList& client_headers) {
  http::HeaderList headers;
  headers.reserve(6);
  headers.emplace_back("content-type", "application/json");
  // The order of the branches is the precedence, and at most one of them writes a credential. A
  // key configured for the upstream replaces the caller's; authorization goes through verbatim
  // only when neither x-api-key case applies.
  if (upstream.api_key) {
    headers.emplace_back(kApiKeyHeader, *upstream.api_key);
  } else if (identity.key_header == kApiKeyHeader || (!messages_client && identity.client_token)) {
    headers.emplace_back(kApiKeyHeader, identity.client_token.value_or(""));
  } else if (identity.client_auth) {
    headers.emplace_back("authorization", *identity.client_auth);
  }
  const std::string* version = http::find_header(client_headers, "anthropic-version");
  // An absent or unacceptable version falls back to the default, so exactly one anthropic-version
  // is sent.
  headers.emplace_back("anthropic-version",
                       version && is_visible_ascii(*version) ? *version : std::string(kDefaultAnthropicVersion));
  for (const auto& [name, value] : client_headers) {
    // Repeated beta headers stay separate entries; the comparison is case-sensitive and expects
    // lower-case names.
    if (name == "anthropic-beta" && is_visible_ascii(value)) headers.emplace_back(name, value);
  }
  if (upstream.user_agent) headers.emplace_back("user-agent", *upstream.user_agent);
  return headers;
}

}  // namespace kestorin
