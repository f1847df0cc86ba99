#pragma once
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
//
// The connection's parts, a file each: its life and its input (http2_connection.cpp), the
// nghttp2 callbacks (http2_callbacks.cpp), the request-body budgets (http2_flow_control.cpp),
// the stall and idle deadlines (http2_deadlines.cpp), the answers' body sources
// (http2_body_sources.cpp) and writing (http2_writing.cpp). Only start_http2
// (transport/connection.h) is used from outside.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/connection.h"
#include "transport/http2_stream.h"

namespace kestorin::transport::detail {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(boost::asio::ip::tcp::socket socket, std::string initial, Handler handler, ConnectionTimeouts timeouts);
  ~Http2Connection();

  boost::asio::awaitable<void> run();

 private:
  using tcp = boost::asio::ip::tcp;

  bool init_session();

  // ---- failures: logged once, confined to the stream (or the connection) they hit ----

  void failed(std::int32_t stream_id, std::exception_ptr failure) noexcept;
  // The one line a failure is logged with: a stream (id > 0) is reset, else the connection closes.
  static void log_failure(std::int32_t stream_id, const std::exception_ptr& failure);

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
        log_failure(stream_id, failure);
        if (stream_id > 0) {
          nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
          if (auto* s = self->find(stream_id)) {
            s->refused = true;
            self->release(*s);
          }
          return 0;
        }
      } catch (...) {
      }
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // ---- input and the streams' lives (http2_connection.cpp) ----

  bool process_input(const std::uint8_t* data, std::size_t n);
  // Acts on what the callbacks recorded, outside of nghttp2.
  void after_callbacks();
  // A stream closed by the client or with the connection: the handler still preparing
  // its answer is cancelled (and with it the backend call it awaits), the body dropped.
  void abandon_stream(H2Stream& s);
  void dispatch(const StreamPtr& s);
  // Runs `task` for `s` on the connection's executor, cancelled through `signal` (one of the
  // stream's). The signal holds the task's cancellation state, so the stream lives until the
  // task has ended, not just until it returns; a failure the task lets out resets the stream.
  void spawn_stream_task(const StreamPtr& s, boost::asio::cancellation_signal& signal,
                         boost::asio::awaitable<void> task);
  static boost::asio::awaitable<void> respond(std::shared_ptr<Http2Connection> self, StreamPtr s);
  void finish();
  H2Stream* find(std::int32_t id);

  // ---- time-outs (http2_deadlines.cpp) ----

  // One timer for the connection: it wakes at the earliest deadline it was given, and the
  // deadlines are worked out again from the streams each time.
  static boost::asio::awaitable<void> watchdog(std::shared_ptr<Http2Connection> self);
  void arm(Clock::time_point at);
  // A stream whose request makes no progress for the idle time is reset; when nothing else
  // is going on (no stream at all, or only stalled ones) the connection says GOAWAY instead.
  // Streams being answered are left to the handler's and the body source's own time-outs,
  // except for the write stall: a stream whose answer has bytes at hand that the client takes
  // none of for that long is reset, and a connection whose socket takes none is closed.
  void check_deadlines();
  // `s` has answer bytes at hand for the client from now.
  void answer_waiting(H2Stream& s);
  void go_away();
  // The session is over (our GOAWAY is out, or the client's and every stream ended): our
  // side is shut, and what the client still sends is read and dropped for a short while
  // so the last frames are not lost to a reset.
  void close_gracefully();

  // ---- request-body budgets (http2_flow_control.cpp) ----

  void charge(H2Stream& s, std::size_t n);
  void release(H2Stream& s);
  // Reopens the connection window for body bytes taken in, as far as the budgets allow: what
  // this connection holds plus what the client may still send stays within its budget, and
  // nothing is granted while all connections together hold their total.
  void grant();
  // When the client cannot send another body byte and the budgets allow no more, the streams
  // still receiving their bodies are refused, newest first, until the window can reopen;
  // REFUSED_STREAM tells the client nothing was processed, so it may retry.
  void relieve();
  void refuse(H2Stream& s, std::uint32_t error_code);

  // ---- answers (http2_writing.cpp) ----

  // A field HTTP/2 cannot carry (CR, LF, NUL or another control character in the value, a
  // name that is no token) must not reach the client, nor make it reset the stream: the
  // answer becomes a bare 502, as for any unusable upstream answer.
  static bool fields_sendable(const std::vector<std::pair<std::string, std::string>>& fields, std::string& bad);
  void submit(const StreamPtr& s, Response& response);
  // One write in flight; frames are produced only while the output buffer is under its
  // limit, and body sources are pulled only then.
  void do_write();
  // Writes the output from `written_` on, noting each time the client takes some.
  void write_rest();

  // ---- answers' body sources (http2_body_sources.cpp) ----

  // The body source goes now, which cancels its producer; a pull in progress is
  // cancelled and drops the source when it returns.
  static void drop_stream_body(H2Stream& s);
  void start_pulls();
  static boost::asio::awaitable<void> pull(std::shared_ptr<Http2Connection> self, StreamPtr s);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  // ---- nghttp2 callbacks: record only (http2_callbacks.cpp) ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  // An answer given before its request was complete (413, 431): once it is out, the client
  // is told to stop sending, without error.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user);

  // Request-body bytes held by every HTTP/2 connection of the process together.
  static std::atomic<std::size_t> all_connections_buffered;

  tcp::socket socket_;
  ConnectionTimeouts timeouts_;
  boost::asio::steady_timer timer_;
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
  std::size_t written_ = 0;          // of outbuf_, by the write in flight
  Clock::time_point last_written_;   // the write in flight began, or the socket last took bytes
  Clock::time_point drained_at_;     // the socket last took all of the output
  bool queued_ = false;  // frames submitted after the last mem_send
  bool dead_ = false;
  bool shut_down_ = false;
};

}  // namespace kestorin::transport::detail
