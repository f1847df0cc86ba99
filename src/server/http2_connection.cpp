// Cleartext HTTP/2 connections (prior knowledge). One nghttp2 session per connection,
// touched only on the connection's executor; nghttp2 callbacks only record what happened
// and the connection acts on it after mem_recv/mem_send return.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "server/connection.h"

namespace kestorin::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Failures arrive as an error code in the result tuple, so a broken read ends the loop in run
// instead of throwing through it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// One request and its answer. The connection's lists and the running coroutines share ownership,
// so a stream can outlive its entry in streams_; `closed` tells those holders to stop.
struct H2Stream {
  explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}
  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool closed = false;  // by the peer, by a reset or by the end of the connection

  // Response body: the chunk being handed to nghttp2, then the source behind it.
  std::string pending;
  // Bytes of `pending` already copied out; read_body resets it when the chunk is used up.
  std::size_t offset = 0;
  // Nothing follows `pending`: read_body ends the stream once those bytes are gone.
  bool eof = false;
  BodySourcePtr source;
  bool pulling = false;                 // a pull is queued or running
  // Tells drop_stream_body whether to cancel or destroy the source, which must not be destroyed
  // while its next() is suspended.
  bool pull_running = false;            // the pull coroutine is awaiting source->next()
  bool head = false;
  asio::cancellation_signal cancel_pull;

  // The handler preparing the answer; cancelled when the stream closes under it.
  bool handler_running = false;
  asio::cancellation_signal cancel_handler;
};

