#pragma once
// One HTTP/2 stream as its connection keeps it: the request as it arrives with what it
// costs the body budgets, the answer's body on its way to nghttp2, and the handler
// preparing the answer. Touched only on the connection's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/http_types.h"
#include "wire/body_source.h"

namespace kestorin::transport::detail {

using Clock = boost::asio::steady_timer::clock_type;

struct H2Stream {
  explicit H2Stream(std::int32_t stream_id, Clock::time_point now) : id(stream_id), last_progress(now) {}
  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool closed = false;  // by the peer, by a reset or by the end of the connection

  // The request as it arrives.
  Clock::time_point last_progress;  // the last header field or body bytes received
  std::size_t charged = 0;          // body memory counted against the budgets
  bool request_complete = false;    // END_STREAM received
  bool dispatched = false;          // answered or being answered; nothing more is read
  bool refused = false;             // reset by us; what still arrives is dropped

  // Response body: the chunk being handed to nghttp2, then the source behind it.
  std::string pending;
  std::size_t offset = 0;
  Clock::time_point waiting_since;  // pending's bytes began to wait, or some were last taken
  bool eof = false;
  BodySourcePtr source;
  bool pulling = false;                 // a pull is queued or running
  bool pull_running = false;            // the pull coroutine is awaiting source->next()
  bool head = false;
  boost::asio::cancellation_signal cancel_pull;

  // The handler preparing the answer; cancelled when the stream closes under it.
  bool handler_running = false;
  boost::asio::cancellation_signal cancel_handler;
};

using StreamPtr = std::shared_ptr<H2Stream>;

}  // namespace kestorin::transport::detail
