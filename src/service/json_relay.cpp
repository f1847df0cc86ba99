/*
 * Carries a non-streamed chat request to a backend, reads the answer whole and turns it into a
 * JSON response. Both coroutines pass the same stages: open the exchange on the trace, await the
 * post, note the status, await the body, write usage to the shared stats, build the response. A
 * failure at either await first asks whether the client has left, and only otherwise counts
 * against the backend. The remote side reports failure as an Error; the local side puts an outcome
 * in its answer, which leaves the choice of what follows to its caller.
 */
#include "service/json_relay.h"

#include <chrono>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "apis/table.h"
#include "common/elapsed.h"
#include "common/unix_time.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "policy/completion_usage.h"
#include "policy/rate_limit_headers.h"
#include "policy/stats.h"
#include "service/client_gone.h"
#include "service/outbound_chat.h"
#include "transport/intake.h"
#include "wire/status_line.h"

namespace kestorin {

namespace {

using Clock = std::chrono::steady_clock;
using ForwardResult = Result<transport::Response, Error>;

// Starts from a fresh response, so of the upstream's headers it holds just what is copied here:
// the rate-limit ones on both paths, the request id on the remote path alone.
transport::Response relay(unsigned status, const http::HeaderList& upstream_headers,
                          RemoteJsonPath path, std::string body) {
  transport::Response response = transport::json_response(status, std::move(body));
  append_rate_limit_headers(upstream_headers, response.headers);
  if (path == RemoteJsonPath::Remote) {
    // The upstream's id goes out under a name of the proxy's own; without that header nothing is
    // added.
    if (const std::string* id = http::find_header(upstream_headers, "x-request-id")) {
      response.headers.emplace_back("x-kestorin-request-id", *id);
    }
  }
  return response;
}

// Reads usage from the body in the format of the plan's API, so it has to run while the body is
// still in place. Parsing, label lookup and clock come before the stats write, which leaves the
// callback nothing but recording.
void record_usage(const AppState& state, const RoutePlan& plan, const ClientIdentity& identity,
                  RemoteJsonPath path, ChatRoute route, const std::string& body, const http::HeaderList& headers) {
  const std::optional<CompletionUsage> usage = api_of(plan.upstream.api).answer_usage(body);
  const std::string_view upstream = state.stats->labels().upstream(plan.upstream_name);
  const double now = unix_time_now();
  // One write for the answer's usage and its rate-limit figures.
  state.stats->write([&](Stats& s) {
    if (path == RemoteJsonPath::Remote) {
      // A remote answer without usage counts no tokens, not even zero.
      if (usage) {
        s.record_remote(plan.model, identity.profile_name, usage->prompt_tokens, usage->completion_tokens, route);
      }
    } else {
      // Unlike a remote answer, a bypass answer without usage is still recorded, with the figures
      // of an empty CompletionUsage.
      const CompletionUsage u = usage.value_or(CompletionUsage{});
      s.record_bypass(plan.model, identity.profile_name, u.prompt_tokens, u.completion_tokens);
    }
    // Outside the branches on purpose of both paths: the figures are recorded with or without
    // usage.
    s.record_answer_rate_limits(plan.model, upstream, headers, now);
  });
}

}  // namespace

// The request, identity and plan are held by value and so outlive each suspension; state and trace
// are references that the caller must keep alive until the coroutine ends. Any status is an
// answer: a 429 with a readable body is recorded and relayed, while a failed post or a broken read
// gives an Error.
boost::asio::awaitable<ForwardResult> relay_remote_json(const AppStatePtr& state, ChatCompletionRequest request,
                                                        ClientIdentity identity, RoutePlan plan,
                                                        RemoteJsonPath path, ChatTrace& trace, FrontDoor door) {
  const bool remote = path == RemoteJsonPath::Remote;
  const std::string& model = plan.model;
  // Used only in the remote path's failure message, so the bypass path skips the count.
  const std::size_t body_bytes = remote ? text_body_bytes(request.messages) : 0;
  http::OutboundRequest outbound = remote_request(plan.upstream, identity, request, door);
  const Clock::time_point start = trace.exchange(ChatTrace::Target::Remote);
  auto sent = co_await state->client->post(std::move(outbound));
  if (!sent) {
    // Comes before trace.failed and the log, so that a client's departure is not booked as an
    // upstream failure.
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    const http::HttpError& err = sent.error();
    trace.failed(failure_without_answer(err));
    if (remote) {
      log::server().error(
          "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
          "timeout={}): {}",
          model, seconds_since(start), body_bytes, err.connect, err.timeout, error_chain(err));
    } else {
      log::server().error("Passthrough call failed (model={} connect={} timeout={}): {}", model, err.connect,
                          err.timeout, error_chain(err));
    }
    // The client gets the top message alone; the whole error chain stays in the log.
    co_return Unexpected(Error::upstream(fmt::format("Failed to call upstream: {}", err.message)));
  }
  http::BackendResponse upstream = std::move(sent).value();
  // Taken before the body is read, so a read that breaks halfway can still be logged with its
  // status.
  const unsigned status = upstream.status();
  trace.answered(status);
  auto body = co_await upstream.read_all();
  if (!body) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    trace.failed(failure_reading_body(body.error()));
    log::server().error("Non-stream read failed (model={} status={}): {}", model, http::status_line(status),
                        error_chain(body.error()));
    co_return Unexpected(Error::upstream(fmt::format("Failed to read upstream response: {}", body.error().message)));
  }
  const http::HeaderList& headers = upstream.head().headers;
  // Must stay ahead of the relay() call below, which moves the body away. The headers are a
  // reference into upstream, which therefore has to live until the response is built.
  record_usage(*state, plan, identity, path, trace.route(), *body, headers);
  if (remote) {
    log::info_compiled(log::server(), FMT_COMPILE("Non-stream complete (model={} elapsed={:.1f}s status={})"), model,
                       seconds_since(start), http::status_line(status));
  }
  transport::Response response = client_answer(door, api_of(plan.upstream.api),
                                               relay(status, headers, path, std::move(*body)), door_headers(door, headers));
  co_return response;
}

