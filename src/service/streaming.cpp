/*
 * Answers a streaming chat request by posting it to the local LLM or to the remote upstream and
 * relaying the reply as an event stream. A fast-routed local attempt that gets no response, or
 * that overflows the model's context, is followed by one post to the remote. The facts both
 * attempts share sit in a StreamContext, which is filled before routing and which the fallbacks
 * only read. After a failed post or a whole-body read, handler_cancellation is checked first, so
 * that a client's departure is not logged or answered as an upstream failure.
 */
#include "service/streaming.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "backend/client.h"
#include "wire/status_line.h"
#include "log/logger.h"
#include "service/client_gone.h"
#include "policy/client_identity.h"
#include "service/probe.h"
#include "policy/routing.h"
#include "service/sse_tap.h"
#include "policy/stream_plan.h"
#include "policy/upstream_request.h"
#include "policy/intent.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using StreamResult = Result<transport::Response, Error>;

// For a body already drained by read_body_or_empty. Its bytes go out unchanged, labelled as JSON
// whatever content type the backend gave.
transport::Response pass_through(unsigned status, std::string body) {
  transport::Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// A body that cannot be read counts as empty: the status alone still says enough.
asio::awaitable<std::string> read_body_or_empty(http::Response& response) {
  auto body = co_await response.read_all();
  co_return body ? std::move(*body) : std::string();
}

// What every step after the routing decision needs to know about the request.
struct StreamContext {
  AppStatePtr state;
  // The name from modified_model_name. It stays the same when request.model is switched to the
  // local model, so upstream choice, remote statistics and logs keep using it.
  std::string requested_model;
  std::optional<std::string> client_auth;
  std::optional<std::string> client_token;
  std::optional<std::string> profile;
  Clock::time_point started;
};

// The client's answer: the upstream's status and body, relayed through the tap.
transport::Response relay_event_stream(const StreamContext& ctx, http::Response response,
                                    std::string tap_model, bool is_local) {
  transport::Response r;
  r.status = response.status();
  r.headers = event_stream_headers(response.head().headers);
  r.stream = std::make_unique<SseTapStream>(response.into_stream(), ctx.state->stats,
                                            std::move(tap_model), is_local, ctx.profile);
  return r;
}

// Filed under the requested model and called for remote answers only; a local reply's headers are
// not recorded.
void record_rate_limits(const StreamContext& ctx, const http::Response& response) {
  ctx.state->stats->write([&](Stats& s) {
    s.record_rate_limits(ctx.requested_model, response.head().headers);
  });
}

struct RemoteTarget {
  http::OutboundRequest request;
  AuthSource auth_source = AuthSource::None;
};

// Resolves the upstream from the client's model and token, the same inputs a request routed
// straight to the remote uses, so a fallback reaches the target it would have had without the
// local attempt.
RemoteTarget remote_target(const StreamContext& ctx, std::string body) {
  const UpstreamSelection selection =
      ctx.state->config.resolve_upstream(ctx.requested_model, ctx.client_token);
  RemoteTarget t;
  t.request.url = chat_completions_url(selection.url);
  t.request.headers = upstream_headers(selection, ctx.client_auth);
  t.request.body = std::move(body);
  t.auth_source = auth_source_of(selection, ctx.client_auth);
  return t;
}

// The local LLM was not reachable: the remote answer is relayed whatever its status.
asio::awaitable<StreamResult> connect_fallback(const StreamContext& ctx, std::string body) {
  RemoteTarget target = remote_target(ctx, std::move(body));
  auto sent = co_await ctx.state->client->post(std::move(target.request));
  if (!sent) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    log::server().error("Fallback to remote stream failed: {}", error_chain(sent.error()));
    co_return Unexpected(
        Error::upstream(fmt::format("Fallback to remote stream failed: {}", sent.error().display())));
  }
  // Done for any status: a 429 here has its limits recorded and its body streamed, while
  // overflow_fallback does both only for 200 to 299.
  record_rate_limits(ctx, *sent);
  co_return relay_event_stream(ctx, std::move(*sent), ctx.requested_model, false);
}

