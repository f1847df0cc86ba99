#include "transport/http2_connection.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

namespace kestorin::transport::detail {

namespace asio = boost::asio;

void Http2Connection::drop_stream_body(H2Stream& s) {
  if (s.pull_running) {
    s.cancel_pull.emit(asio::cancellation_type::terminal);
  } else {
    s.source.reset();
  }
}

void Http2Connection::start_pulls() {
  auto wanted = std::move(want_pull_);
  want_pull_.clear();
  auto self = shared_from_this();
  for (auto& s : wanted) {
    if (s->closed || !s->source) {
      s->pulling = false;
      s->source.reset();
      continue;
    }
    asio::post(socket_.get_executor(), [self, s]() {
      if (s->closed || self->dead_) {
        s->pulling = false;
        s->source.reset();
        return;
      }
      self->guarded(s->id, [&] {
        s->pull_running = true;
        self->spawn_stream_task(s, s->cancel_pull, pull(self, s));
      });
    });
  }
}

asio::awaitable<void> Http2Connection::pull(std::shared_ptr<Http2Connection> self, StreamPtr s) {
  BodyItem item;
  std::exception_ptr failure;
  if (!s->closed && s->source) {
    try {
      item = co_await s->source->next();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  s->pulling = false;
  s->pull_running = false;
  if (s->closed || self->dead_) {
    s->source.reset();
    co_return;
  }
  if (failure) {
    s->source.reset();
    self->failed(s->id, failure);
    co_return;
  }
  self->guarded(s->id, [&] {
    if (item.kind == BodyItem::Kind::Error) {
      // The source reports its own failure (and logs it); the stream cannot end well.
      s->source.reset();
      nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      if (item.kind == BodyItem::Kind::End) {
        s->eof = true;
        s->source.reset();
      } else {
        s->pending = std::move(item.data);
        s->offset = 0;
        self->answer_waiting(*s);
      }
      nghttp2_session_resume_data(self->session_.get(), s->id);
    }
    self->do_write();
  });
}

ssize_t Http2Connection::read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  const std::size_t avail = s->pending.size() - s->offset;
  if (avail > 0) {
    const std::size_t n = std::min(avail, length);
    std::memcpy(buf, s->pending.data() + s->offset, n);
    s->offset += n;
    if (s->offset == s->pending.size()) {
      s->pending.clear();
      s->offset = 0;
      if (s->eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      // The client's windows let some through; what is left waits from now. (All of it taken,
      // nothing waits: no clock reading for the usual chunk that goes out in one frame.)
      s->waiting_since = Clock::now();
    }
    return static_cast<ssize_t>(n);
  }
  if (s->eof) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!s->pulling) {
    const int rv = callback(user, stream_id, [&](Http2Connection& self) {
      auto it = self.streams_.find(s->id);
      if (it != self.streams_.end()) self.want_pull_.push_back(it->second);
      return 0;
    });
    if (rv != 0) return rv;
    s->pulling = true;
  }
  return NGHTTP2_ERR_DEFERRED;
}

}  // namespace kestorin::transport::detail
