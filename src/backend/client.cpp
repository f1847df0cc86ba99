#include "backend/client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "backend/context_lane.h"
#include "backend/curl_answer.h"
#include "backend/curl_error.h"
#include "backend/curl_multi.h"
#include "backend/curl_transfer.h"
#include "backend/exchange_kind.h"
#include "backend/http1_kind.h"
#include "backend/transfer_wait.h"

namespace kestorin::http {

namespace asio = boost::asio;

namespace {

using detail::HeadOutcome;
using detail::Multi;
using detail::Transfer;

std::once_flag g_curl_global_once;
CURLcode g_curl_global_result = CURLE_OK;

// The kinds of exchange besides curl, asked in this order; curl takes what none takes. A new
// kind is a row here.
constexpr detail::MakeExchangeKind kKinds[] = {
    &detail::make_http1_kind,
};

detail::Posted post_via_curl(std::shared_ptr<const HttpClient::CurlLanes> lanes, OutboundRequest request,
                             std::optional<detail::CurlRedirect> redirect = std::nullopt);

}  // namespace

std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
  if (secs > static_cast<std::uint64_t>(limits::longest_timeout.count())) return std::chrono::milliseconds::zero();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

HttpClient::HttpClient(std::shared_ptr<const CurlLanes> curl, std::vector<std::unique_ptr<detail::ExchangeKind>> kinds)
    : curl_(std::move(curl)), kinds_(std::move(kinds)) {}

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
  auto curl = std::make_shared<CurlLanes>();
  for (auto* io : contexts) {
    auto multi = std::make_shared<Multi>(*io, options);
    if (auto err = multi->init()) return Unexpected(std::move(*err));
    curl->push_back(std::move(multi));
  }
  std::shared_ptr<const CurlLanes> lanes = std::move(curl);
  auto via_curl = [lanes](detail::CurlHandover handover) {
    return post_via_curl(lanes, std::move(handover.request), std::move(handover.redirect));
  };
  const detail::KindSetup setup{contexts, options, via_curl};
  std::vector<std::unique_ptr<detail::ExchangeKind>> kinds;
  for (const detail::MakeExchangeKind make : kKinds) {
    if (auto kind = make(setup)) kinds.push_back(std::move(kind));
  }
  return std::make_shared<HttpClient>(std::move(lanes), std::move(kinds));
}

std::size_t HttpClient::active_transfers() const {
  std::size_t n = 0;
  for (const auto& multi : *curl_) n += multi->active_count();
  for (const auto& kind : kinds_) n += kind->active();
  return n;
}

namespace {

asio::awaitable<Result<BackendResponse, HttpError>> await_head(std::shared_ptr<const HttpClient::CurlLanes> lanes,
                                                               std::shared_ptr<Transfer> t) {
  // The curl state of the caller's own context when it has one: the transfer then runs on
  // the caller's thread.
  t->multi_ = detail::lane_here(*lanes, [](const auto& multi) { return multi->context(); });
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
  co_return detail::make_response(detail::curl_answer(std::move(t)), std::move(**outcome));
}

// Not a coroutine itself: the request is moved into the transfer before the caller's
// full-expression ends (g++ 12 mishandles some temporaries kept across co_await).
detail::Posted post_via_curl(std::shared_ptr<const HttpClient::CurlLanes> lanes, OutboundRequest request,
                             std::optional<detail::CurlRedirect> redirect) {
  auto t = std::make_shared<Transfer>(std::move(request), std::move(redirect));
  return await_head(std::move(lanes), std::move(t));
}

}  // namespace

// The one place a request's kind of exchange is chosen: the first kind that takes it, else curl.
asio::awaitable<Result<BackendResponse, HttpError>> HttpClient::post(OutboundRequest request) {
  for (const auto& kind : kinds_) {
    if (auto taken = kind->take(request)) return std::move(*taken);
  }
  return post_via_curl(curl_, std::move(request));
}

}  // namespace kestorin::http