// The local LLM said the prompt does not fit: the remote answer is streamed on success,
// passed through whole otherwise.
asio::awaitable<StreamResult> overflow_fallback(const StreamContext& ctx, std::string body) {
  RemoteTarget target = remote_target(ctx, std::move(body));
  // Logged before the post, because target.request is moved into it.
  log::server().error("Fallback request: url={} model={} auth_source={}", target.request.url,
                      ctx.requested_model, auth_source_name(target.auth_source));
  auto sent = co_await ctx.state->client->post(std::move(target.request));
  if (!sent) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    log::server().error("Fallback to remote failed: {}", error_chain(sent.error()));
    co_return Unexpected(
        Error::upstream(fmt::format("Fallback to remote failed: {}", sent.error().display())));
  }
  http::Response& response = *sent;
  const unsigned status = response.status();
  if (status >= 200 && status <= 299) {
    log::server().error("Fallback to remote succeeded: status={}", http::status_line(status));
    record_rate_limits(ctx, response);
    co_return relay_event_stream(ctx, std::move(response), ctx.requested_model, false);
  }
  std::string error_body = co_await read_body_or_empty(response);
  // read_body_or_empty turns a cancelled read into an empty body, so the client's departure has to
  // be asked for separately before the result is logged or returned.
  if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
  log::server().error("Fallback to remote failed: status={} body={}", http::status_line(status),
                      escape_controls(utf8_lossy(error_body)));
  // The client gets the raw bytes; the lossy, escaped form above is for the log alone.
  co_return pass_through(status, std::move(error_body));
}

}  // namespace

