#include "service/chat_service.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "apis/table.h"
#include "backend/client.h"
#include "common/elapsed.h"
#include "common/log_text.h"
#include "common/unix_time.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "policy/fallback.h"
#include "policy/stream_plan.h"
#include "service/client_gone.h"
#include "service/json_relay.h"
#include "service/outbound_chat.h"
#include "service/probe.h"
#include "service/stream_relay.h"
#include "wire/status_line.h"

namespace kestorin {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ChatResult = Result<transport::Response, Error>;
using Path = RoutePlan::Path;

// The fast route's line; the two modes word it apart.
void log_route(const RoutePlan& plan) {
  if (!plan.classification) return;
  const auto intent = intent_name(plan.classification->intent);
  const float conf = plan.classification->confidence;
  const std::size_t received = plan.received_messages;
  if (plan.path == Path::FastLocal) {
    const std::size_t kept = plan.local_messages.size();
    if (plan.stream) {
      log::server().info("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent, conf, kept,
                         received);
    } else {
      log::server().info("Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}", intent,
                         conf, kept, received);
    }
  } else if (plan.nothing_fits) {
    if (plan.stream) {
      log::server().info(
          "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
          intent, conf, received);
    } else {
      log::server().info(
          "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
          intent, conf, received);
    }
  }
}

Error local_failure(const FallbackRule& rule, const http::HttpError& error) {
  return Error::upstream(fmt::format(fmt::runtime(rule.local_error), error.display()));
}

// ---- Not streamed ----

asio::awaitable<ChatResult> run_local_json(const AppStatePtr& state, ChatCompletionRequest request,
                                           ClientIdentity identity, RoutePlan plan, ChatTrace& trace,
                                           FrontDoor door) {
  http::OutboundRequest outbound = local_chat_request(state->config, request, plan);
  LocalJsonAnswer answer = co_await ask_local_json(state, std::move(outbound), trace);
  const FallbackRule& rule = fallback_rule(ChatMode::NonStream, plan.attempt(), answer.outcome);
  switch (rule.action) {
    case FallbackAction::Relay:
      co_return client_answer(door, canonical_api(), std::move(answer.response), {});
    case FallbackAction::Drop:
      co_return Unexpected(client_gone_error());
    case FallbackAction::Fail:
      co_return Unexpected(local_failure(rule, answer.error));
    case FallbackAction::FallBack:
    case FallbackAction::FallBackErrorsWhole:  // a non-streamed answer is whole either way
      break;
  }
  log::server().warn("Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                     local_failure(rule, answer.error).display());
  trace.fell_back(FallbackReason::LocalFailed);
  co_return co_await relay_remote_json(state, std::move(request), std::move(identity),
                                       std::move(plan), RemoteJsonPath::Remote, trace, std::move(door));
}

// ---- Streamed ----

// What every step of a streamed request needs. `request` is the client's own, with the
// usage request added: the remote body of a first attempt and of a fallback alike.
struct StreamRun {
  AppStatePtr state;
  ChatCompletionRequest request;
  ClientIdentity identity;
  RoutePlan plan;
  Clock::time_point started;
  ChatTrace* trace;
  FrontDoor door;
};

void record_rate_limits(const StreamRun& run, const http::BackendResponse& response) {
  const double now = unix_time_now();
  const std::string_view upstream = run.state->stats->labels().upstream(run.plan.upstream_name);
  run.state->stats->write([&](Stats& s) {
    s.record_answer_rate_limits(run.plan.model, upstream, response.head().headers, now);
  });
}

// A remote answer's usage counts for the route the trace says answers: first, or after a
// fallback.
transport::Response relay_stream(const StreamRun& run, http::BackendResponse response, bool is_local) {
  std::string tap_model = is_local ? run.state->config.llm.model : run.plan.model;
  const ApiSpec& from = is_local ? canonical_api() : api_of(run.plan.upstream.api);
  const ChatRoute route = is_local ? ChatRoute::Local : run.trace->route();
  http::HeaderList extra = is_local ? http::HeaderList{} : door_headers(run.door, response.head().headers);
  const std::string_view upstream = run.trace->target_label(is_local ? ChatTrace::Target::Local
                                                                     : ChatTrace::Target::Remote);
  transport::Response relayed = relay_event_stream(std::move(response), run.state->stats, tap_model, route,
                                                   upstream, run.identity.profile_name, from.stream_usage);
  const bool include_usage = run.request.stream_options && run.request.stream_options->include_usage;
  return client_stream(run.door, from, std::move(relayed), std::move(extra), std::move(tap_model), include_usage);
}

// An answer read whole on a streamed request: the local LLM's, or the remote upstream's
// with the headers of `remote`.
transport::Response pass_through_to_client(const StreamRun& run, unsigned status, std::string body,
                                           const http::BackendResponse* remote) {
  return client_answer(run.door, remote ? api_of(run.plan.upstream.api) : canonical_api(),
                       pass_through(status, std::move(body)),
                       remote ? door_headers(run.door, remote->head().headers) : http::HeaderList{});
}

http::OutboundRequest remote_stream_request(const StreamRun& run) {
  return remote_request(run.plan.upstream, run.identity, run.request, run.door);
}

// Sends one exchange of the run, told to the trace: the request as built, then how it went.
asio::awaitable<Result<http::BackendResponse, http::HttpError>> send(const StreamRun& run, ChatTrace::Target target,
                                                                    http::OutboundRequest outbound) {
  run.trace->exchange(target);
  auto sent = co_await run.state->client->post(std::move(outbound));
  if (sent) {
    run.trace->answered(sent->status());
  } else if (!client_gone(co_await handler_cancellation)) {
    run.trace->failed(failure_without_answer(sent.error()));
  }
  co_return sent;
}

// A first attempt's answer, any status, goes to the client as an event stream.
transport::Response relay_first_answer(const StreamRun& run, http::BackendResponse response) {
  const unsigned status = response.status();
  if (status < 200 || status > 299) {
    log::server().error("Stream upstream returned non-2xx: {} (model={} local={})", http::status_line(status),
                        run.plan.model, run.plan.local());
  }
  return relay_stream(run, std::move(response), run.plan.local());
}

asio::awaitable<ChatResult> stream_remote_first(StreamRun run) {
  const UpstreamSelection& upstream = run.plan.upstream;
  auto sent = co_await send(run, ChatTrace::Target::Remote, remote_stream_request(run));
  if (!sent) {
    // A call abandoned because the client left is no upstream failure: no log, no probe.
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    const http::HttpError& e = sent.error();
    log::server().error(
        "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} "
        "body={} decode={}): {} | debug: {}",
        run.plan.model, seconds_since(run.started), text_body_bytes(run.request.messages), e.connect, e.timeout,
        e.body, e.decode, error_chain(e), e.debug);
    probe_upstream(run.state->executor, probe_address(upstream.url));
    co_return Unexpected(Error::upstream(fmt::format("Failed to call upstream: {}", e.display())));
  }
  record_rate_limits(run, *sent);
  co_return relay_first_answer(run, std::move(*sent));
}

// The local attempt as far as the fallback table needs it. A 400's body is read here: it
// decides whether the context overflowed, and is then passed on whole.
struct LocalStreamAnswer {
  LocalOutcome outcome = LocalOutcome::NoAnswer;
  http::HttpError error;                 // NoAnswer
  std::optional<http::BackendResponse> answer;  // any answer; kept until the request is done
  std::optional<std::string> body;       // a 400's body
};

asio::awaitable<LocalStreamAnswer> ask_local_stream(StreamRun& run) {
  LocalStreamAnswer local;
  auto sent =
      co_await send(run, ChatTrace::Target::Local, local_chat_request(run.state->config, run.request, run.plan));
  if (!sent) {
    local.outcome = client_gone(co_await handler_cancellation) ? LocalOutcome::ClientGone : LocalOutcome::NoAnswer;
    local.error = std::move(sent).error();
    co_return local;
  }
  local.answer.emplace(std::move(sent).value());
  const unsigned status = local.answer->status();
  if (status != 400) {
    local.outcome = classify_local_answer(status, {});
    co_return local;
  }
  local.body = co_await read_body_or_empty(*local.answer);
  if (client_gone(co_await handler_cancellation)) {
    local.outcome = LocalOutcome::ClientGone;
    co_return local;
  }
  const std::string text = utf8_lossy(*local.body);
  // The body is the backend's text: escaped so it cannot break or forge log lines.
  log::server().error("Local LLM 400 (model={}): {}", run.plan.model, escape_controls(text));
  local.outcome = classify_local_answer(status, text);
  co_return local;
}

// The local LLM was not reachable: the remote answer is relayed whatever its status.
asio::awaitable<ChatResult> connect_fallback(const StreamRun& run) {
  run.trace->fell_back(FallbackReason::LocalFailed);
  auto sent = co_await send(run, ChatTrace::Target::Remote, remote_stream_request(run));
  if (!sent) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    log::server().error("Fallback to remote stream failed: {}", error_chain(sent.error()));
    co_return Unexpected(Error::upstream(fmt::format("Fallback to remote stream failed: {}", sent.error().display())));
  }
  record_rate_limits(run, *sent);
  co_return relay_stream(run, std::move(*sent), false);
}

// The local LLM said the prompt does not fit: the remote answer is streamed on success,
// passed through whole otherwise.
asio::awaitable<ChatResult> overflow_fallback(const StreamRun& run) {
  run.trace->fell_back(FallbackReason::LocalOverflow);
  const UpstreamSelection& upstream = run.plan.upstream;
  http::OutboundRequest outbound = remote_stream_request(run);
  log::server().error("Fallback request: url={} model={} auth_source={}", outbound.url, run.plan.model,
                      auth_source_name(auth_source_of(upstream, run.identity.client_auth)));
  auto sent = co_await send(run, ChatTrace::Target::Remote, std::move(outbound));
  if (!sent) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    log::server().error("Fallback to remote failed: {}", error_chain(sent.error()));
    co_return Unexpected(Error::upstream(fmt::format("Fallback to remote failed: {}", sent.error().display())));
  }
  http::BackendResponse& response = *sent;
  const unsigned status = response.status();
  if (status >= 200 && status <= 299) {
    log::server().error("Fallback to remote succeeded: status={}", http::status_line(status));
    record_rate_limits(run, response);
    co_return relay_stream(run, std::move(response), false);
  }
  std::string error_body = co_await read_body_or_empty(response);
  if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
  log::server().error("Fallback to remote failed: status={} body={}", http::status_line(status),
                      escape_controls(utf8_lossy(error_body)));
  co_return pass_through_to_client(run, status, std::move(error_body), &response);
}

