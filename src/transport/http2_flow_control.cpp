/*
 * Counts request-body bytes per stream, per connection and across the process, and decides from
 * those counts how much connection window the client gets back. charge and release move all three
 * counts together, and grant turns owed bytes into window. relieve tries grant first and, while
 * the window stays shut, refuses streams to free budget. The resets it queues go out through
 * do_write.
 */
#include "transport/http2_connection.h"

#include <algorithm>

#include "common/limits.h"

namespace kestorin::transport::detail {

std::atomic<std::size_t> Http2Connection::all_connections_buffered{0};

void Http2Connection::charge(H2Stream& s, std::size_t n) {
  s.charged += n;
  buffered_ += n;
  all_connections_buffered.fetch_add(n, std::memory_order_relaxed);
}

void Http2Connection::release(H2Stream& s) {
  // The counts are unsigned, so taking the same bytes off twice would wrap them; a stream with no
  // charge left is skipped.
  if (s.charged == 0) return;
  buffered_ -= s.charged;
  all_connections_buffered.fetch_sub(s.charged, std::memory_order_relaxed);
  s.charged = 0;
}

void Http2Connection::grant() {
  if (owed_ == 0 || dead_) return;
  const std::size_t window = limits::h2_connection_window;
  const std::size_t window_left = window - std::min(owed_, window);
  const std::size_t exposure = buffered_ + window_left;
  // With a window of 10, 4 owed, 8 buffered and a budget of 16, the client may still send 6:
  // exposure is 14, room is 2, and 2 of the 4 stay owed.
  const std::size_t room =
      exposure < limits::h2_connection_body_budget ? limits::h2_connection_body_budget - exposure : 0;
  const std::size_t all = all_connections_buffered.load(std::memory_order_relaxed);
  const std::size_t room_all = all < limits::h2_total_body_budget ? limits::h2_total_body_budget - all : 0;
  const std::size_t n = std::min({owed_, room, room_all});
  if (n == 0) return;
  if (nghttp2_session_consume_connection(session_.get(), n) == 0) owed_ -= n;
}

void Http2Connection::relieve() {
  grant();
  auto spent = [&] {
    return !dead_ && nghttp2_session_want_read(session_.get()) != 0 &&
           nghttp2_session_get_local_window_size(session_.get()) <= 0;
  };
  // Ends because refuse marks the stream and clears its charge, so none is picked twice.
  while (spent()) {
    H2Stream* newest = nullptr;
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      auto& s = *it->second;
      if (!s.dispatched && !s.refused && s.charged > 0) {
        newest = &s;
        break;
      }
    }
    if (!newest) break;
    refuse(*newest, NGHTTP2_REFUSED_STREAM);
    grant();
  }
  // What holds the window back is being answered, or is on other connections: no body
  // can arrive now, so a stream waiting for one is refused rather than left to stall.
  if (spent()) {
    for (auto& [id, s] : streams_) {
      if (!s->dispatched && !s->refused) refuse(*s, NGHTTP2_REFUSED_STREAM);
    }
  }
}

void Http2Connection::refuse(H2Stream& s, std::uint32_t error_code) {
  s.refused = true;
  s.last_progress = Clock::now();  // the reset should be out long before this runs out
  release(s);
  // Swapping gives the memory back, where clear() could keep the capacity.
  std::string().swap(s.request.body);
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, error_code);
  queued_ = true;
}

}  // namespace kestorin::transport::detail
