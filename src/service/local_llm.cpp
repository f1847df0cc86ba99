/*
 * Relays one non-streamed chat request to the local LLM and returns its answer with the status it
 * came with. The request is adapted and serialized, posted, and the answer read whole before its
 * usage is recorded. A failed post or read becomes an upstream Error, unless the client has gone,
 * which ends the call with no log line.
 */
#include "service/local_llm.h"

#include <chrono>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "backend/client.h"
#include "log/logger.h"
#include "service/client_gone.h"
#include "policy/completion_usage.h"
#include "policy/routing.h"
#include "policy/stats.h"
#include "policy/upstream_request.h"

namespace kestorin {

boost::asio::awaitable<Result<transport::Response, Error>> local_llm_passthrough(
    AppStatePtr state, ChatCompletionRequest request) {
  using Clock = std::chrono::steady_clock;
  // Logs and stats below all use this name, not the one in the request.
  const std::string model = modified_model_name(request.model);
  const Clock::time_point start = Clock::now();
  auto elapsed = [&] { return seconds_since(start); };

  // llm.endpoint is the full chat-completions URL: nothing is appended.
  http::OutboundRequest outbound;
  outbound.url = state->config.llm.endpoint;
  outbound.headers = local_llm_headers();
  // Has to precede the write: the body is serialized from the messages as this call leaves them.
  developer_as_system(request.messages);
  write_chat_request(request, outbound.body);

  auto sent = co_await state->client->post(std::move(outbound));
  if (!sent) {
    // Tested first, so that a departed client is not logged as a failure of the local LLM.
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    const http::HttpError& err = sent.error();
    log::server().error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                        model, elapsed(), err.connect, err.timeout, error_chain(err));
    co_return Unexpected(
        Error::upstream(fmt::format("Failed to call local LLM: {}", err.message)));
  }

  http::Response local = std::move(sent).value();
  const unsigned status = local.status();
  auto body = co_await local.read_all();
  if (!body) {
    if (client_gone(co_await handler_cancellation)) co_return Unexpected(client_gone_error());
    log::server().error("Local LLM read failed (model={} elapsed={:.1f}s): {}", model, elapsed(),
                        error_chain(body.error()));
    co_return Unexpected(Error::upstream(
        fmt::format("Failed to read local LLM response: {}", body.error().message)));
  }

  // An answer without usage adds nothing to the stats, whatever its status.
  if (const auto usage = usage_from_body(*body)) {
    state->stats->write([&](Stats& s) {
      s.record_llm(model, std::nullopt, usage->prompt_tokens, usage->completion_tokens);
    });
  }
  log::server().info("Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed());

  // None of the local server's headers is passed on.
  transport::Response response;
  // Passed through unchanged: a 400 from the local server reaches the caller as a response, not as
  // an Error.
  response.status = status;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(*body);
  co_return response;
}

}  // namespace kestorin
