#pragma once
// The outbound HTTP client: libcurl multi handles driven by io_contexts, one per context
// it was created for, each with its own connection pool; besides curl, the kinds of
// exchange of the table in client.cpp (exchange_kind.h) take the requests they can: plain-HTTP
// targets with an address literal or localhost take a shorter path of our own
// (backend/http1_kind.h) that behaves the same. Thread-safe; share it through std::shared_ptr.
//
// Threads: post() and the BackendResponse/BodySource operations may be awaited from any
// coroutine on any thread or strand. A request runs on the curl state of the context
// its caller runs on (the first one for callers from elsewhere); that state lives on a
// strand of its own, and everything else reaches it by post. A plain exchange runs on
// its caller's executor, which must then be a strand or a context run by one thread
// (its deadline acts there); later reads from elsewhere hop onto that executor.
// Lifetimes: a BackendResponse or body stream keeps the client's curl state alive; destroy
// the last of them (and the client) before the io_context.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/response.h"
#include "common/limits.h"
#include "common/result.h"
#include "wire/headers.h"
#include "wire/http_error.h"
#include "wire/status_line.h"

namespace kestorin::http {

namespace detail {
class Multi;
class ExchangeKind;
}  // namespace detail

struct ClientOptions {
  // Connect through the last body byte, streamed bodies included; zero means no limit,
  // and so does anything past limits::longest_timeout.
  std::chrono::milliseconds total_timeout{limits::upstream_total_timeout};
  std::chrono::milliseconds connect_timeout{limits::upstream_connect_timeout};
  // Plain-HTTP targets with an address literal or localhost go out through our own
  // HTTP/1.1 exchange instead of curl unless a proxy applies to them: same behaviour, a
  // fraction of the cost per request. Off sends everything through curl.
  bool own_http1_client = true;
  // A kept connection idle this long is closed. Shorter only in tests.
  std::chrono::milliseconds idle_connection_timeout{limits::upstream_idle_connection};
};

// A configured time-out in seconds as ClientOptions takes it: past limits::longest_timeout
// (what a deadline can hold) it means none, zero.
std::chrono::milliseconds timeout_from_secs(std::uint64_t secs);

// Always sent as POST. Content-Length and Transfer-Encoding are computed by the client
// (given ones are dropped); a header with an empty value is sent empty.
struct OutboundRequest {
  std::string url;
  HeaderList headers;
  std::string body;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>, std::string> create(boost::asio::io_context& io,
                                                                 ClientOptions options);
  // One curl state per context (at least one).
  static Result<std::shared_ptr<HttpClient>, std::string> create(std::vector<boost::asio::io_context*> contexts,
                                                                 ClientOptions options);

  // Completes when the final response's status and headers have arrived (1xx and
  // followed redirects skipped), or on a transport error. An HTTP error status is a
  // normal BackendResponse. Cancelling the awaiting operation aborts the transfer.
  boost::asio::awaitable<Result<BackendResponse, HttpError>> post(OutboundRequest request);

  // Transfers begun and not yet over, either way (for tests and diagnostics).
  std::size_t active_transfers() const;

  // Per context: its curl state.
  using CurlLanes = std::vector<std::shared_ptr<detail::Multi>>;
  HttpClient(std::shared_ptr<const CurlLanes> curl, std::vector<std::unique_ptr<detail::ExchangeKind>> kinds);
  ~HttpClient();

 private:
  std::shared_ptr<const CurlLanes> curl_;
  std::vector<std::unique_ptr<detail::ExchangeKind>> kinds_;  // asked in order before curl
};

}  // namespace kestorin::http
