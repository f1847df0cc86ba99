#pragma once
// A consumer's side of a curl transfer, from any thread: each wait is parked on the multi's
// strand and completed on the consumer's executor, and cancelling the awaiting operation
// aborts the transfer. Dropping the last owner abandons it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/curl_transfer.h"
#include "wire/body_source.h"

namespace kestorin::http::detail {

// The final head, or why there is none; the first wait starts the transfer. Throws
// boost::system::system_error when the coroutine was cancelled before the wait began.
boost::asio::awaitable<HeadOutcome> head_of(std::shared_ptr<Transfer> t);

// The next body chunk, the end or a failure: from what was handed over with the head, or
// waited for on the strand.
boost::asio::awaitable<BodyItem> next_body_item(std::shared_ptr<Transfer> t);

// The owner is gone: the transfer is stopped (its connection closed) and its bytes dropped.
void abandon_transfer(std::shared_ptr<Transfer> t);

}  // namespace kestorin::http::detail
