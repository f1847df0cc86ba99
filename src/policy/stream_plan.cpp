/*
 * Small decisions for a streamed chat request, from its usage option and credential source to the
 * headers of the answer, each made from the arguments alone.
 */
#include "policy/stream_plan.h"

#include "policy/rate_limit_headers.h"

namespace kestorin {

void ensure_stream_usage(ChatCompletionRequest& request) {
  // Options the client sent stay untouched, even if they do not mention usage.
  if (!request.stream_options) request.stream_options = StreamOptions{.include_usage = true};
}

std::string_view auth_source_name(AuthSource source) noexcept {
  switch (source) {
    case AuthSource::UpstreamConfig: return "upstream-config";
    case AuthSource::ClientPassthrough: return "client-passthrough";
    case AuthSource::None: break;
  }
  return "none";
}

AuthSource auth_source_of(const UpstreamSelection& selection,
                          const std::optional<std::string>& client_auth) noexcept {
  // The order of the tests is the precedence: with both present, the configured key is reported.
  if (selection.api_key) return AuthSource::UpstreamConfig;
  if (client_auth) return AuthSource::ClientPassthrough;
  return AuthSource::None;
}

// Either word is enough, and parts of words match, so "exceeds" counts.
bool is_context_overflow(std::string_view body_text) noexcept {
  return body_text.find("exceed") != std::string_view::npos ||
         body_text.find("context") != std::string_view::npos;
}

http::HeaderList event_stream_headers(const http::HeaderList& upstream_headers) {
  http::HeaderList out{
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
  };
  append_rate_limit_headers(upstream_headers, out);
  return out;
}

}  // namespace kestorin
