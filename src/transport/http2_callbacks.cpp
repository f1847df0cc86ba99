#include "transport/http2_connection.h"

#include <algorithm>
#include <string_view>

#include "common/limits.h"

namespace kestorin::transport::detail {

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return callback(user, frame->hd.stream_id, [&](Http2Connection& self) {
    self.streams_.emplace(frame->hd.stream_id, std::make_shared<H2Stream>(frame->hd.stream_id, self.now_));
    self.opened_ = true;
    return 0;
  });
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return callback(user, frame->hd.stream_id, [&](Http2Connection& self) {
    H2Stream* s = self.find(frame->hd.stream_id);
    if (!s || s->header_too_large || s->refused) return 0;
    s->last_progress = self.now_;
    // Same accounting as the HPACK table: name, value and 32 bytes each.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > limits::max_request_header) {
      s->header_too_large = true;
      s->request.headers.clear();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        s->request.method = v;
      } else if (n == ":path") {
        s->request.target = v;
        s->request.path = target_path(v);
      } else if (n == ":authority") {
        // Handlers read the host the same way on both protocols.
        s->request.headers.emplace_back("host", std::string(v));
      }
      return 0;
    }
    s->request.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  });
}

int Http2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                        const std::uint8_t* data, std::size_t len, void* user) {
  return callback(user, stream_id, [&](Http2Connection& self) {
    auto it = self.streams_.find(stream_id);
    H2Stream* s = it == self.streams_.end() ? nullptr : it->second.get();
    if (!s || s->refused || s->dispatched || s->header_too_large) {
      // Nobody reads these bytes: they cost nothing, so the connection window has them back
      // at once (the stream's stays shut).
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    s->last_progress = self.now_;
    auto& body = s->request.body;
    if (body.size() + len > limits::max_request_body) {
      // Answered at once (413); the rest of the body is not wanted.
      s->request.body_too_large = true;
      std::string().swap(body);
      self.release(*s);
      nghttp2_session_consume_connection(session, len);
      self.dispatch(it->second);
      return 0;
    }
    // Grown by doubling but never past the body limit.
    if (body.size() + len > body.capacity()) {
      body.reserve(std::min(std::max(body.capacity() * 2, body.size() + len), limits::max_request_body));
    }
    body.append(reinterpret_cast<const char*>(data), len);
    // What is held is what was allocated, not just what was filled.
    if (body.capacity() > s->charged) self.charge(*s, body.capacity() - s->charged);
    self.owed_ += len;
    // The stream's own window reopens as its body grows; the connection's waits for grant().
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  });
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  return callback(user, frame->hd.stream_id, [&](Http2Connection& self) {
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    auto& s = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->request_complete = true;
      self.dispatch(s);
    } else if (s->header_too_large && frame->hd.type == NGHTTP2_HEADERS) {
      self.dispatch(s);  // 431 at once; the body is not wanted
    }
    return 0;
  });
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  return callback(user, frame->hd.stream_id, [&](Http2Connection& self) {
    H2Stream* s = self.find(frame->hd.stream_id);
    if (s && !s->request_complete && !s->refused) {
      s->refused = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  });
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  return callback(user, 0, [&](Http2Connection& self) {
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    self.closed_.push_back(std::move(it->second));
    self.streams_.erase(it);
    return 0;
  });
}

}  // namespace kestorin::transport::detail
