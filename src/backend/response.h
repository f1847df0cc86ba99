#pragma once
// What a backend answered: the final head, and the body read whole or pulled as a paced
// stream, through curl or through the plain-HTTP exchange alike. See client.h for the
// threads and lifetimes it keeps to.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "wire/body_source.h"
#include "wire/headers.h"
#include "wire/http_error.h"

namespace kestorin::http {

namespace detail {
class Transfer;
class DirectExchange;
}  // namespace detail

struct ResponseFactory;

struct ResponseHead {
  unsigned status = 0;
  HeaderList headers;  // names as received (lower case on HTTP/2), wire order
};

// Move-only. Destroying it before the body has been read to the end aborts the
// transfer and closes its connection.
class BackendResponse {
 public:
  BackendResponse(BackendResponse&&) noexcept;
  BackendResponse& operator=(BackendResponse&&) noexcept;
  BackendResponse(const BackendResponse&) = delete;
  BackendResponse& operator=(const BackendResponse&) = delete;
  ~BackendResponse();

  const ResponseHead& head() const { return head_; }
  unsigned status() const { return head_.status; }

  // The whole body. The BackendResponse must outlive the call.
  boost::asio::awaitable<Result<std::string, HttpError>> read_all();

  // The body as chunks in arrival order, paced by the consumer: while more than
  // limits::relay_high_watermark bytes wait unread, the transfer is paused.
  // Dropping the source aborts the transfer. Call at most once, instead of read_all.
  BodySourcePtr into_stream();

 private:
  friend struct ResponseFactory;
  BackendResponse(std::shared_ptr<detail::Transfer> transfer, ResponseHead head);
  BackendResponse(std::shared_ptr<detail::DirectExchange> direct, ResponseHead head);

  std::shared_ptr<detail::Transfer> transfer_;      // through curl
  std::shared_ptr<detail::DirectExchange> direct_;  // or not
  ResponseHead head_;
};

// The earlier name, for code not yet moved to the one above (the stream relay).
using Response = BackendResponse;

}  // namespace kestorin::http
