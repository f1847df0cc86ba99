#include "transport/http2_connection.h"

#include <algorithm>
#include <vector>

#include "common/limits.h"
#include "log/logger.h"

namespace kestorin::transport::detail {

namespace asio = boost::asio;

asio::awaitable<void> Http2Connection::watchdog(std::shared_ptr<Http2Connection> self) {
  while (!self->dead_) {
    co_await self->timer_.async_wait(use_nothrow);
    if (self->dead_) break;
    self->guarded(0, [&] { self->check_deadlines(); });
  }
}

void Http2Connection::arm(Clock::time_point at) {
  if (at < timer_.expiry()) timer_.expires_at(at);
}

void Http2Connection::check_deadlines() {
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  if (writing_) {
    // The socket takes nothing: the client is gone, and every stream with it.
    const auto at = last_written_ + timeouts_.write_stall;
    if (now >= at) {
      log::server().debug("HTTP/2 client took nothing of its answers in time; connection closed");
      finish();
      return;
    }
    next = at;
  }
  if (!closing_since_ && streams_.empty()) {
    if (now >= idle_since_ + timeouts_.idle) {
      go_away();
    } else {
      next = std::min(next, idle_since_ + timeouts_.idle);
    }
  } else if (!closing_since_) {
    bool busy = false;
    std::vector<StreamPtr> stalled;
    std::vector<StreamPtr> unread;
    for (auto& [id, s] : streams_) {
      if (s->dispatched) {
        busy = true;
        // Answer bytes at hand that the client's windows let none of through. While a write is
        // in flight they may wait behind the socket instead, whose deadline (above) brings this
        // check back; and the client cannot reopen a window for bytes it has not been given, so
        // the wait counts from when the socket last took all of the output.
        if (!s->refused && !writing_ && s->offset < s->pending.size()) {
          const auto at = std::max(s->waiting_since, drained_at_) + timeouts_.write_stall;
          if (at > now) {
            next = std::min(next, at);
          } else {
            unread.push_back(s);
          }
        }
        continue;
      }
      const auto at = s->last_progress + timeouts_.idle;
      if (at > now) {
        busy = true;
        next = std::min(next, at);
      } else if (!s->refused) {
        stalled.push_back(s);
      }
    }
    if (!busy) {
      go_away();
    } else if (!stalled.empty() || !unread.empty()) {
      for (auto& s : stalled) refuse(*s, NGHTTP2_CANCEL);
      // As if the client had reset it: its source goes when the stream closes.
      for (auto& s : unread) {
        log::server().debug("HTTP/2 stream {}: client took nothing of its answer in time; stream reset", s->id);
        refuse(*s, NGHTTP2_CANCEL);
      }
      relieve();
      do_write();
    }
  }
  if (dead_) return;
  if (closing_since_) {
    // GOAWAY is out, or the client reads nothing: it had its time to go.
    const auto end = *closing_since_ + limits::client_lingering_close;
    if (now >= end) {
      finish();
      return;
    }
    next = std::min(next, end);
  }
  timer_.expires_at(next);
}

void Http2Connection::answer_waiting(H2Stream& s) {
  s.waiting_since = Clock::now();
  arm(s.waiting_since + timeouts_.write_stall);
}

void Http2Connection::go_away() {
  closing_since_ = Clock::now();
  nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
  do_write();
}

void Http2Connection::close_gracefully() {
  if (shut_down_) return;
  shut_down_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (!closing_since_) closing_since_ = Clock::now();
  arm(*closing_since_ + limits::client_lingering_close);
}

}  // namespace kestorin::transport::detail
