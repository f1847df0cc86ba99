#pragma once
// Who is calling: the "authorization" value as received, the token inside it and the
// API-key profile it names. Every request path derives these the same way.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "wire/headers.h"

namespace kestorin {

struct ClientIdentity {
  std::optional<std::string> client_auth;   // "authorization" as received, if visible ASCII
  std::optional<std::string> client_token;  // without its "Bearer " / "bearer " prefix
  std::optional<std::string> profile_name;  // first profile whose key equals the token
  // The header the key came in when its front door has one of its own (the Messages API's
  // x-api-key), as that door names it: client_auth is then "Bearer <key>", and an upstream
  // of that API gets the key back in the same header. Empty: authorization.
  std::string_view key_header;
};

// `key_header`: the front door's own header for the key, read first when it is there and
// visible ASCII ("": none); otherwise the key is read from "authorization".
ClientIdentity derive_client_identity(const http::HeaderList& request_headers, const Config& config,
                                      std::string_view key_header = {});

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
