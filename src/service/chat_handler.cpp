#include "service/chat_handler.h"

#include <utility>

#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "service/client_gone.h"
#include "policy/client_identity.h"
#include "service/forwarding.h"
#include "service/local_llm.h"
#include "service/origin_guard.h"
#include "policy/routing.h"
#include "service/streaming.h"
#include "policy/intent.h"

namespace kestorin {

namespace {

using HandlerResult = Result<transport::Response, Error>;

boost::asio::awaitable<HandlerResult> ready(HandlerResult result) { co_return result; }

// The fast path's local attempt, and the remote upstream when the local server fails.
boost::asio::awaitable<HandlerResult> local_then_remote(AppStatePtr state, ChatCompletionRequest request,
                                                        ClientIdentity identity, std::vector<ChatMessage> kept) {
  // Everything but the model and the messages is carried over, unknown fields included;
  // the messages are not copied twice.
  ChatCompletionRequest local;
  {
    std::vector<ChatMessage> all = std::move(request.messages);
    local = request;
    request.messages = std::move(all);
  }
  local.model = state->config.llm.model;
  local.messages = std::move(kept);
  auto answer = co_await local_llm_passthrough(state, std::move(local));
  if (answer) co_return answer;
  // The client left: the remote upstream is not bothered on its behalf.
  if (client_gone(co_await handler_cancellation)) co_return answer;
  log::server().warn("Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                     answer.error().display());
  co_return co_await non_stream_chat_completions(std::move(state), std::move(request), std::move(identity));
}

// Non-streaming requests without bypass: explicit local, fast local with fallback, or remote.
// Not a coroutine: the path taken is handed back to be awaited in its place.
boost::asio::awaitable<HandlerResult> route_non_stream(AppStatePtr state,
                                                       ChatCompletionRequest request,
                                                       ClientIdentity identity) {
  RouteDecision decision = decide_route(state->config, request);
  const auto intent = intent_name(decision.classification.intent);
  const float conf = decision.classification.confidence;

  switch (decision.kind) {
    case RouteDecision::Kind::ExplicitLocal:
      // The client asked for the local model by name: whatever it answers is final.
      return local_llm_passthrough(std::move(state), std::move(request));

    case RouteDecision::Kind::FastNothingFits:
      log::server().info(
          "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local "
          "budget, falling back",
          intent, conf, request.messages.size());
      break;

    case RouteDecision::Kind::FastLocal:
      log::server().info("Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                         intent, conf, decision.kept.size(), request.messages.size());
      return local_then_remote(std::move(state), std::move(request), std::move(identity),
                               std::move(decision.kept));

    case RouteDecision::Kind::Remote:
      break;
  }
  return non_stream_chat_completions(std::move(state), std::move(request), std::move(identity));
}

}  // namespace

// Not a coroutine itself: the work before the first wait runs at the call, and the path
// taken is awaited in this function's place (one coroutine frame fewer per request).
boost::asio::awaitable<HandlerResult> chat_completions_handler(AppStatePtr state,
                                                               http::HeaderList headers,
                                                               ChatCompletionRequest request) {
  ClientIdentity identity = derive_client_identity(headers, state->config);
  if (!is_authorized(state->config, identity)) {
    // Rejected callers leave no trace: not counted, not logged.
    return ready(Unexpected(Error::unauthorized("Invalid or missing API key")));
  }
  const bool bypass = bypass_requested(headers);
  const bool stream = request.stream.value_or(false);
  if (auto origin = origin_to_refuse(state->config, headers, identity, request, stream, bypass)) {
    // Like a rejected key: not counted, no upstream contacted.
    log::server().warn(
        "Refused a chat request from a web page of origin \"{}\": it would spend a configured upstream "
        "key (model={}); set api_key_profiles to let such pages in with a key of their own",
        escape_controls(utf8_lossy(*origin)), escape_controls(utf8_lossy(request.model)));
    return ready(Unexpected(Error::forbidden(
        "a web page of another origin may not use the configured upstream key; present a key of "
        "api_key_profiles, or serve the page from this machine")));
  }
  state->requests_processed->increment();

  log::info_compiled(log::server(), FMT_COMPILE("Chat completion request: model={}, messages={}, stream={}, bypass={}"),
                     request.model, request.messages.size(), stream, bypass);

  if (stream) {
    return stream_chat_completions(std::move(state), std::move(request), std::move(identity.client_auth));
  }
  if (bypass) return upstream_passthrough(std::move(state), std::move(request), std::move(identity));
  return route_non_stream(std::move(state), std::move(request), std::move(identity));
}

}  // namespace kestorin
