/*
 * Looks up how a request and its answer are converted between the client's API and the upstream's,
 * and builds the URL and headers around that exchange. The conversion table is indexed directly by
 * the pair of APIs, with its row order checked at compile time. Header values copied by name from
 * one side to the other must be visible ASCII.
 */
#include "policy/api_bridge.h"

#include <array>

#include "common/ascii.h"
#include "policy/upstream_request.h"

namespace kestorin {

namespace {

using W = WireApi;
using R = RequestForm;
using A = AnswerForm;

// Read a row as: a client of this API, an upstream of that one: send this, answer so.
constexpr std::array<ApiBridge, 4> kBridges{{
    // client             upstream            request sent          answer
    {W::ChatCompletions, W::ChatCompletions, R::ChatRecords,      A::AsIs},
    {W::ChatCompletions, W::Messages,        R::MessagesFromChat, A::MessagesToChat},
    {W::Messages,        W::ChatCompletions, R::ChatRecords,      A::ChatToMessages},
    {W::Messages,        W::Messages,        R::AsReceived,       A::AsIs},
}};

// The client picks a pair of rows, the upstream the row within it: a Messages client (1) with a
// chat-completions upstream (0) gives 1 * 2 + 0 = 2. The factor 2 is the number of APIs, so
// another enumerator needs a new factor and more rows.
constexpr std::size_t index_of(W client, W upstream) {
  return static_cast<std::size_t>(client) * 2 + static_cast<std::size_t>(upstream);
}

constexpr bool rows_in_index_order() {
  for (std::size_t i = 0; i < kBridges.size(); ++i) {
    if (index_of(kBridges[i].client, kBridges[i].upstream) != i) return false;
  }
  return true;
}
// api_bridge indexes without comparing the row it gets, so a swapped row would silently pick the
// wrong conversion; here it stops the build instead.
static_assert(rows_in_index_order());

}  // namespace

const ApiBridge& api_bridge(WireApi client, WireApi upstream) noexcept { return kBridges[index_of(client, upstream)]; }

std::string upstream_endpoint_url(std::string_view base_url, WireApi api) {
  if (api == WireApi::ChatCompletions) return chat_completions_url(base_url);
  std::string url(base_url);
  url += "/messages";
  return url;
}

UsageShape usage_shape(WireApi api) noexcept {
  return api == WireApi::Messages ? UsageShape::Messages : UsageShape::ChatCompletions;
}

// Adds to what out already holds; a header that occurs several times is copied each time.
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
  // At most one key header is sent. A key configured for the upstream takes precedence, and the
  // caller's own key then stays out of the request.
  if (upstream.api_key) {
    headers.emplace_back("x-api-key", *upstream.api_key);
  } else if (identity.key_in_x_api_key || (!messages_client && identity.client_token)) {
    headers.emplace_back("x-api-key", identity.client_token.value_or(""));
  } else if (identity.client_auth) {
    headers.emplace_back("authorization", *identity.client_auth);
  }
  const std::string* version = http::find_header(client_headers, "anthropic-version");
  headers.emplace_back("anthropic-version",
                       version && is_visible_ascii(*version) ? *version : std::string(kDefaultAnthropicVersion));
  for (const auto& [name, value] : client_headers) {
    if (name == "anthropic-beta" && is_visible_ascii(value)) headers.emplace_back(name, value);
  }
  if (upstream.user_agent) headers.emplace_back("user-agent", *upstream.user_agent);
  return headers;
}

}  // namespace kestorin
