#pragma once
// A kind of exchange the outbound client sends requests through besides curl, which takes
// every request no other kind takes: the plain-HTTP/1.1 exchange is one (http1_kind.h). A
// kind is made once per client, over the client's io_contexts, and asked in the order of the
// client's table of kinds (client.cpp) whether it takes each request; it answers with a
// BackendResponse over an AnswerBody of its own (answer_body.h). A new kind is its exchange,
// this interface over it, and a row in that table.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/client.h"
#include "backend/curl_handover.h"
#include "backend/response.h"
#include "common/result.h"
#include "wire/http_error.h"

namespace kestorin::http::detail {

using Posted = boost::asio::awaitable<Result<BackendResponse, HttpError>>;

class ExchangeKind {
 public:
  virtual ~ExchangeKind() = default;
  // The exchange of `request` when this kind takes it; nothing, with `request` untouched,
  // when it does not. Not a coroutine: what the exchange needs of `request` is moved into it
  // before the caller's full-expression ends.
  virtual std::optional<Posted> take(OutboundRequest& request) = 0;
  // Exchanges begun and not yet over.
  virtual std::size_t active() const = 0;
};

struct KindSetup {
  const std::vector<boost::asio::io_context*>& contexts;
  const ClientOptions& options;  // time-outs past what a deadline holds already made zero
  // Sends a request through curl from a redirect a kind hands on (to a target it leaves).
  std::function<Posted(CurlHandover)> via_curl;
};

// Nothing when the kind does not apply to this client (switched off, a proxy configured).
using MakeExchangeKind = std::unique_ptr<ExchangeKind> (*)(const KindSetup& setup);

}  // namespace kestorin::http::detail
