/*
 * Builds the address and header list of a chat-completions call from the chosen upstream's
 * settings and the client's authorization value. The functions do no I/O and share no state;
 * upstream_headers leaves the choice of credential to upstream_authorization, so that precedence
 * is decided in one place.
 */
#include "policy/upstream_request.h"

namespace kestorin {

namespace {

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
  return joined(base_url, "/chat/completions");
}

std::optional<std::string> upstream_authorization(const UpstreamSelection& selection,
                                                  const std::optional<std::string>& client_auth) {
  // The upstream's own key wins even when the client sent a value: key "k1" gives "Bearer k1", and
  // the client's value is left out.
  if (selection.api_key) return joined("Bearer ", *selection.api_key);
  return client_auth;
}

http::HeaderList upstream_headers(const UpstreamSelection& selection,
                                  const std::optional<std::string>& client_auth) {
  http::HeaderList headers;
  headers.reserve(3);
  headers.emplace_back("content-type", "application/json");
  if (auto auth = upstream_authorization(selection, client_auth)) {
    headers.emplace_back("authorization", std::move(*auth));
  }
  if (selection.user_agent) headers.emplace_back("user-agent", *selection.user_agent);
  return headers;
}

http::HeaderList local_llm_headers() {
  return {{"content-type", "application/json"}};
}

}  // namespace kestorin
