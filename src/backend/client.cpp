#include "backend/client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/curl_error.h"
#include "backend/curl_multi.h"
#include "backend/curl_transfer.h"
#include "backend/http1_exchange.h"
#include "backend/plain_url.h"
#include "backend/proxy_environment.h"
#include "backend/transfer_wait.h"

namespace kestorin::http {

namespace asio = boost::asio;

namespace {

using detail::HeadOutcome;
using detail::Multi;
using detail::Transfer;

std::once_flag g_curl_global_once;
CURLcode g_curl_global_result = CURLE_OK;

}  // namespace

std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
  if (secs > static_cast<std::uint64_t>(limits::longest_timeout.count())) return std::chrono::milliseconds::zero();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// The one maker of responses: their constructors are private to the client.
struct ResponseFactory {
  static BackendResponse make(std::shared_ptr<detail::Transfer> t, ResponseHead head) {
    return BackendResponse(std::move(t), std::move(head));
  }
  static BackendResponse make(std::shared_ptr<detail::Http1Exchange> ex, ResponseHead head) {
    return BackendResponse(std::move(ex), std::move(head));
  }
};

HttpClient::HttpClient(std::shared_ptr<const Lanes> lanes, bool own_http1_client)
    : lanes_(std::move(lanes)), own_http1_client_(own_http1_client) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(asio::io_context& io, ClientOptions options) {
  return create(std::vector<asio::io_context*>{&io}, options);
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(std::vector<asio::io_context*> contexts,
                                                                    ClientOptions options) {
  std::call_once(g_curl_global_once, [] { g_curl_global_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (g_curl_global_result != CURLE_OK)
    return Unexpected(std::string("failed to initialise libcurl: ") + curl_easy_strerror(g_curl_global_result));
  if (options.total_timeout.count() < 0 || options.connect_timeout.count() < 0)
    return Unexpected(std::string("HTTP client time-outs must not be negative"));
  // Longer than any deadline the clock can hold: no time-out at all.
  for (auto* timeout : {&options.total_timeout, &options.connect_timeout}) {
    if (*timeout > limits::longest_timeout) *timeout = std::chrono::milliseconds::zero();
  }
  if (contexts.empty()) return Unexpected(std::string("HTTP client needs an io_context"));
  auto lanes = std::make_shared<Lanes>();
  for (auto* io : contexts) {
    auto multi = std::make_shared<Multi>(*io, options);
    if (auto err = multi->init()) return Unexpected(std::move(*err));
    lanes->push_back({std::move(multi), std::make_shared<detail::Http1Pool>(*io, options.idle_connection_timeout)});
  }
  const bool own_http1 = options.own_http1_client && !detail::proxy_for_plain_http();
  return std::make_shared<HttpClient>(std::move(lanes), own_http1);
}

std::size_t HttpClient::active_transfers() const {
  std::size_t n = 0;
  for (const auto& lane : *lanes_) {
    n += lane.multi->active_count() + lane.http1->active.load(std::memory_order_relaxed);
  }
  return n;
}

namespace {

// The lane of the caller's own context when it has one: the transfer then runs on the
// caller's thread. Anyone else uses the first.
const HttpClient::Lane& lane_for(const HttpClient::Lanes& lanes, const asio::any_io_executor& ex) {
  if (lanes.size() > 1) {
    const auto* context = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    for (const auto& lane : lanes) {
      if (lane.multi->context() == context) return lane;
    }
  }
  return lanes.front();
}

asio::awaitable<Result<BackendResponse, HttpError>> await_head(std::shared_ptr<const HttpClient::Lanes> lanes,
                                                        std::shared_ptr<Transfer> t) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  t->multi_ = lane_for(*lanes, caller).multi;
  lanes.reset();
  if (auto setup_error = t->setup(t->multi_->options())) co_return Unexpected(std::move(*setup_error));
  std::optional<HeadOutcome> outcome;
  try {
    outcome.emplace(co_await detail::head_of(t));
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait began.
    auto error = cancelled_error(t->url_, false);
    detail::abandon_transfer(std::move(t));
    co_return Unexpected(std::move(error));
  }
  if (!*outcome) co_return Unexpected(std::move(*outcome).error());
  co_return ResponseFactory::make(std::move(t), std::move(**outcome));
}

asio::awaitable<Result<BackendResponse, HttpError>> post_http1(std::shared_ptr<const HttpClient::Lanes> lanes,
                                                          OutboundRequest request, PlainUrl target) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  const auto& lane = lane_for(*lanes, home);
  auto got =
      co_await detail::http1_post(lane.http1, lane.multi->options(), std::move(request), std::move(target), home);
  if (got.error) co_return Unexpected(std::move(*got.error));
  if (got.via_curl) {
    auto t = std::make_shared<Transfer>(std::move(got.via_curl->request), std::move(got.via_curl->redirect));
    co_return co_await await_head(std::move(lanes), std::move(t));
  }
  co_return ResponseFactory::make(std::move(got.exchange), std::move(got.head));
}

}  // namespace

// Not a coroutine itself: the request is moved into the transfer before the caller's
// full-expression ends (g++ 12 mishandles some temporaries kept across co_await).
asio::awaitable<Result<BackendResponse, HttpError>> HttpClient::post(OutboundRequest request) {
  if (own_http1_client_ && detail::http1_headers_ok(request.headers)) {
    // A worker sends nearly every request to the same one or two targets.
    thread_local std::string last_url;
    thread_local std::optional<PlainUrl> last_target;
    if (request.url != last_url) {
      last_target = parse_plain_url(request.url);
      last_url = request.url;
    }
    if (last_target) return post_http1(lanes_, std::move(request), *last_target);
  }
  auto t = std::make_shared<Transfer>(std::move(request));
  return await_head(lanes_, std::move(t));
}

}  // namespace kestorin::http
