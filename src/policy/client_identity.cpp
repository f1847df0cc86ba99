/*
 * Works out who is calling from the request headers: a key is found, reduced to a bare token and
 * matched against the configured profiles. derive_client_identity runs these steps in order, and
 * is_authorized then decides from the profile name it left. A header value that is not visible
 * ASCII counts as absent.
 */
#include "policy/client_identity.h"

#include <string_view>

#include "common/ascii.h"

namespace kestorin {

std::optional<std::string> client_auth_from(const http::HeaderList& request_headers) {
  const std::string* value = http::find_header(request_headers, "authorization");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return *value;
}

std::optional<std::string> client_token_from(const std::optional<std::string>& client_auth) {
  if (!client_auth) return std::nullopt;
  const std::string_view auth = *client_auth;
  for (std::string_view prefix : {std::string_view("Bearer "), std::string_view("bearer ")}) {
    // Only the prefix is cut and nothing is trimmed: "Bearer abc" gives "abc", and "Bearer " alone
    // gives an empty token, not nullopt.
    if (auth.starts_with(prefix)) return std::string(auth.substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> profile_for_token(const Config& config,
                                             const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  for (const auto& profile : config.api_key_profiles) {
    if (profile.key == *token) return profile.name;
  }
  return std::nullopt;
}

ClientIdentity derive_client_identity(const http::HeaderList& request_headers, const Config& config,
                                      std::string_view key_header) {
  ClientIdentity id;
  const std::string* key = key_header.empty() ? nullptr : http::find_header(request_headers, key_header);
  if (key && is_visible_ascii(*key)) {
    id.client_auth = "Bearer " + *key;
    id.client_token = *key;
    // Kept as a view, so the text the caller passed must outlive the identity.
    id.key_header = key_header;
  } else {
    id.client_auth = client_auth_from(request_headers);
    id.client_token = client_token_from(id.client_auth);
  }
  // Runs after both branches because it needs the token, whichever header that came from.
  id.profile_name = profile_for_token(config, id.client_token);
  return id;
}

bool is_authorized(const Config& config, const ClientIdentity& identity) {
  return config.api_key_profiles.empty() || identity.profile_name.has_value();
}

bool bypass_requested(const http::HeaderList& request_headers) {
  const std::string* value = http::find_header(request_headers, "x-kestorin-bypass");
  return value && is_visible_ascii(*value) && iequals_ascii(*value, "true");
}

}  // namespace kestorin
