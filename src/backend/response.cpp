/*
 * Forwards reading to the AnswerBody that the exchange supplied, so callers see one response type
 * whichever kind answered. A response without a body object yields an error or a null stream.
 */
#include "backend/response.h"

#include <utility>

#include "backend/answer_body.h"
#include "backend/curl_error.h"

namespace kestorin::http {

namespace {

// A coroutine of its own, so that read_all can return an awaitable in both cases without being a
// coroutine itself.
boost::asio::awaitable<Result<std::string, HttpError>> taken() { co_return Unexpected(body_taken_error()); }

}  // namespace

BackendResponse::BackendResponse(std::unique_ptr<detail::AnswerBody> body, ResponseHead head)
    : body_(std::move(body)), head_(std::move(head)) {}

// Defaulted here because destroying body_ needs the complete AnswerBody, which the header only
// declares.
BackendResponse::BackendResponse(BackendResponse&&) noexcept = default;
BackendResponse& BackendResponse::operator=(BackendResponse&&) noexcept = default;
BackendResponse::~BackendResponse() = default;

boost::asio::awaitable<Result<std::string, HttpError>> BackendResponse::read_all() {
  // A response moved from has no body left.
  return body_ ? body_->read_all() : taken();
}

BodySourcePtr BackendResponse::into_stream() { return body_ ? body_->into_stream() : nullptr; }

namespace detail {

BackendResponse make_response(std::unique_ptr<AnswerBody> body, ResponseHead head) {
  return BackendResponse(std::move(body), std::move(head));
}

}  // namespace detail

}  // namespace kestorin::http
