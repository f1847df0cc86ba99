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

// What every exchange of the kind shares; kept alive by each exchange in flight.
struct Http1State {
  std::vector<std::pair<const asio::execution_context*, std::shared_ptr<Http1Pool>>> pools;  // per context
  ClientOptions options;
  std::function<Posted(CurlHandover)> via_curl;

  // The pool of the caller's own context when it has one: the exchange then runs on the
  // caller's thread. Anyone else uses the first.
  const std::shared_ptr<Http1Pool>& pool_for(const asio::any_io_executor& ex) const {
    return lane_for(pools, ex, [](const auto& entry) { return entry.first; }).second;
  }
};

Posted post_http1(std::shared_ptr<const Http1State> state, OutboundRequest request, PlainUrl target) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto got = co_await http1_post(state->pool_for(home), state->options, std::move(request), std::move(target), home);
  if (got.error) co_return Unexpected(std::move(*got.error));
  if (got.via_curl) co_return co_await state->via_curl(std::move(*got.via_curl));
  co_return make_response(std::make_unique<Http1Answer>(std::move(got.exchange)), std::move(got.head));
}

class Http1Kind final : public ExchangeKind {
 public:
  Http1Kind(std::shared_ptr<const Http1State> state, const std::vector<asio::io_context*>& contexts)
      : state_(std::move(state)) {
    // An exchange holds the state through its worker's own reference, whose count no other
    // worker writes: one count shared by all would move between their cores on every request.
    for (auto* io : contexts) {
      auto holder = std::make_shared<std::shared_ptr<const Http1State>>(state_);
      lanes_.emplace_back(io, std::shared_ptr<const Http1State>(holder, state_.get()));
    }
  }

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
    return post_http1(state_here(), std::move(request), *last_target);
  }

  std::size_t active() const override {
    std::size_t n = 0;
    for (const auto& entry : state_->pools) n += entry.second->active.load(std::memory_order_relaxed);
    return n;
  }

 private:
  // The calling worker's reference to the state; anyone else's is the shared one.
  const std::shared_ptr<const Http1State>& state_here() const {
    for (const auto& [io, state] : lanes_) {
      if (io->get_executor().running_in_this_thread()) return state;
    }
    return state_;
  }

  std::shared_ptr<const Http1State> state_;
  std::vector<std::pair<asio::io_context*, std::shared_ptr<const Http1State>>> lanes_;
};

}  // namespace

std::unique_ptr<ExchangeKind> make_http1_kind(const KindSetup& setup) {
  if (!setup.options.own_http1_client || proxy_for_plain_http()) return nullptr;
  auto state = std::make_shared<Http1State>();
  for (auto* io : setup.contexts) {
    state->pools.emplace_back(io, std::make_shared<Http1Pool>(*io, setup.options.idle_connection_timeout));
  }
  state->options = setup.options;
  state->via_curl = setup.via_curl;
  return std::make_unique<Http1Kind>(std::move(state), setup.contexts);
}

}  // namespace kestorin::http::detail