// Gives back an answer in every case; the outcome tells which fields are filled. ClientGone comes
// with neither error nor response, and with no failure on the trace or in the log.
boost::asio::awaitable<LocalJsonAnswer> ask_local_json(const AppStatePtr& state, http::OutboundRequest outbound,
                                                       ChatTrace& trace) {
  const std::string& model = state->config.llm.model;
  LocalJsonAnswer answer;
  const Clock::time_point start = trace.exchange(ChatTrace::Target::Local);
  auto sent = co_await state->client->post(std::move(outbound));
  if (!sent) {
    answer.outcome = client_gone(co_await handler_cancellation) ? LocalOutcome::ClientGone : LocalOutcome::NoAnswer;
    if (answer.outcome == LocalOutcome::ClientGone) co_return answer;
    answer.error = std::move(sent).error();
    trace.failed(failure_without_answer(answer.error));
    log::server().error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                        seconds_since(start), answer.error.connect, answer.error.timeout, error_chain(answer.error));
    co_return answer;
  }
  http::BackendResponse local = std::move(sent).value();
  const unsigned status = local.status();
  trace.answered(status);
  auto body = co_await local.read_all();
  if (!body) {
    // A status had already arrived, hence AnswerLost here where the failed post above gives
    // NoAnswer.
    answer.outcome = client_gone(co_await handler_cancellation) ? LocalOutcome::ClientGone : LocalOutcome::AnswerLost;
    if (answer.outcome == LocalOutcome::ClientGone) co_return answer;
    answer.error = std::move(body).error();
    trace.failed(failure_reading_body(answer.error));
    log::server().error("Local LLM read failed (model={} elapsed={:.1f}s): {}", model, seconds_since(start),
                        error_chain(answer.error));
    co_return answer;
  }
  // The status plays no part: usage is recorded whenever the body holds it, and a body without it
  // leaves the stats alone.
  if (const auto usage = usage_from_body(*body)) {
    state->stats->write(
        [&](Stats& s) { s.record_llm(model, std::nullopt, usage->prompt_tokens, usage->completion_tokens); });
  }
  log::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
  // Only a 400 is classified by its text as well; a 500, say, is passed with an empty string and
  // spared the copy. This has to precede the next statement, which moves the body into the
  // response.
  answer.outcome = classify_local_answer(status, status == 400 ? utf8_lossy(*body) : std::string());
  // None of the local server's headers is passed on.
  answer.response = transport::json_response(status, std::move(*body));
  co_return answer;
}

}  // namespace kestorin