// The lines that say what became of a local attempt that did not simply answer.
void log_local_decision(const StreamRun& run, const LocalStreamAnswer& local, FallbackAction action) {
  const bool falls_back = action == FallbackAction::FallBack || action == FallbackAction::FallBackErrorsWhole;
  if (local.outcome == LocalOutcome::NoAnswer || local.outcome == LocalOutcome::AnswerLost) {
    const http::HttpError& e = local.error;
    log::server().error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — {}",
                        run.plan.model, seconds_since(run.started), e.connect, e.timeout, error_chain(e),
                        falls_back ? "falling back to remote" : "explicit local request, not falling back");
  } else if (local.outcome == LocalOutcome::ContextOverflow) {
    if (falls_back) {
      log::server().error("Context overflow — falling back to remote for model={}", run.plan.model);
    } else {
      log::server().error("Context overflow on explicit local request (model={}) — not falling back",
                          run.plan.model);
    }
  }
}

asio::awaitable<ChatResult> stream_local_first(StreamRun run) {
  LocalStreamAnswer local = co_await ask_local_stream(run);
  const FallbackRule& rule = fallback_rule(ChatMode::Stream, run.plan.attempt(), local.outcome);
  log_local_decision(run, local, rule.action);
  switch (rule.action) {
    case FallbackAction::Drop:
      co_return Unexpected(client_gone_error());
    case FallbackAction::Fail:
      co_return Unexpected(local_failure(rule, local.error));
    case FallbackAction::Relay:
      if (local.body) co_return pass_through_to_client(run, local.answer->status(), std::move(*local.body), nullptr);
      co_return relay_first_answer(run, std::move(*local.answer));
    case FallbackAction::FallBackErrorsWhole:
      co_return co_await overflow_fallback(run);
    case FallbackAction::FallBack:
      break;
  }
  co_return co_await connect_fallback(run);
}

