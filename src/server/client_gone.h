#pragma once
// Whether the transport has given up on the request being handled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "error/error.h"

namespace kestorin {

// True once the transport has cancelled the running handler because its client left (or
// reset its HTTP/2 stream). The answer will never be sent, so a handler that sees a
// failed backend call stops here: no failure log, no fallback, no probe.
inline boost::asio::awaitable<bool> client_gone() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// What a handler returns then; the transport drops it unsent.
inline Error client_gone_error() { return Error::upstream("Client went away"); }

}  // namespace kestorin
