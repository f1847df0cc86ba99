// Cleartext HTTP/2 connections (prior knowledge). One nghttp2 session per connection,
// touched only on the connection's executor; nghttp2 callbacks only record what happened
// (and keep the flow-control books) and the connection acts on it after mem_recv/mem_send
// return.
//
// Request bodies are held whole until the handler takes them, so flow control is what bounds
// them: a stream's window reopens as its bytes are appended to its body (up to the body
// limit), the connection's window only while what this connection holds, and what all of
// them hold, stay within their budgets. A connection that cannot receive any more refuses
// the streams still sending, newest first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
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
#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "transport/connection.h"
#include "transport/connection_fault.h"

namespace kestorin::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = asio::steady_timer::clock_type;

// Request-body bytes held by every HTTP/2 connection of the process together.
std::atomic<std::size_t> all_connections_buffered{0};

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
  bool eof = false;
  BodySourcePtr source;
  bool pulling = false;                 // a pull is queued or running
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

struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::string initial, Handler handler, Http2Timeouts timeouts)
      : socket_(std::move(socket)),
        timeouts_(timeouts),
        timer_(socket_.get_executor(), timeouts.idle),
        idle_since_(Clock::now()),
        now_(idle_since_),
        handler_(std::move(handler)),
        initial_(std::move(initial)) {}

  ~Http2Connection() {
    // Every stream gives its bytes back when it ends; this only guards the shared count.
    if (buffered_ > 0) all_connections_buffered.fetch_sub(buffered_, std::memory_order_relaxed);
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      if (!init_session()) {
        finish();
        co_return;
      }
      asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
      bool ok = process_input(reinterpret_cast<const std::uint8_t*>(initial_.data()), initial_.size());
      initial_.clear();
      initial_.shrink_to_fit();
      std::vector<std::uint8_t> buf(16384);
      while (ok && !dead_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec || dead_) break;
        ok = process_input(buf.data(), n);
      }
    } catch (...) {
      failed(0, std::current_exception());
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
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
    // Windows reopen as we take the bytes in (grant), not as nghttp2 parses them.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    nghttp2_session* raw = nullptr;
    int rv = nghttp2_session_server_new2(&raw, cbs, this, option.get());
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    session_.reset(raw);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits::max_request_header)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits::h2_stream_window},
    };
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                                 static_cast<std::int32_t>(limits::h2_connection_window)) == 0;
  }

  // ---- failures: logged once, confined to the stream (or the connection) they hit ----

  void failed(std::int32_t stream_id, std::exception_ptr failure) noexcept {
    try {
      if (stream_id > 0) {
        log::server().error("HTTP/2 stream {} failed: {}; stream reset", stream_id, describe_fault(failure));
      } else {
        log::server().error("HTTP/2 connection failed: {}; connection closed", describe_fault(failure));
      }
    } catch (...) {
    }
    if (stream_id > 0 && !dead_ && session_) {
      try {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
        do_write();
        return;
      } catch (...) {
      }
    }
    finish();
  }

  // Runs `f` at an entry point of the connection (a completion handler, a posted task).
  template <class F>
  void guarded(std::int32_t stream_id, F&& f) noexcept {
    try {
      f();
    } catch (...) {
      failed(stream_id, std::current_exception());
    }
  }

  // For nghttp2 callbacks: an exception must not cross the C library. A stream's failure
  // resets that stream; anything else ends the connection.
  template <class F>
  static int callback(void* user, std::int32_t stream_id, F&& f) noexcept {
    auto* self = static_cast<Http2Connection*>(user);
    try {
      return f(*self);
    } catch (...) {
      auto failure = std::current_exception();
      try {
        if (stream_id > 0) {
          log::server().error("HTTP/2 stream {} failed: {}; stream reset", stream_id, describe_fault(failure));
          nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
          if (auto* s = self->find(stream_id)) {
            s->refused = true;
            self->release(*s);
          }
          return 0;
        }
        log::server().error("HTTP/2 connection failed: {}; connection closed", describe_fault(failure));
      } catch (...) {
      }
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // ---- time-outs ----

  // One timer for the connection: it wakes at the earliest deadline it was given, and the
  // deadlines are worked out again from the streams each time.
  static asio::awaitable<void> watchdog(std::shared_ptr<Http2Connection> self) {
    while (!self->dead_) {
      co_await self->timer_.async_wait(use_nothrow);
      if (self->dead_) break;
      self->guarded(0, [&] { self->check_deadlines(); });
    }
  }

  void arm(Clock::time_point at) {
    if (at < timer_.expiry()) timer_.expires_at(at);
  }

  // A stream whose request makes no progress for the idle time is reset; when nothing else
  // is going on (no stream at all, or only stalled ones) the connection says GOAWAY instead.
  // Streams being answered are left to the handler's and the body source's own time-outs.
  void check_deadlines() {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    if (!closing_since_ && streams_.empty()) {
      if (now >= idle_since_ + timeouts_.idle) {
        go_away();
      } else {
        next = idle_since_ + timeouts_.idle;
      }
    } else if (!closing_since_) {
      bool busy = false;
      std::vector<StreamPtr> stalled;
      for (auto& [id, s] : streams_) {
        if (s->dispatched) {
          busy = true;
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
      } else if (!stalled.empty()) {
        for (auto& s : stalled) refuse(*s, NGHTTP2_CANCEL);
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

  void go_away() {
    closing_since_ = Clock::now();
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    do_write();
  }

  // ---- request-body budgets ----

  void charge(H2Stream& s, std::size_t n) {
    s.charged += n;
    buffered_ += n;
    all_connections_buffered.fetch_add(n, std::memory_order_relaxed);
  }

  void release(H2Stream& s) {
    if (s.charged == 0) return;
    buffered_ -= s.charged;
    all_connections_buffered.fetch_sub(s.charged, std::memory_order_relaxed);
    s.charged = 0;
  }

  // Reopens the connection window for body bytes taken in, as far as the budgets allow: what
  // this connection holds plus what the client may still send stays within its budget, and
  // nothing is granted while all connections together hold their total.
  void grant() {
    if (owed_ == 0 || dead_) return;
    const std::size_t window = limits::h2_connection_window;
    const std::size_t window_left = window - std::min(owed_, window);
    const std::size_t exposure = buffered_ + window_left;
    const std::size_t room =
        exposure < limits::h2_connection_body_budget ? limits::h2_connection_body_budget - exposure : 0;
    const std::size_t all = all_connections_buffered.load(std::memory_order_relaxed);
    const std::size_t room_all = all < limits::h2_total_body_budget ? limits::h2_total_body_budget - all : 0;
    const std::size_t n = std::min({owed_, room, room_all});
    if (n == 0) return;
    if (nghttp2_session_consume_connection(session_.get(), n) == 0) owed_ -= n;
  }

  // When the client cannot send another body byte and the budgets allow no more, the streams
  // still receiving their bodies are refused, newest first, until the window can reopen;
  // REFUSED_STREAM tells the client nothing was processed, so it may retry.
  void relieve() {
    grant();
    auto spent = [&] {
      return !dead_ && nghttp2_session_want_read(session_.get()) != 0 &&
             nghttp2_session_get_local_window_size(session_.get()) <= 0;
    };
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

  void refuse(H2Stream& s, std::uint32_t error_code) {
    s.refused = true;
    s.last_progress = Clock::now();  // the reset should be out long before this runs out
    release(s);
    std::string().swap(s.request.body);
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, error_code);
    queued_ = true;
  }

  // ---- input ----

  bool process_input(const std::uint8_t* data, std::size_t n) {
    now_ = Clock::now();
    if (n > 0) {
      auto rv = nghttp2_session_mem_recv(session_.get(), data, n);
      if (rv < 0) {
        finish();
        return false;
      }
    }
    after_callbacks();
    do_write();
    return !dead_;
  }

  // Acts on what the callbacks recorded, outside of nghttp2.
  void after_callbacks() {
    auto closed = std::move(closed_);
    closed_.clear();
    for (auto& s : closed) abandon_stream(*s);
    if (!closed.empty() && streams_.empty()) {
      idle_since_ = Clock::now();
      arm(idle_since_ + timeouts_.idle);
    }
    if (opened_) {
      opened_ = false;
      arm(Clock::now() + timeouts_.idle);
    }
    auto ready = std::move(ready_);
    ready_.clear();
    auto self = shared_from_this();
    for (auto& s : ready) {
      asio::post(socket_.get_executor(), [self, s]() {
        if (self->dead_ || s->closed) return;
        self->guarded(s->id, [&] {
          // The slot reaches the handler awaited inside (see abandon_stream). The signal holds
          // the task's cancellation state, so the stream lives until the task has ended, not
          // just until respond returns. respond catches everything itself.
          asio::co_spawn(self->socket_.get_executor(), respond(self, s),
                         asio::bind_cancellation_slot(s->cancel_handler.slot(), [self, s](std::exception_ptr e) {
                           if (e) self->failed(s->id, e);
                         }));
        });
      });
    }
    relieve();
  }

  // A stream closed by the client or with the connection: the handler still preparing
  // its answer is cancelled (and with it the backend call it awaits), the body dropped.
  void abandon_stream(H2Stream& s) {
    if (s.handler_running) {
      s.handler_running = false;
      s.cancel_handler.emit(asio::cancellation_type::terminal);
    } else {
      release(s);  // a running handler gives its body back when it returns
    }
    drop_stream_body(s);
  }

  // The body source goes now, which cancels its producer; a pull in progress is
  // cancelled and drops the source when it returns.
  static void drop_stream_body(H2Stream& s) {
    if (s.pull_running) {
      s.cancel_pull.emit(asio::cancellation_type::terminal);
    } else {
      s.source.reset();
    }
  }

  void dispatch(const StreamPtr& s) {
    if (s->dispatched || s->refused) return;
    s->dispatched = true;
    ready_.push_back(s);
  }

  static asio::awaitable<void> respond(std::shared_ptr<Http2Connection> self, StreamPtr s) {
    Response response;
    bool answered = true;
    s->head = s->request.method == "HEAD";
    if (s->header_too_large) {
      response.status = 431;
    } else {
      s->handler_running = true;
      std::exception_ptr failure;
      try {
        response = co_await self->handler_(std::move(s->request));
      } catch (...) {
        failure = std::current_exception();
      }
      const bool cancelled = !s->handler_running;  // the stream closed under it
      s->handler_running = false;
      if (failure) {
        answered = false;
        if (!cancelled && !s->closed && !self->dead_) self->failed(s->id, failure);
      }
    }
    // The request (and its body) went with the handler's frame.
    self->guarded(s->id, [&] {
      self->release(*s);
      if (!self->dead_) self->relieve();
      if (answered && !s->closed && !self->dead_) self->submit(s, response);
      self->do_write();
    });
    // `response` and its source go with this frame when the stream is gone.
  }

  // A field HTTP/2 cannot carry (CR, LF, NUL or another control character in the value, a
  // name that is no token) must not reach the client, nor make it reset the stream: the
  // answer becomes a bare 502, as for any unusable upstream answer.
  static bool fields_sendable(const std::vector<std::pair<std::string, std::string>>& fields, std::string& bad) {
    for (const auto& [name, value] : fields) {
      if (name.empty() || name[0] == ':') continue;
      const bool ok =
          nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) != 0 &&
          nghttp2_check_header_value_rfc9113(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) != 0;
      if (!ok) {
        bad = name;
        return false;
      }
    }
    return true;
  }

  void submit(const StreamPtr& s, Response& response) {
    const bool head = s->head;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(response.headers.size() + 2);
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& [name, value] : response.headers) {
      auto l = to_lower_ascii(name);
      if (!is_transport_header(l)) fields.emplace_back(std::move(l), std::string(trim_ows(value)));  // HTTP/2 forbids it; it means nothing
    }
    if (std::string bad; !fields_sendable(fields, bad)) {
      log::server().error("HTTP/2 stream {}: answer header {} cannot be sent; answered 502", s->id,
                          escape_controls(utf8_lossy(bad)));
      response = Response{};
      response.status = 502;
      fields.clear();
      fields.emplace_back(":status", "502");
    }
    if (!response.stream) fields.emplace_back("content-length", std::to_string(response.body.size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &read_body;
    bool with_body = false;
    if (head) {
      response.stream.reset();
    } else if (response.stream) {
      s->source = std::move(response.stream);
      with_body = true;
    } else if (!response.body.empty()) {
      s->pending = std::move(response.body);
      s->offset = 0;
      s->eof = true;
      with_body = true;
    }
    int rv = nghttp2_submit_response(session_.get(), s->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    if (rv != 0) {
      s->source.reset();
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // ---- output ----

  // One write in flight; frames are produced only while the output buffer is under its
  // limit, and body sources are pulled only then.
  void do_write() {
    if (writing_ || dead_) return;
    do {
      queued_ = false;
      while (outbuf_.size() < limits::h2_output_buffer) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
          finish();
          return;
        }
        if (n == 0) break;
        outbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      after_callbacks();
      if (dead_) return;
    } while (queued_ && outbuf_.size() < limits::h2_output_buffer);  // refusals made just now
    if (outbuf_.size() < limits::h2_output_buffer) start_pulls();
    if (outbuf_.empty()) {
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
        close_gracefully();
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
                        self->guarded(0, [&] {
                          self->outbuf_.clear();
                          self->do_write();
                        });
                      });
  }

  // The session is over (our GOAWAY is out, or the client's and every stream ended): our
  // side is shut, and what the client still sends is read and dropped for a short while
  // so the last frames are not lost to a reset.
  void close_gracefully() {
    if (shut_down_) return;
    shut_down_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!closing_since_) closing_since_ = Clock::now();
    arm(*closing_since_ + limits::client_lingering_close);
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
      asio::post(socket_.get_executor(), [self, s]() {
        if (s->closed || self->dead_) {
          s->pulling = false;
          s->source.reset();
          return;
        }
        self->guarded(s->id, [&] {
          s->pull_running = true;
          // As for respond: the stream outlives the task whose cancellation state it holds.
          asio::co_spawn(self->socket_.get_executor(), pull(self, s),
                         asio::bind_cancellation_slot(s->cancel_pull.slot(), [self, s](std::exception_ptr e) {
                           if (e) self->failed(s->id, e);
                         }));
        });
      });
    }
  }

  static asio::awaitable<void> pull(std::shared_ptr<Http2Connection> self, StreamPtr s) {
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
        }
        nghttp2_session_resume_data(self->session_.get(), s->id);
      }
      self->do_write();
    });
  }

  void finish() {
    if (dead_) return;
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      abandon_stream(*s);
    }
    streams_.clear();
    for (auto& s : closed_) abandon_stream(*s);
    closed_.clear();
    ready_.clear();
    for (auto& s : want_pull_) {
      s->pulling = false;
      s->source.reset();
    }
    want_pull_.clear();
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- nghttp2 callbacks: record only ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return callback(user, frame->hd.stream_id, [&](Http2Connection& self) {
      self.streams_.emplace(frame->hd.stream_id, std::make_shared<H2Stream>(frame->hd.stream_id, self.now_));
      self.opened_ = true;
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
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

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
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

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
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

  // An answer given before its request was complete (413, 431): once it is out, the client
  // is told to stop sending, without error.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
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

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    return callback(user, 0, [&](Http2Connection& self) {
      auto it = self.streams_.find(stream_id);
      if (it == self.streams_.end()) return 0;
      it->second->closed = true;
      self.closed_.push_back(std::move(it->second));
      self.streams_.erase(it);
      return 0;
    });
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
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

  tcp::socket socket_;
  Http2Timeouts timeouts_;
  asio::steady_timer timer_;
  Clock::time_point idle_since_;                // when the last stream ended (or the connection began)
  std::optional<Clock::time_point> closing_since_;  // GOAWAY submitted or our side shut
  Clock::time_point now_;                       // when the input being parsed arrived
  bool opened_ = false;                         // a stream began in the last nghttp2 call
  Handler handler_;
  std::string initial_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<std::int32_t, StreamPtr> streams_;
  std::vector<StreamPtr> ready_;      // requests complete, handler not yet started
  std::vector<StreamPtr> closed_;     // closed during the last nghttp2 call
  std::vector<StreamPtr> want_pull_;  // body sources to pull once the output buffer allows
  std::string outbuf_;                // bounded by limits::h2_output_buffer plus one frame
  std::size_t buffered_ = 0;          // request-body bytes held by this connection's streams
  std::size_t owed_ = 0;              // body bytes taken in whose connection window is not yet reopened
  bool writing_ = false;
  bool queued_ = false;  // frames submitted after the last mem_send
  bool dead_ = false;
  bool shut_down_ = false;
};

}  // namespace

void start_http2(tcp::socket socket, std::string initial, Handler handler, Http2Timeouts timeouts) {
  auto executor = socket.get_executor();
  auto connection =
      std::make_shared<Http2Connection>(std::move(socket), std::move(initial), std::move(handler), timeouts);
  asio::co_spawn(executor, [connection]() { return connection->run(); }, asio::detached);
}

}  // namespace kestorin::transport