// Counted once, before any traffic; a later fallback is not a second request.
asio::awaitable<ChatResult> run_stream(AppStatePtr state, ChatCompletionRequest request, ClientIdentity identity,
                                       RoutePlan plan, ChatTrace& trace, FrontDoor door) {
  state->stats->write([&](Stats& s) {
    if (plan.local()) {
      s.record_llm_stream(state->config.llm.model, identity.profile_name);
    } else {
      s.record_stream(plan.model, identity.profile_name);
    }
  });
  StreamRun run{std::move(state), std::move(request), std::move(identity), std::move(plan), Clock::now(),
                &trace, std::move(door)};
  ensure_stream_usage(run.request);
  if (run.plan.local()) return stream_local_first(std::move(run));
  return stream_remote_first(std::move(run));
}

}  // namespace

asio::awaitable<ChatResult> run_chat(const AppStatePtr& state, ChatCompletionRequest request, ClientIdentity identity,
                                     RoutePlan plan, ChatTrace& trace, FrontDoor door) {
  log_route(plan);
  if (plan.stream) {
    return run_stream(state, std::move(request), std::move(identity), std::move(plan), trace,
                      std::move(door));
  }
  switch (plan.path) {
    case Path::ExplicitLocal:
    case Path::FastLocal:
      return run_local_json(state, std::move(request), std::move(identity), std::move(plan), trace,
                            std::move(door));
    case Path::Bypass:
      return relay_remote_json(state, std::move(request), std::move(identity), std::move(plan),
                               RemoteJsonPath::Bypass, trace, std::move(door));
    case Path::Remote:
      break;
  }
  return relay_remote_json(state, std::move(request), std::move(identity), std::move(plan),
                           RemoteJsonPath::Remote, trace, std::move(door));
}

}  // namespace kestorin
