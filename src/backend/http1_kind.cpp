#include "backend/http1_kind.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/answer_body.h"
#include "backend/context_lane.h"
#include "backend/curl_error.h"
#include "backend/http1_exchange.h"
#include "backend/plain_url.h"
#include "backend/proxy_environment.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;

namespace {

class Http1Answer final : public AnswerBody {
 public:
  explicit Http1Answer(std::shared_ptr<Http1Exchange> exchange) : exchange_(std::move(exchange)) {}

  asio::awaitable<Result<std::string, HttpError>> read_all() override {
    if (!exchange_) co_return Unexpected(body_taken_error());
    if (auto body = http1_finished_body(*exchange_)) co_return std::move(*body);
    co_return co_await http1_read_all(exchange_);
  }

  BodySourcePtr into_stream() override { return exchange_ ? http1_body_stream(std::move(exchange_)) : nullptr; }

 private:
  std::shared_ptr<Http1Exchange> exchange_;
};

// What every exchange of the kind shares.
struct Http1State {
  ClientOptions options;
  std::function<Posted(CurlHandover)> via_curl;
};

// One io_context's part of the kind: its pool and the shared state. A request holds its lane
// while it is posted, and only that context's worker takes it (callers from elsewhere take the
// first): its count stays on one core, where a count on the state would move between the
// workers' cores on every request.
struct Http1Lane {
  asio::io_context* io;
  std::shared_ptr<Http1Pool> pool;
  std::shared_ptr<const Http1State> state;
};

Posted post_http1(std::shared_ptr<const Http1Lane> lane, OutboundRequest request, PlainUrl target) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto got = co_await http1_post(lane->pool, lane->state->options, std::move(request), std::move(target), home);
  if (got.error) co_return Unexpected(std::move(*got.error));
  if (got.via_curl) co_return co_await lane->state->via_curl(std::move(*got.via_curl));
  co_return make_response(std::make_unique<Http1Answer>(std::move(got.exchange)), std::move(got.head));
}

class Http1Kind final : public ExchangeKind {
 public:
  explicit Http1Kind(std::vector<std::shared_ptr<const Http1Lane>> lanes) : lanes_(std::move(lanes)) {}

  std::optional<Posted> take(OutboundRequest& request) override {
    if (!http1_headers_ok(request.headers)) return std::nullopt;
    // A worker sends nearly every request to the same one or two targets.
    thread_local std::string last_url;
    thread_local std::optional<PlainUrl> last_target;
    if (request.url != last_url) {
      last_target = parse_plain_url(request.url);
      last_url = request.url;
    }
    if (!last_target) return std::nullopt;
    // The calling worker's own lane: the exchange runs on its thread, with its pool.
    return post_http1(lane_here(lanes_, [](const auto& lane) { return lane->io; }), std::move(request), *last_target);
  }

  std::size_t active() const override {
    std::size_t n = 0;
    for (const auto& lane : lanes_) n += lane->pool->active.load(std::memory_order_relaxed);
    return n;
  }

 private:
  std::vector<std::shared_ptr<const Http1Lane>> lanes_;  // one per context, never empty
};

}  // namespace

std::unique_ptr<ExchangeKind> make_http1_kind(const KindSetup& setup) {
  if (!setup.options.own_http1_client || proxy_for_plain_http()) return nullptr;
  auto state = std::make_shared<const Http1State>(Http1State{setup.options, setup.via_curl});
  std::vector<std::shared_ptr<const Http1Lane>> lanes;
  for (auto* io : setup.contexts) {
    lanes.push_back(std::make_shared<const Http1Lane>(
        Http1Lane{io, std::make_shared<Http1Pool>(*io, setup.options.idle_connection_timeout), state}));
  }
  return std::make_unique<Http1Kind>(std::move(lanes));
}

}  // namespace kestorin::http::detail
