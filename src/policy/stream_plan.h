#pragma once
// Pure pieces of the streaming path: the outgoing body's usage request, where a remote
// request's credentials came from, the local overflow test and the event-stream
// answer's headers. No I/O; the streaming coroutine calls them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "wire/headers.h"
#include "api/chat.h"

namespace kestorin {

// Asks the upstream to report usage in the stream, unless the client said anything
// about it itself (an explicit include_usage=false is respected).
void ensure_stream_usage(ChatCompletionRequest& request);

// Where the authorization header of a remote request came from.
enum class AuthSource { UpstreamConfig, ClientPassthrough, None };
std::string_view auth_source_name(AuthSource source) noexcept;

// Follows the rule of upstream_authorization: the upstream's own key wins over the
// client's value.
AuthSource auth_source_of(const UpstreamSelection& selection,
                          const std::optional<std::string>& client_auth) noexcept;

// A local 400 whose body text says the prompt did not fit (case-sensitive).
bool is_context_overflow(std::string_view body_text) noexcept;

// "content-type", "cache-control", "x-accel-buffering" in this order, then the
// retained rate-limit headers of the upstream response.
http::HeaderList event_stream_headers(const http::HeaderList& upstream_headers);

}  // namespace kestorin
