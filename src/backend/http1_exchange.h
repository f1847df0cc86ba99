#pragma once
// Plain-HTTP/1.1 exchanges without curl, for targets parse_plain_url accepts and no
// proxy variable applies to: a local LLM server, a gateway on this machine. They run on
// the caller's own coroutine (no hop to another strand, no curl state machine), with
// keep-alive connections pooled per io_context (http1_pool.h). Behaviour matches the curl
// path: the same request lines, time-outs, redirects (a redirect elsewhere goes on through
// curl), error texts and flags; a reused connection that turns out closed is replaced
// once, before anything was read from it.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "wire/body_source.h"
#include "backend/client.h"
#include "backend/curl_handover.h"
#include "backend/http1_pool.h"
#include "backend/plain_url.h"

namespace kestorin::http::detail {

class Http1Exchange;

struct Http1Head {
  std::shared_ptr<Http1Exchange> exchange;  // set when the final head arrived
  ResponseHead head;
  std::optional<HttpError> error;
  std::optional<CurlHandover> via_curl;
};

// Sends the request and waits for the final response head (1xx skipped, redirects
// followed). Cancelling the awaiting coroutine aborts the exchange.
// `home` is the caller's executor: the exchange's deadline acts there.
boost::asio::awaitable<Http1Head> http1_post(std::shared_ptr<Http1Pool> pool, const ClientOptions& options,
                                             OutboundRequest request, PlainUrl target,
                                             boost::asio::any_io_executor home);

// The body, whole or as a paced stream; both at most once, and only one of them.
boost::asio::awaitable<Result<std::string, HttpError>> http1_read_all(std::shared_ptr<Http1Exchange> exchange);
BodySourcePtr http1_body_stream(std::shared_ptr<Http1Exchange> exchange);
// The whole body without a coroutine when it has arrived already; nullopt otherwise.
std::optional<std::string> http1_finished_body(Http1Exchange& exchange);

// Whether a request's headers can go out as they stand (no line breaks or NULs in them).
bool http1_headers_ok(const HeaderList& headers);

}  // namespace kestorin::http::detail
