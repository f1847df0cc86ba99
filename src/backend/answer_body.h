#pragma once
// What one kind of exchange gives after its answer's head: the body, whole or as a paced
// stream, at most once and only one of the two. A BackendResponse holds one, made by
// make_response (response.h); each kind of exchange (exchange_kind.h) answers with its own.
// Destroying it before the body's end aborts the exchange and closes its connection.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/response.h"
#include "common/result.h"
#include "wire/body_source.h"
#include "wire/http_error.h"

namespace kestorin::http::detail {

class AnswerBody {
 public:
  virtual ~AnswerBody() = default;
  // The whole body; the answer must outlive the call.
  virtual boost::asio::awaitable<Result<std::string, HttpError>> read_all() = 0;
  // The body as chunks, paced by the consumer; null once the body is taken.
  virtual BodySourcePtr into_stream() = 0;
};

}  // namespace kestorin::http::detail