// The steps depend on their order: ctx takes the client's model before routing may replace it, the
// request is counted before the first post, and the body is serialised once its messages are
// final. No response means a fallback or an error, and a local 400 is read whole to look for an
// overflow. Other responses are streamed whatever their status.
asio::awaitable<StreamResult> stream_chat_completions(AppStatePtr state,
                                                      ChatCompletionRequest request,
                                                      std::optional<std::string> client_auth) {
  const Config& config = state->config;
  StreamContext ctx;
  ctx.state = state;
  ctx.requested_model = modified_model_name(request.model);
  // The token comes from client_auth and the profile from the token, so the move of client_auth
  // into ctx has to come last.
  ctx.client_token = client_token_from(client_auth);
  ctx.profile = profile_for_token(config, ctx.client_token);
  ctx.client_auth = std::move(client_auth);

  RouteDecision route = decide_route(config, request);
  const auto intent = intent_name(route.classification.intent);
  const float confidence = route.classification.confidence;
  const std::size_t received_count = request.messages.size();
  bool local = false;
  bool explicit_local = false;
  // The received messages, kept aside only while the request carries the kept ones.
  std::vector<ChatMessage> received;
  switch (route.kind) {
    case RouteDecision::Kind::ExplicitLocal:
      // An explicit local request keeps its full message list, and explicit_local later bars both
      // ways back to the remote.
      local = explicit_local = true;
      break;
    case RouteDecision::Kind::FastLocal:
      log::server().info("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent,
                         confidence, route.kept.size(), received_count);
      // The full list moves aside as the kept one takes its place. With 40 messages received and 6
      // kept, the local LLM is sent 6 and a fallback sends all 40.
      received = std::exchange(request.messages, std::move(route.kept));
      request.model = config.llm.model;
      local = true;
      break;
    case RouteDecision::Kind::FastNothingFits:
      log::server().info(
          "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling "
          "back to remote",
          intent, confidence, received_count);
      // local stays false, so the remote gets the untrimmed messages.
      break;
    case RouteDecision::Kind::Remote:
      break;
  }

  // Counted once, before any traffic; a later fallback is not a second request.
  state->stats->write([&](Stats& s) {
    if (local) {
      // A fast-routed request that later falls back stays counted here, under the local model.
      s.record_llm_stream(config.llm.model, ctx.profile);
    } else {
      s.record_stream(ctx.requested_model, ctx.profile);
    }
  });
  // Elapsed times in the failure logs run from here and leave routing out.
  ctx.started = Clock::now();

  // Changes the request itself, so the body that fallback_body serialises later carries it too.
  ensure_stream_usage(request);
  const std::size_t body_bytes = text_body_bytes(request.messages);

  http::OutboundRequest first;
  std::string remote_base;
  if (local) {
    first.url = config.llm.endpoint;
    first.headers = local_llm_headers();
    // The fast path keeps the client's own messages aside for a fallback; those stay as sent.
    developer_as_system(request.messages);
  } else {
    const UpstreamSelection selection =
        config.resolve_upstream(ctx.requested_model, ctx.client_token);
    // Copied for the probe after a failed post: by then selection is out of scope and first has
    // been moved away.
    remote_base = selection.url;
    first.url = chat_completions_url(selection.url);
    first.headers = upstream_headers(selection, ctx.client_auth);
  }
  first.body = to_json(request);

  // A fallback sends the first attempt's body back with the client's model and messages.
  auto fallback_body = [&]() {
    if (route.kind == RouteDecision::Kind::FastLocal) {
      // Good for one call only, since received is moved out. Each path that calls fallback_body
      // returns straight after.
      request.messages = std::move(received);
      request.model = ctx.requested_model;
    }
    return to_json(request);
  };

  auto sent = co_await state->client->post(std::move(first));
  if (!sent) {
    // A call abandoned because the client left is no upstream failure: no log, no probe.
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    const http::HttpError& e = sent.error();
    const float elapsed = seconds_since(ctx.started);
    if (explicit_local) {
      log::server().error(
          "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — "
          "explicit local request, not falling back",
          ctx.requested_model, elapsed, e.connect, e.timeout, error_chain(e));
      co_return Unexpected(Error::upstream(fmt::format("Local LLM unavailable: {}", e.display())));
    }
    // With explicit requests gone, local means FastLocal here, so fallback_body restores the
    // client's messages and model.
    if (local) {
      log::server().error(
          "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — "
          "falling back to remote",
          ctx.requested_model, elapsed, e.connect, e.timeout, error_chain(e));
      co_return co_await connect_fallback(ctx, fallback_body());
    }
    log::server().error(
        "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} "
        "body={} decode={}): {} | debug: {}",
        ctx.requested_model, elapsed, body_bytes, e.connect, e.timeout, e.body, e.decode,
        error_chain(e), e.debug);
    // Only a request that went to the remote first gets this far, so remote_base is set. The probe
    // is not awaited.
    probe_upstream(state->executor, probe_address(remote_base));
    co_return Unexpected(Error::upstream(fmt::format("Failed to call upstream: {}", e.display())));
  }

  http::Response& response = *sent;
  const unsigned status = response.status();

  // Only a 400 is searched for an overflow; a local 500, for example, is logged below and streamed
  // on. The search needs the whole body, so this response can no longer be streamed and is
  // answered whole or replaced by the remote's.
  if (local && status == 400) {
    std::string body = co_await read_body_or_empty(response);
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    // A separate copy for matching and logging; body keeps the original bytes for pass_through.
    const std::string text = utf8_lossy(body);
    // The body is the backend's text: escaped so it cannot break or forge log lines.
    log::server().error("Local LLM 400 (model={}): {}", ctx.requested_model, escape_controls(text));
    if (!is_context_overflow(text)) co_return pass_through(400, std::move(body));
    if (explicit_local) {
      log::server().error(
          "Context overflow on explicit local request (model={}) — not falling back",
          ctx.requested_model);
      co_return pass_through(400, std::move(body));
    }
    log::server().error("Context overflow — falling back to remote for model={}",
                        ctx.requested_model);
    co_return co_await overflow_fallback(ctx, fallback_body());
  }

  if (!local) record_rate_limits(ctx, response);
  // This only logs. A 404 is still relayed with its own status and body.
  if (status < 200 || status > 299) {
    log::server().error("Stream upstream returned non-2xx: {} (model={} local={})",
                        http::status_line(status), ctx.requested_model, local);
  }
  // The tap gets the same model name the stream was counted under above.
  std::string tap_model = local ? config.llm.model : ctx.requested_model;
  co_return relay_event_stream(ctx, std::move(response), std::move(tap_model), local);
}

}  // namespace kestorin
