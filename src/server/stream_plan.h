#pragma once
// Pure pieces of the streaming path: the outgoing body's usage request, the request
// headers towards a remote upstream, the local overflow test and the event-stream
// answer's headers. No I/O; the streaming coroutine calls them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/headers.h"
#include "types/chat.h"

namespace kestorin {

// Asks the upstream to report usage in the stream, unless the client said anything
// about it itself (an explicit include_usage=false is respected).
void ensure_stream_usage(ChatCompletionRequest& request);

// Sum of the text-content lengths of the messages; only logged.
std::size_t text_body_bytes(std::span<const ChatMessage> messages);

// "{}/chat/completions" under a base URL, as written (a trailing "/" gives "//").
std::string chat_completions_url(std::string_view base_url);

// Where the authorization header of a remote request came from.
enum class AuthSource { UpstreamConfig, ClientPassthrough, None };
std::string_view auth_source_name(AuthSource source) noexcept;

struct RemoteHeaders {
  http::HeaderList headers;
  AuthSource auth_source = AuthSource::None;
};

// The upstream's own key wins; otherwise the client's authorization value verbatim;
// the upstream's user agent when it has one. Content type is JSON.
RemoteHeaders remote_request_headers(const UpstreamSelection& selection,
                                     const std::optional<std::string>& client_auth);

// Local LLM requests never carry the client's credentials or a user agent.
http::HeaderList local_request_headers();

// A local 400 whose body text says the prompt did not fit (case-sensitive).
bool is_context_overflow(std::string_view body_text) noexcept;

// "content-type", "cache-control", "x-accel-buffering" in this order, then the
// retained rate-limit headers of the upstream response.
http::HeaderList event_stream_headers(const http::HeaderList& upstream_headers);

}  // namespace kestorin
