#include "service/chat_handler.h"

#include <utility>

#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "policy/client_identity.h"
#include "policy/route_plan.h"
#include "service/chat_service.h"
#include "service/origin_guard.h"

namespace kestorin {

namespace {

using HandlerResult = Result<transport::Response, Error>;

boost::asio::awaitable<HandlerResult> ready(HandlerResult result) { co_return result; }

}  // namespace

boost::asio::awaitable<HandlerResult> chat_completions_handler(AppStatePtr state,
                                                               http::HeaderList headers,
                                                               ChatCompletionRequest request,
                                                               ChatTrace& trace) {
  ClientIdentity identity = derive_client_identity(headers, state->config);
  return run_front_door(std::move(state), headers, std::move(request), std::move(identity), FrontDoor{}, trace);
}

// Not a coroutine itself: the work before the first wait runs at the call, and the path
// taken is awaited in this function's place (one coroutine frame fewer per request).
boost::asio::awaitable<HandlerResult> run_front_door(AppStatePtr state, const http::HeaderList& headers,
                                                     ChatCompletionRequest request, ClientIdentity identity,
                                                     FrontDoor door, ChatTrace& trace) {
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
    return ready(Unexpected(foreign_page_error()));
  }
  state->requests_processed->increment();

  if (door.api == WireApi::Messages) {
    log::info_compiled(log::server(), FMT_COMPILE("Messages request: model={}, messages={}, stream={}, bypass={}"),
                       request.model, request.messages.size(), stream, bypass);
  } else {
    log::info_compiled(log::server(),
                       FMT_COMPILE("Chat completion request: model={}, messages={}, stream={}, bypass={}"),
                       request.model, request.messages.size(), stream, bypass);
  }

  // The one routing decision of the request.
  RoutePlan plan = plan_route(state->config, request, identity, bypass);
  trace.planned(plan, identity);
  return run_chat(std::move(state), std::move(request), std::move(identity), std::move(plan), trace,
                  std::move(door));
}

}  // namespace kestorin
