#include "service/api_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "apis/table.h"
#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "policy/client_identity.h"
#include "policy/exchange_failures.h"
#include "policy/rate_limit_headers.h"
#include "policy/route_explain.h"
#include "policy/route_plan.h"
#include "policy/upstream_failure.h"
#include "service/chat_service.h"
#include "service/chat_trace.h"
#include "service/client_gone.h"
#include "service/front_door.h"
#include "service/origin_guard.h"
#include "transport/intake.h"

namespace kestorin {

namespace {

namespace asio = boost::asio;
using HandlerResult = Result<transport::Response, Error>;

transport::Response answer(ErrorHttpResponse error) {
  return transport::whole_response(error.status, error.content_type, std::move(error.body));
}

transport::Response error_response(const ApiSpec& api, const Error& error) { return answer(api.error_answer(error)); }

// A door without answers of its own takes the transport's plain-text ones.
transport::Response refusal(const ApiSpec& api, const ReadFault& fault) {
  if (api.refuse) return answer(api.refuse(fault.why, fault.message));
  return fault.why == Refusal::Syntax ? transport::json_syntax_rejection(fault.message)
                                      : transport::json_data_rejection(fault.message);
}

// The body's size, then its type, before the reader sees it.
std::optional<transport::Response> refused_before_read(const ApiSpec& api, const transport::Request& request) {
  if (!api.refuse) return transport::reject_before_json(request);
  const auto fault = transport::fault_before_json(request);
  if (!fault) return std::nullopt;
  return refusal(api, {*fault == transport::BodyFault::TooLarge ? Refusal::TooLarge : Refusal::NotJson, {}});
}

asio::awaitable<HandlerResult> ready(HandlerResult result) { co_return result; }

// Not a coroutine itself: the work before the first wait runs at the call, and the path
// taken is awaited in this function's place (one coroutine frame fewer per request).
asio::awaitable<HandlerResult> run_front_door(const AppStatePtr& state, const http::HeaderList& headers,
                                              ChatCompletionRequest request, ClientIdentity identity, FrontDoor door,
                                              ChatTrace& trace) {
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
  log::info_compiled(log::server(), FMT_COMPILE("{}: model={}, messages={}, stream={}, bypass={}"),
                     door.api->log_name, request.model, request.messages.size(), stream, bypass);

  // The one routing decision of the request.
  RoutePlan plan = plan_route(state->config, request, identity, bypass);
  trace.planned(plan, identity);
  return run_chat(state, std::move(request), std::move(identity), std::move(plan), trace,
                  std::move(door));
}

// The exchange is told to `failures` as the chat service tells its trace; `failure`: why the
// answer is the proxy's own error, when it is one.
asio::awaitable<transport::Response> forward_side(const AppStatePtr& state, const ApiSpec& api, const SideRoute& route,
                                                  const UpstreamSelection& upstream, std::string_view upstream_label,
                                                  const ClientIdentity& identity, const transport::Request& request,
                                                  DoorRequest read, ExchangeFailures& failures,
                                                  std::optional<FailureKind>& failure) {
  http::OutboundRequest outbound;
  outbound.url = api.endpoint(upstream.url);
  outbound.url += route.upstream_suffix;
  outbound.url += query_of(request.target);
  outbound.headers = api.upstream_headers(upstream, identity, true, kept_headers(api, request.headers));
  outbound.body = std::move(read.as_received).value_or(std::string());
  failures.begin(upstream_label);
  auto sent = co_await state->client->post(std::move(outbound));
  if (!sent) {
    if (client_gone(co_await handler_cancellation)) co_return error_response(api, client_gone_error());
    failure = failure_without_answer(sent.error());
    failures.failed(*failure);
    log::server().error("{} call failed (model={}): {}", route.name,
                        escape_controls(utf8_lossy(read.chat.model)), error_chain(sent.error()));
    co_return error_response(api, Error::upstream(fmt::format("Failed to call upstream: {}", sent.error().message)));
  }
  const unsigned status = sent->status();
  failures.answered(status);
  auto body = co_await sent->read_all();
  if (!body) {
    if (client_gone(co_await handler_cancellation)) co_return error_response(api, client_gone_error());
    failure = failure_reading_body(body.error());
    failures.failed(*failure);
    co_return error_response(
        api, Error::upstream(fmt::format("Failed to read upstream response: {}", body.error().message)));
  }
  transport::Response forwarded = transport::json_response(status, std::move(*body));
  append_rate_limit_headers(sent->head().headers, forwarded.headers);
  if (api.answer_headers) api.answer_headers(sent->head().headers, forwarded.headers);
  co_return forwarded;
}

}  // namespace

asio::awaitable<transport::Response> planned_route(const AppStatePtr& state, const ApiSpec& api, transport::Request request) {
  // The request is in whole: what the proxy adds is measured from here.
  ChatTrace trace(*state);
  if (auto refused = refused_before_read(api, request)) co_return trace.finish(std::move(*refused));
  auto read = api.read(std::move(request.body));
  if (!read) co_return trace.finish(refusal(api, read.error()));
  ClientIdentity identity = derive_client_identity(request.headers, state->config, api.key_header);
  FrontDoor door = front_door(api, request, std::move(read->as_received));
  auto result = co_await run_front_door(state, request.headers, std::move(read->chat),
                                        std::move(identity), std::move(door), trace);
  co_return trace.finish(result ? std::move(*result) : error_response(api, result.error()));
}

asio::awaitable<transport::Response> side_route(const AppStatePtr& state, const ApiSpec& api, const SideRoute& route,
                                                transport::Request request) {
  // With server.explain_route, who answered: nobody (refused), an upstream, or the proxy.
  auto explained = [explain = state->config.server.explain_route](transport::Response r, std::string why) {
    if (explain) add_route_header(r, std::move(why));
    return r;
  };
  auto refused = [&](transport::Response r) {
    const unsigned status = r.status;
    return explained(std::move(r), explain_refusal(status));
  };
  if (auto r = refused_before_read(api, request)) co_return refused(std::move(*r));
  auto read = route.read(std::move(request.body));
  if (!read) co_return refused(refusal(api, read.error()));
  const ClientIdentity identity = derive_client_identity(request.headers, state->config, api.key_header);
  if (!is_authorized(state->config, identity)) {
    co_return refused(error_response(api, Error::unauthorized("Invalid or missing API key")));
  }
  const UpstreamConfig* entry = state->config.find_upstream(read->request.chat.model, identity.client_token);
  const UpstreamSelection upstream = state->config.selection_for(entry);
  if (&api_of(upstream.api) != &api) {
    co_return explained(transport::json_response(200, read->local_answer()), explain_endpoint(route.name));
  }
  if (origin_to_refuse(state->config, request.headers, identity, read->request.chat, false, false)) {
    co_return refused(error_response(api, foreign_page_error()));
  }
  // Not a chat request (no request, in-flight or latency series): only its upstream's failures
  // count, as a chat request's exchanges do.
  const std::string_view name = entry ? std::string_view(entry->name) : std::string_view();
  ExchangeFailures failures;
  std::optional<FailureKind> failure;
  read->local_answer = nullptr;  // and the parse it holds with it, before the wait
  auto forwarded = co_await forward_side(state, api, route, upstream, state->stats->labels().upstream(name), identity,
                                         request, std::move(read->request), failures, failure);
  if (!failures.empty()) state->stats->write([&](Stats& s) { failures.record(s); });
  co_return explained(std::move(forwarded), explain_endpoint(route.name, name, failure));
}

void route_apis(transport::Router& router, AppStatePtr state) {
  for (const ApiSpec* api : api_table()) {
    router.route(std::string(api->path), [state, api](transport::Request request) {
      return planned_route(state, *api, std::move(request));
    });
    for (const SideRoute& side : api->side_routes) {
      router.route(std::string(side.path), [state, api, &side](transport::Request request) {
        return side_route(state, *api, side, std::move(request));
      });
    }
  }
}

}  // namespace kestorin
