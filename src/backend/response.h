#pragma once
// What a backend answered: the final head, and the body read whole or pulled as a paced
// stream, whichever kind of exchange answered (curl's or another, exchange_kind.h). See
// client.h for the threads and lifetimes it keeps to.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "wire/body_source.h"
#include "wire/headers.h"
#include "wire/http_error.h"

namespace kestorin::http {

struct ResponseHead {
  unsigned status = 0;
  HeaderList headers;  // names as received (lower case on HTTP/2), wire order
};

class BackendResponse;

namespace detail {
class AnswerBody;  // answer_body.h
// The one maker of responses, for the kinds of exchange.
BackendResponse make_response(std::unique_ptr<AnswerBody> body, ResponseHead head);
}  // namespace detail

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
  friend BackendResponse detail::make_response(std::unique_ptr<detail::AnswerBody> body, ResponseHead head);
  BackendResponse(std::unique_ptr<detail::AnswerBody> body, ResponseHead head);

  std::unique_ptr<detail::AnswerBody> body_;  // the kind of exchange's own
  ResponseHead head_;
};

}  // namespace kestorin::http