using StreamPtr = std::shared_ptr<H2Stream>;

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// Input goes from run through process_input into nghttp2, whose callbacks fill ready_ and closed_.
// after_callbacks then starts respond for each completed request, and submit hands the answer back
// to nghttp2. do_write collects the frames, calling read_body for body bytes; when a source has
// none at hand, start_pulls and pull fetch the next chunk and call do_write again. Coroutines and
// completion handlers hold a shared_ptr to the connection and check dead_ after waiting.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::string initial, Handler handler)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor(), limits::client_idle_timeout),
        handler_(std::move(handler)),
        initial_(std::move(initial)) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    if (!init_session()) {
      finish();
      co_return;
    }
    asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    // The bytes the listener already read hold the start of the client's preface, so the session
    // must see them before anything from the socket. This call also sends the server's SETTINGS.
    bool ok = process_input(reinterpret_cast<const std::uint8_t*>(initial_.data()), initial_.size());
    initial_.clear();
    initial_.shrink_to_fit();
    std::vector<std::uint8_t> buf(16384);
    while (ok && !dead_) {
      // When the watchdog or a failed write closes the socket, this read completes with an error
      // and the loop ends.
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec || dead_) break;
      ok = process_input(buf.data(), n);
    }
    finish();
  }

 private:
  bool init_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session* raw = nullptr;
    int rv = nghttp2_session_server_new(&raw, cbs, this);
    // nghttp2 copies the callback table into the session, so it can be freed here whether or not
    // the session was created.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    session_.reset(raw);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::max_request_header)},
    };
    // This only queues the SETTINGS frame; the first do_write sends it.
    return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  static asio::awaitable<void> watchdog(std::shared_ptr<Http2Connection> self) {
    while (!self->dead_) {
      // The wait also ends early when update_deadline moves the expiry, so waking proves nothing:
      // the expiry is compared with the clock, and a later one is simply waited for again.
      co_await self->deadline_.async_wait(use_nothrow);
      if (self->dead_) break;
      if (self->deadline_.expiry() <= std::chrono::steady_clock::now()) {
        self->finish();
        break;
      }
    }
  }

  // Idle means no stream open; an open stream may wait on its producer for as long as it likes.
  void update_deadline(bool activity) {
    if (streams_.empty()) {
      // Received input restarts the idle time-out, and so does the moment the last stream goes.
      // Writes with no stream open do not extend it.
      if (activity || !idle_) deadline_.expires_after(limits::client_idle_timeout);
      idle_ = true;
    } else if (idle_ || deadline_.expiry() != asio::steady_timer::time_point::max()) {
      // A deadline of max() never fires. The expiry test above covers a first input that already
      // carries a request: idle_ is still false then, but the constructor's time-out is running.
      deadline_.expires_at(asio::steady_timer::time_point::max());
      idle_ = false;
    }
  }

  bool process_input(const std::uint8_t* data, std::size_t n) {
    if (n > 0) {
      // The callbacks run inside this call. A negative result is fatal to the session, so the
      // whole connection closes, not one stream.
      auto rv = nghttp2_session_mem_recv(session_.get(), data, n);
      if (rv < 0) {
        finish();
        return false;
      }
    }
    // Needed even though do_write calls it too: do_write returns at once while a write is in
    // flight, and a cancelled handler should not wait for that.
    after_callbacks();
    do_write();
    if (!dead_) update_deadline(true);
    return !dead_;
  }

  // Acts on what the callbacks recorded, outside of nghttp2.
  void after_callbacks() {
    // Moved out first, so whatever is recorded during the loop lands in a fresh list and not in
    // the one being walked.
    auto closed = std::move(closed_);
    closed_.clear();
    for (auto& s : closed) abandon_stream(*s);
    auto ready = std::move(ready_);
    ready_.clear();
    auto self = shared_from_this();
    for (auto& s : ready) {
      // Posted, so no handler starts inside the current do_write or process_input. The stream may
      // close in between, or may have been completed and reset in the same input, hence the second
      // check.
      asio::post(socket_.get_executor(), [self, s]() {
        if (self->dead_ || s->closed) return;
        // The slot reaches the handler awaited inside (see abandon_stream). The signal holds
        // the task's cancellation state, so the stream lives until the task has ended, not
        // just until respond returns.
        asio::co_spawn(self->socket_.get_executor(), respond(self, s),
                       asio::bind_cancellation_slot(s->cancel_handler.slot(), [s](std::exception_ptr) {}));
      });
    }
  }

  // A stream closed by the client or with the connection: the handler still preparing
  // its answer is cancelled (and with it the backend call it awaits), the body dropped.
  static void abandon_stream(H2Stream& s) {
    if (s.handler_running) {
      // Cleared before the signal fires, so a repeated call does not cancel the same handler
      // twice.
      s.handler_running = false;
      s.cancel_handler.emit(asio::cancellation_type::terminal);
    }
    drop_stream_body(s);
  }

  // The body source goes now, which cancels its producer; a pull in progress is
  // cancelled and drops the source when it returns.
  static void drop_stream_body(H2Stream& s) {
    // `closed` must be set before this is called: otherwise pull would take the cancelled next()
    // for a failed body and submit a reset.
    if (s.pull_running) {
      s.cancel_pull.emit(asio::cancellation_type::terminal);
    } else {
      s.source.reset();
    }
  }

  static asio::awaitable<void> respond(std::shared_ptr<Http2Connection> self, StreamPtr s) {
    Response response;
    // Noted now because the request is moved into the handler below, while submit still needs to
    // know.
    s->head = s->request.method == "HEAD";
    if (s->header_too_large) {
      // The handler is not called, since on_header has thrown the request's fields away.
      response.status = 431;
    } else {
      s->handler_running = true;
      try {
        response = co_await self->handler_(std::move(s->request));
        s->handler_running = false;
      } catch (...) {
        s->handler_running = false;
        // A throwing handler costs its own stream only; the others go on. If it threw because the
        // stream was closed under it, there is nothing left to reset.
        if (!s->closed && !self->dead_) {
          nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
          self->do_write();
        }
        co_return;
      }
    }
    if (s->closed || self->dead_) co_return;  // `response` and its source go with this frame
    self->submit(s, response);
    self->do_write();
  }

  // Queues the answer in nghttp2 without sending it; the caller follows with do_write. The stream
  // must still be open.
  void submit(const StreamPtr& s, Response& response) {
    const bool head = s->head;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(response.headers.size() + 2);
    // HTTP/2 requires pseudo-header fields to come before the regular ones.
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& [name, value] : response.headers) {
      // HTTP/2 field names must be lower case.
      auto l = to_lower_ascii(name);
      if (!is_transport_header(l)) fields.emplace_back(std::move(l), value);
    }
    // A HEAD answer with a whole body still states that body's length. A streamed body's length is
    // not known yet, so none is given.
    if (!response.stream) fields.emplace_back("content-length", std::to_string(response.body.size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      // These entries point into `fields`, which must not change until the submission. Without the
      // no-copy flags nghttp2 takes its own copies, so `fields` may go when submit returns.
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }

    nghttp2_data_provider provider{};
    // nghttp2 keeps this raw pointer; the entry in streams_ keeps the object alive until
    // on_stream_close.
    provider.source.ptr = s.get();
    provider.read_callback = &read_body;
    bool with_body = false;
    if (head) {
      // Dropping the source at once stops a producer whose output would not be sent.
      response.stream.reset();
    } else if (response.stream) {
      s->source = std::move(response.stream);
      with_body = true;
    } else if (!response.body.empty()) {
      s->pending = std::move(response.body);
      s->offset = 0;
      // The whole body is already here, so read_body can mark the end together with its last bytes
      // and no pull is needed.
      s->eof = true;
      with_body = true;
    }
    // Without a provider the HEADERS frame itself ends the stream.
    int rv = nghttp2_submit_response(session_.get(), s->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    if (rv != 0) {
      s->source.reset();
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // One write in flight; frames are produced only while the output buffer is under its
  // limit, and body sources are pulled only then.
  void do_write() {
    // outbuf_ must not change while the socket write reads from it. A call refused here is not
    // lost, as the write's completion calls do_write again.
    if (writing_ || dead_) return;
    while (outbuf_.size() < limits::h2_output_buffer) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        finish();
        return;
      }
      if (n == 0) break;
      // The data belongs to nghttp2 and is valid only until the next mem_send, so it is copied.
      outbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // Sending can close streams too, for example with the last frame of an answer, so the records
    // are handled again before the idle deadline is worked out.
    after_callbacks();
    update_deadline(false);
    // With the buffer full, want_pull_ keeps its entries until the write has finished. A slow
    // client thus holds back the producers instead of filling memory.
    if (outbuf_.size() < limits::h2_output_buffer) start_pulls();
    if (outbuf_.empty()) {
      // The session wants neither direction, as after a GOAWAY with no streams left, and all
      // output is out.
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
        finish();
      }
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outbuf_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->finish();
                          return;
                        }
                        self->outbuf_.clear();
                        self->do_write();
                      });
  }

  void start_pulls() {
    auto wanted = std::move(want_pull_);
    want_pull_.clear();
    auto self = shared_from_this();
    for (auto& s : wanted) {
      if (s->closed || !s->source) {
        s->pulling = false;
        s->source.reset();
        continue;
      }
      // Posted because pull ends in do_write, which should not run inside the do_write that called
      // this. The stream is checked again when the task runs.
      asio::post(socket_.get_executor(), [self, s]() {
        if (s->closed || self->dead_) {
          s->pulling = false;
          s->source.reset();
          return;
        }
        s->pull_running = true;
        // As for respond: the stream outlives the task whose cancellation state it holds.
        asio::co_spawn(self->socket_.get_executor(), pull(self, s),
                       asio::bind_cancellation_slot(s->cancel_pull.slot(), [s](std::exception_ptr) {}));
      });
    }
  }

  // Fetches one item from the source. `pulling` keeps it to one pull per stream at a time, so
  // `pending` is empty when the new chunk arrives.
  static asio::awaitable<void> pull(std::shared_ptr<Http2Connection> self, StreamPtr s) {
    BodyItem item;
    bool failed = false;
    if (!s->closed && s->source) {
      try {
        item = co_await s->source->next();
      } catch (...) {
        failed = true;
      }
    }
    // Must be cleared before do_write below: read_body runs in there and queues the next pull only
    // when this is false.
    s->pulling = false;
    s->pull_running = false;
    if (s->closed || self->dead_) {
      s->source.reset();
      co_return;
    }
    if (failed || item.kind == BodyItem::Kind::Error) {
      s->source.reset();
      // A reset, not a normal end, so the client can tell a broken body from a complete one.
      nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      if (item.kind == BodyItem::Kind::End) {
        s->eof = true;
        s->source.reset();
      } else {
        s->pending = std::move(item.data);
        s->offset = 0;
      }
      // nghttp2 does not ask a deferred stream for data until it is resumed. After an empty chunk
      // read_body finds nothing and queues another pull; after End it returns zero bytes with the
      // end flag.
      nghttp2_session_resume_data(self->session_.get(), s->id);
    }
    self->do_write();
  }

  void finish() {
    if (dead_) return;
    // Set before the cancellations below, so code they wake sees a dead connection and submits
    // nothing. It also makes later calls return at once.
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      abandon_stream(*s);
    }
    streams_.clear();
    // These have left streams_ but were not yet acted on, so the loop above missed them.
    for (auto& s : closed_) abandon_stream(*s);
    closed_.clear();
    ready_.clear();
    for (auto& s : want_pull_) {
      s->pulling = false;
      s->source.reset();
    }
    want_pull_.clear();
    deadline_.cancel();
    boost::system::error_code ignored;
    // Closing makes the outstanding read and write complete with errors, which lets their holders
    // release the connection.
    socket_.close(ignored);
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks: record only.

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // Trailing header blocks have another category and belong to a stream that already exists.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self->streams_.emplace(frame->hd.stream_id, std::make_shared<H2Stream>(frame->hd.stream_id));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = self->find(frame->hd.stream_id);
    if (!s || s->header_too_large) return 0;
    // Same accounting as the HPACK table: name, value and 32 bytes each.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > limits::max_request_header) {
      s->header_too_large = true;
      s->request.headers.clear();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Pseudo-headers are not passed on as headers; those not matched below are dropped.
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
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    H2Stream* s = self->find(stream_id);
    if (!s || s->request.body_too_large) return 0;
    // A body of exactly the limit is accepted. Past it the bytes are dropped but the stream stays
    // open, so the request still completes and reaches the handler with the flag set.
    if (s->request.body.size() + len > limits::max_request_body) {
      s->request.body_too_large = true;
      s->request.body.clear();
      s->request.body.shrink_to_fit();
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // The end flag sits on HEADERS when the request has no body, otherwise on the last DATA frame
    // or on trailing headers.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = self->streams_.find(frame->hd.stream_id);
      if (it != self->streams_.end()) self->ready_.push_back(it->second);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    it->second->closed = true;
    // Kept in closed_ because cancelling here would run other code inside nghttp2.
    self->closed_.push_back(std::move(it->second));
    self->streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t avail = s->pending.size() - s->offset;
    if (avail > 0) {
      // With 20000 bytes pending and room for 16384 per call, the first call copies 16384 and the
      // second 3616, which empties the chunk.
      const std::size_t n = std::min(avail, length);
      std::memcpy(buf, s->pending.data() + s->offset, n);
      s->offset += n;
      if (s->offset == s->pending.size()) {
        s->pending.clear();
        s->offset = 0;
        if (s->eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    }
    if (s->eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (!s->pulling) {
      s->pulling = true;
      // The queue needs shared ownership, which the raw pointer from nghttp2 cannot give, so the
      // stream is looked up again.
      auto it = self->streams_.find(s->id);
      if (it != self->streams_.end()) self->want_pull_.push_back(it->second);
    }
    // Sets this stream's body aside until pull resumes it; other streams go on sending.
    return NGHTTP2_ERR_DEFERRED;
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  Handler handler_;
  std::string initial_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  // Open streams by id; when it is empty the connection counts as idle.
  std::map<std::int32_t, StreamPtr> streams_;
  std::vector<StreamPtr> ready_;      // requests complete, handler not yet started
  std::vector<StreamPtr> closed_;     // closed during the last nghttp2 call
  std::vector<StreamPtr> want_pull_;  // body sources to pull once the output buffer allows
  std::string outbuf_;                // bounded by limits::h2_output_buffer plus one frame
  bool writing_ = false;
  bool dead_ = false;
  // Whether deadline_ already runs as the idle time-out, so that writes do not restart it.
  bool idle_ = false;
};

}  // namespace

void start_http2(tcp::socket socket, std::string initial, Handler handler) {
  // Taken before the socket is moved into the connection.
  auto executor = socket.get_executor();
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(initial), std::move(handler));
  asio::co_spawn(executor, [connection]() { return connection->run(); }, asio::detached);
}

}  // namespace kestorin::server
