/*
 * Forwards one chat request to the remote upstream and hands back its whole answer. The four
 * public functions are thin entries that settle the client's identity and pick a path; forward()
 * then chooses the upstream, posts the request, reads the body to its end, records statistics and
 * lets relay() build the client's response. An upstream error status still comes back as a
 * response, while a failed call or a broken read becomes an Error. Shared counters are touched
 * through state->stats->write().
 */
#include "service/forwarding.h"

#include <chrono>
#include <cstddef>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "backend/client.h"
#include "wire/status_line.h"
#include "log/logger.h"
#include "service/client_gone.h"
#include "policy/completion_usage.h"
#include "policy/rate_limit_headers.h"
#include "policy/routing.h"
#include "policy/stats.h"
#include "policy/upstream_request.h"

namespace kestorin {

namespace {

using Clock = std::chrono::steady_clock;
using ForwardResult = Result<transport::Response, Error>;

enum class Path { Remote, Bypass };

// Starts from an empty header list, so of the upstream's headers the client gets just what is
// added here: the rate-limit headers and, on the remote path, the request id under its own name.
// Status and body pass through unchanged, a 429 or 500 included.
transport::Response relay(unsigned status, const http::HeaderList& upstream_headers, Path path,
                       std::string body) {
  transport::Response response;
  response.status = status;
  // Room for the usual few rate-limit headers, the request id and the CORS pair.
  response.headers.reserve(8);
  response.headers.emplace_back("content-type", "application/json");
  append_rate_limit_headers(upstream_headers, response.headers);
  if (path == Path::Remote) {
    if (const std::string* id = http::find_header(upstream_headers, "x-request-id")) {
      response.headers.emplace_back("x-kestorin-request-id", *id);
    }
  }
  response.body = std::move(body);
  return response;
}

// Takes its arguments by value because the coroutine first runs when awaited, after the entry
// function that called it has returned; references to that function's locals would dangle by then.
boost::asio::awaitable<ForwardResult> forward(AppStatePtr state, ChatCompletionRequest request,
                                              ClientIdentity identity, Path path) {
  const bool remote = path == Path::Remote;
  // This name picks the upstream and labels the log lines and statistics, so all of them agree.
  // The body is written from the request itself.
  const std::string model = modified_model_name(request.model);
  const UpstreamSelection selection =
      state->config.resolve_upstream(model, identity.client_token);

  http::OutboundRequest outbound;
  outbound.url = chat_completions_url(selection.url);
  std::size_t body_bytes = 0;
  Clock::time_point start{};
  // The bypass path leaves start and body_bytes at zero, so use them under `remote` alone; an
  // elapsed time taken from a zero start would be meaningless.
  if (remote) {
    body_bytes = text_body_bytes(request.messages);
    start = Clock::now();
  }
  outbound.headers = upstream_headers(selection, identity.client_auth);
  write_chat_request(request, outbound.body);

  auto sent = co_await state->client->post(std::move(outbound));
  if (!sent) {
    // A cancelled handler also sees its call fail, so this test comes before the logging;
    // otherwise each client that left would be logged as an upstream failure.
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    const http::HttpError& err = sent.error();
    if (remote) {
      log::server().error(
          "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
          "timeout={}): {}",
          model, seconds_since(start), body_bytes, err.connect, err.timeout, error_chain(err));
    } else {
      log::server().error("Passthrough call failed (model={} connect={} timeout={}): {}", model, err.connect,
                          err.timeout, error_chain(err));
    }
    // The client gets the short message; the full error chain stays in the log.
    co_return Unexpected(Error::upstream(fmt::format("Failed to call upstream: {}", err.message)));
  }

  http::Response upstream = std::move(sent).value();
  const unsigned status = upstream.status();
  // The status and headers have arrived by now, but the body can still break off, which is why
  // this read has its own failure branch.
  auto body = co_await upstream.read_all();
  if (!body) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    log::server().error("Non-stream read failed (model={} status={}): {}", model, http::status_line(status),
                        error_chain(body.error()));
    co_return Unexpected(Error::upstream(
        fmt::format("Failed to read upstream response: {}", body.error().message)));
  }
  // A reference into `upstream`, which must therefore stay alive until the last rate-limit write
  // below.
  const http::HeaderList& headers = upstream.head().headers;
  // Parsed before relay() moves the body away.
  const std::optional<CompletionUsage> usage = usage_from_body(*body);

  // The paths treat an answer without usage differently: the remote one records no usage at all,
  // while the bypass one still records the request, with a default CompletionUsage.
  if (remote) {
    if (usage) {
      state->stats->write([&](Stats& s) {
        s.record_remote(model, identity.profile_name, usage->prompt_tokens,
                        usage->completion_tokens);
      });
    }
    log::info_compiled(log::server(), FMT_COMPILE("Non-stream complete (model={} elapsed={:.1f}s status={})"), model,
                       seconds_since(start), http::status_line(status));
  } else {
    const CompletionUsage u = usage.value_or(CompletionUsage{});
    state->stats->write([&](Stats& s) {
      s.record_bypass(model, identity.profile_name, u.prompt_tokens, u.completion_tokens);
      s.record_rate_limits(model, headers);
    });
  }

  transport::Response response = relay(status, headers, path, std::move(*body));
  // Outside the usage test above, so rate limits are recorded for remote answers that carry no
  // usage too.
  if (remote) {
    state->stats->write([&](Stats& s) { s.record_rate_limits(model, headers); });
  }
  co_return response;
}

// The token is read from client_auth and the profile from the token, so client_auth can be moved
// only at the end.
ClientIdentity identity_from(const AppState& state, std::optional<std::string> client_auth) {
  ClientIdentity identity;
  identity.client_token = client_token_from(client_auth);
  identity.profile_name = profile_for_token(state.config, identity.client_token);
  identity.client_auth = std::move(client_auth);
  return identity;
}

}  // namespace

// The paths hand back forward()'s coroutine: no frame of their own.
boost::asio::awaitable<ForwardResult> non_stream_chat_completions(AppStatePtr state,
                                                                  ChatCompletionRequest request,
                                                                  ClientIdentity identity) {
  return forward(std::move(state), std::move(request), std::move(identity), Path::Remote);
}

boost::asio::awaitable<ForwardResult> upstream_passthrough(AppStatePtr state,
                                                           ChatCompletionRequest request,
                                                           ClientIdentity identity) {
  return forward(std::move(state), std::move(request), std::move(identity), Path::Bypass);
}

boost::asio::awaitable<ForwardResult> non_stream_chat_completions(
    AppStatePtr state, ChatCompletionRequest request, std::optional<std::string> client_auth) {
  // A statement of its own, because the order in which call arguments are evaluated is
  // unspecified: within the call below, `state` could be moved from before *state was read.
  ClientIdentity identity = identity_from(*state, std::move(client_auth));
  return forward(std::move(state), std::move(request), std::move(identity), Path::Remote);
}

boost::asio::awaitable<ForwardResult> upstream_passthrough(AppStatePtr state,
                                                           ChatCompletionRequest request,
                                                           std::optional<std::string> client_auth) {
  ClientIdentity identity = identity_from(*state, std::move(client_auth));
  return forward(std::move(state), std::move(request), std::move(identity), Path::Bypass);
}

}  // namespace kestorin
