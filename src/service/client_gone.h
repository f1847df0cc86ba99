#pragma once
// Whether the transport has given up on the request being handled.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/error.h"

namespace kestorin {

// True once the transport has cancelled the running handler because its client left (or
// reset its HTTP/2 stream). The answer will never be sent, so a handler that sees a
// failed backend call stops there: no failure log, no fallback, no probe.
// Pass `co_await handler_cancellation`: that await never throws, while awaiting anything
// else after the cancellation throws operation_aborted.
inline constexpr boost::asio::this_coro::cancellation_state_t handler_cancellation{};

inline bool client_gone(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// What a handler returns then; the transport drops it unsent.
inline Error client_gone_error() { return Error::upstream("Client went away"); }

}  // namespace kestorin
