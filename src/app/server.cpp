/*
 * Builds the proxy server in two stages and serves with it. Server::create turns the configuration
 * into the shared state, stopping at the first step that fails, and opens no listening socket.
 * Server::run then clones that state, wraps it in the route table from build_service, binds the
 * address and hands the acceptor to the transport layer until serving ends. Route handlers only
 * read the state, through a shared pointer to const.
 */
#include "app/server.h"

#include <cstdlib>

#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/abort.h"
#include "common/limits.h"
#include "common/unix_time.h"
#include "backend/client.h"
#include "log/logger.h"
#include "policy/metric_labels.h"
#include "transport/bind_address.h"
#include "transport/intake.h"
#include "service/api_routes.h"
#include "service/chat_trace.h"
#include "service/dashboard.h"
#include "service/introspection.h"
#include "service/metrics.h"
#include "transport/listener.h"
#include "service/origin_guard.h"
#include "transport/router.h"

namespace kestorin {

namespace asio = boost::asio;

namespace {

// One of the proxy's own routes, named in x-kestorin-route when asked.
transport::Response endpoint_answer(const AppState& state, std::string_view endpoint, transport::Response response) {
  if (state.config.server.explain_route) add_route_header(response, explain_endpoint(endpoint));
  return response;
}

}  // namespace

// Each handler below captures its own copy of the state pointer, so the state lives as long as any
// handler that uses it.
transport::Handler build_service(AppStatePtr state) {
  transport::Router router;
  route_apis(router, state);
  router.route_immediate(std::string(transport::models_path), [state](const transport::Request&) {
    return endpoint_answer(*state, "models", transport::json_response(200, build_models_list(state->config)));
  });
  router.route_immediate(std::string(transport::health_path), [state](const transport::Request&) {
    return endpoint_answer(*state, "health", transport::json_response(200, health_document()));
  });
  router.route_immediate(std::string(transport::stats_path), [state](const transport::Request&) {
    // The counter first, under its own lock; then one snapshot of the registry.
    std::uint64_t processed = state->requests_processed->get();
    // The document is built inside the read callback, and only the finished body leaves it. The
    // request count was taken just before, so the two may be a moment apart.
    auto body = state->stats->read(
        [&](const Stats& stats) { return build_stats_document(state->config, processed, stats); });
    return endpoint_answer(*state, "stats", transport::json_response(200, std::move(body)));
  });
  router.route_immediate(std::string(transport::metrics_path), [state](const transport::Request&) {
    // Read as /stats is: the two show one registry.
    std::uint64_t processed = state->requests_processed->get();
    auto body = state->stats->read([&](const Stats& stats) { return build_metrics_exposition(processed, stats); });
    return endpoint_answer(*state, "metrics",
                           transport::whole_response(200, std::string(kMetricsContentType), std::move(body)));
  });
  router.route_immediate(std::string(transport::dashboard_path), [state](const transport::Request&) {
    return endpoint_answer(*state, "dashboard", dashboard_response());
  });
  return router.handler();
}

Result<Server, Error> Server::create(Config config, asio::io_context& io,
                                    std::vector<asio::io_context*> workers) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return Unexpected(Error::config(ConfigError::validation("Invalid bind address: " + addr.error())));
  }
  auto pipeline = Pipeline::build(config, io);
  if (!pipeline) return Unexpected(Error::config(ConfigError::validation(pipeline.error())));

  http::ClientOptions options;
  // A number of seconds beyond limits::longest_timeout comes back as zero, which the client takes
  // as no time-out.
  options.total_timeout = http::timeout_from_secs(config.server.upstream_timeout_secs);
  options.connect_timeout = limits::upstream_connect_timeout;
  // For bench_nonstream.sh's same-run comparison of the two upstream clients only.
  if (const char* via_curl = std::getenv("KESTORIN_BENCH_PLAIN_VIA_CURL"); via_curl && *via_curl == '1') {
    options.own_http1_client = false;
  }
  // HttpClient::create refuses an empty list of contexts, so without workers the client is built
  // on `io` alone. The list is copied here because the server still needs it below.
  auto client = workers.empty() ? http::HttpClient::create(io, options)
                                : http::HttpClient::create(workers, options);
  if (!client) return Unexpected(Error::config(ConfigError::validation(client.error())));

  // Before `config` moves into the state: the labels are read from it.
  auto stats = std::make_shared<SharedStats>(MetricLabels(config), unix_time_now());
  // Braced initialisers run left to right, so `config` is moved from first and no later one may
  // read it.
  AppState state{std::move(config),
                 std::move(*pipeline),
                 std::move(*client),
                 std::make_shared<RequestCounter>(),
                 std::move(stats),
                 io.get_executor(),
                 &io};
  return Server(std::move(state), *addr, std::move(workers));
}

asio::awaitable<Result<Ok, Error>> Server::run() {
  // The handlers get a clone, which leaves state_ intact for the checks below. A failed clone ends
  // the process instead of returning an error.
  auto copy = state_.clone();
  if (!copy) app::abort_process("Failed to clone pipeline: " + copy.error());
  auto service = build_service(std::make_shared<const AppState>(std::move(*copy)));

  log::server().info("Starting KESTORIN proxy server on {}", format_socket_address(addr_));
  if (configured_keys_without_profiles(state_.config)) {
    log::server().warn(
        "Upstream API keys are configured but api_key_profiles is empty: every program that can reach "
        "{} spends them without a key of its own (web pages of other origins are refused). Set "
        "api_key_profiles to give each client a key",
        format_socket_address(addr_));
  }

  for (const auto& name : MetricLabels(state_.config).shared_series()) {
    log::server().warn("The configured {} shares its series in /metrics with what that label stands for; rename it "
                       "to keep them apart",
                       name);
  }

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Each step runs only while `ec` is clear, so the first failure is the one returned. The reuse
  // option has to precede bind to have any effect on it; it lets a restarted server take the port
  // while old connections linger in TIME_WAIT.
  acceptor.open(addr_.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr_, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Unexpected(Error::io(ec));

  std::vector<asio::any_io_executor> executors;
  // The contexts are borrowed, so they must outlive this call. With no workers the list stays
  // empty.
  for (auto* worker : workers_) executors.emplace_back(worker->get_executor());
  auto served = co_await transport::serve(acceptor, std::move(service), std::move(executors));
  // Only the message of the serving error is kept; the code is set to 0.
  if (!served) {
    co_return Unexpected(Error::io(OsError{0, "Server error: " + served.error().message(), false}));
  }
  co_return Ok{};
}

}  // namespace kestorin
