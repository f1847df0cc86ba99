#pragma once
// Browser pages may call every route (any origin is allowed), so a page from anywhere
// could otherwise spend the upstream keys of the configuration and read the answers.
// Requests from such pages are refused when they would go out with a configured key
// and the caller presented no profile key of its own. Pure functions.

#include <optional>
#include <string_view>

#include "config/config.h"
#include "wire/headers.h"
#include "policy/client_identity.h"
#include "api/chat.h"
#include "api/error.h"

namespace kestorin {

// An Origin of the form scheme://host[:port] with scheme http or https and a host that
// is this machine: localhost, a name under .localhost, 127.0.0.0/8 or ::1 (also written
// as IPv4-mapped). Anything else, "null" and malformed values included, is not.
bool is_loopback_origin(std::string_view origin);

// The first Origin value of the request that is not loopback; nothing when there is none.
std::optional<std::string_view> foreign_origin(const http::HeaderList& headers);

// Whether the request can reach a remote upstream: all but an explicit local request
// (the local model by name, and not a non-streaming bypass, which always goes remote).
bool may_go_remote(const Config& config, const ChatCompletionRequest& request, bool stream, bool bypass);

// The Origin to refuse the request for: a foreign one, when the caller holds no profile
// key and the request may go out with a key taken from the configuration.
std::optional<std::string_view> origin_to_refuse(const Config& config, const http::HeaderList& headers,
                                                 const ClientIdentity& identity,
                                                 const ChatCompletionRequest& request, bool stream, bool bypass);

// What such a page is answered (403).
Error foreign_page_error();

// Upstream keys are configured, but no profiles: every local program shares those keys.
bool configured_keys_without_profiles(const Config& config);

}  // namespace kestorin
