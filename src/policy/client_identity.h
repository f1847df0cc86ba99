#pragma once
// Who is calling: the "authorization" value as received, the token inside it and the
// API-key profile it names. Every request path derives these the same way.

#include <optional>
#include <string>

#include "config/config.h"
#include "wire/headers.h"

namespace kestorin {

struct ClientIdentity {
  std::optional<std::string> client_auth;   // "authorization" as received, if visible ASCII
  std::optional<std::string> client_token;  // without its "Bearer " / "bearer " prefix
  std::optional<std::string> profile_name;  // first profile whose key equals the token
  // The key came in "x-api-key" (Messages clients): client_auth is then "Bearer <key>", and
  // a Messages upstream gets the key back in "x-api-key".
  bool key_in_x_api_key = false;
};

ClientIdentity derive_client_identity(const http::HeaderList& request_headers, const Config& config);
// Messages clients: the key from "x-api-key" when it is there and visible ASCII, else as
// derive_client_identity reads "authorization".
ClientIdentity derive_messages_identity(const http::HeaderList& request_headers, const Config& config);

// The "authorization" value when present and made of tab and 0x20..0x7E only.
std::optional<std::string> client_auth_from(const http::HeaderList& request_headers);
// Strips "Bearer ", else "bearer "; any other form (including "BEARER ") gives nothing.
std::optional<std::string> client_token_from(const std::optional<std::string>& client_auth);
// Name of the first profile, in configuration order, whose key equals the token byte for byte.
std::optional<std::string> profile_for_token(const Config& config,
                                             const std::optional<std::string>& token);

// With no profiles configured everyone passes; otherwise the token must match a profile.
bool is_authorized(const Config& config, const ClientIdentity& identity);

// "x-kestorin-bypass" present, visible ASCII and equal to "true" ignoring ASCII case.
bool bypass_requested(const http::HeaderList& request_headers);

}  // namespace kestorin
