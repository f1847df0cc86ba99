// HTTP/1.1 connections: requests are read and answered one at a time, in order, so
// pipelined requests wait in the read buffer until the previous answer is out.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"
#include "transport/chunk_framing.h"
#include "transport/connection.h"
#include "transport/connection_fault.h"
#include "transport/request_framing.h"
#include "wire/status_line.h"

namespace kestorin::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

using namespace std::string_view_literals;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = asio::steady_timer::clock_type;

enum class StreamOutcome { finished, aborted };

// How an answer's head delimits its body: a length, chunks, or (neither) the connection's end.
struct BodyFraming {
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// The head's fields come from an arena on the stack of write_head: Beast allocates every
// field on its own otherwise, a handful of allocations an answer.
using HeadFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;

// Every answer head is Beast's, with the phrase from the one table the logs use too, written
// into `out` (replacing what it held) so that the body can go in the same write.
void write_head(std::string& out, unsigned status, unsigned version, bool keep_alive, const http::HeaderList& headers,
                BodyFraming framing) {
  std::array<std::byte, limits::answer_head_arena> arena;
  std::pmr::monotonic_buffer_resource pool(arena.data(), arena.size());
  bhttp::response<bhttp::empty_body, HeadFields> res(std::piecewise_construct, std::make_tuple(),
                                                     std::make_tuple(HeadFields::allocator_type(&pool)));
  res.version(version >= 11 ? 11 : 10);
  res.result(status);
  if (const auto phrase = http::reason_phrase(status); !phrase.empty()) res.reason(phrase);
  res.keep_alive(keep_alive);
  for (const auto& [name, value] : headers) {
    if (!is_transport_header(name)) res.insert(name, value);
  }
  if (framing.length) res.content_length(*framing.length);
  if (framing.chunked) res.chunked(true);

  // The fields' own writer, which the serializer's head phase yields too, read without the
  // serializer's views layered over its buffers (a third of this function's work).
  const HeadFields::writer writer(res, res.version(), res.result_int());
  out.clear();
  append_buffers(out, writer.get());
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::string initial, Handler handler, ConnectionTimeouts timeouts)
      : socket_(std::move(socket)),
        timeouts_(timeouts),
        watchdog_timer_(socket_.get_executor(), timeouts.idle),
        close_at_(watchdog_timer_.expiry()),
        handler_(std::move(handler)),
        watch_wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
    // Writes that cannot complete at once must say so instead of blocking (write_response).
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    auto buf = buffer_.prepare(initial.size());
    asio::buffer_copy(buf, asio::buffer(initial));
    buffer_.commit(initial.size());
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), watchdog(self), LogConnectionFault{"HTTP/1"});
    // Whatever a library throws while this connection is served ends this connection only.
    std::exception_ptr fault;
    try {
      bool keep_going = true;
      while (keep_going && socket_.is_open()) keep_going = co_await serve_one();
    } catch (...) {
      fault = std::current_exception();
    }
    log_connection_fault("HTTP/1", fault);
    finish();
  }

  // The cancellation slot the connection's coroutine is started with: emitting on it
  // cancels whatever a running handler awaits.
  asio::cancellation_slot client_left_slot() { return client_left_.slot(); }

 private:
  // Closes the socket once `close_at_` has passed with no handler or stream running.
  // Phases push the deadline later with a plain store; the timer wakes at the old expiry,
  // finds the new deadline and sleeps again, so a busy connection touches no timer.
  static asio::awaitable<void> watchdog(std::shared_ptr<Http1Connection> self) {
    auto& timer = self->watchdog_timer_;
    while (!self->done_) {
      co_await timer.async_wait(use_nothrow);
      if (self->done_) break;
      const auto now = Clock::now();
      if (self->unbounded_) {
        timer.expires_at(now + self->timeouts_.idle);
      } else if (self->close_at_ <= now) {
        // As if the client had left: the answer's source goes when the write fails.
        if (self->awaiting_room_) {
          log::server().debug("HTTP/1 client took nothing of its answer in time; connection closed");
        }
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        break;
      } else if (timer.expiry() <= now) {
        timer.expires_at(self->close_at_);
      }  // else woken by an earlier deadline, which the timer already holds
    }
  }

  // The connection closes `after` from now unless a later phase moves the deadline.
  void arm_deadline(Clock::duration after) {
    unbounded_ = false;
    close_at_ = Clock::now() + after;
    // Only an earlier deadline must reach the sleeping watchdog at once.
    if (close_at_ < watchdog_timer_.expiry()) watchdog_timer_.expires_at(close_at_);
  }

  // A handler may wait on its backend, and a stream may idle, for as long as their own
  // time-outs allow.
  void suspend_deadline() { unbounded_ = true; }

  void finish() {
    done_ = true;
    watchdog_timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  using Incoming = FramedRequest;

  // Reads and answers one request; false when the connection must end.
  asio::awaitable<bool> serve_one() {
    arm_deadline(timeouts_.idle);
    // The read the last handler left outstanding brings this request's first bytes, or
    // the client's end. Bytes already here (pipelined) come first: the read is called off
    // and the parser reads on its own.
    if (watch_pending_ && buffer_.size() != 0) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
    co_await await_watch();
    // The end was reported to the watch only: a read now would wait for a wake-up that
    // has already come.
    if (client_gone_) co_return false;

    // After an answer that needed no waiting no watch read was left: the next request's
    // first bytes are read here.
    if (buffer_.size() == 0) {
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), use_nothrow);
      if (ec) co_return false;  // the client's end, a reset, or the idle deadline
      buffer_.commit(n);
    }

    auto incoming = co_await read_request();
    if (!incoming) co_return false;
    const bool too_large = incoming->request.body_too_large;

    suspend_deadline();
    // Answers that need no waiting skip the client watch.
    std::optional<Response> answer = handler_.try_immediate(incoming->request);
    if (!answer) {
      // A read on the client stays outstanding while the handler runs, so a client that
      // leaves while its answer is being prepared cancels the handler and, through it, the
      // backend call it awaits. The read is not cancelled when the handler is done: it goes
      // on to wait for the next request. When the client left or the handler threw, the
      // request is dropped unanswered (other connections go on). Not `co_return co_await`
      // inside the try: g++ 12 then lets the exception escape.
      if (!watch_pending_) start_watch();
      serving_ = true;
      std::string method = incoming->request.method;  // short: kept inline, no allocation
      std::exception_ptr fault;
      try {
        auto call = handler_(std::move(incoming->request));
        Response response = co_await std::move(call);
        answer.emplace(std::move(response));
      } catch (...) {
        fault = std::current_exception();
      }
      serving_ = false;
      // A handler cancelled because its client left ends by throwing: nothing to report.
      if (fault && !client_gone_) log_handler_fault(method, fault);
      if (client_gone_) answer.reset();
    }
    if (!answer) co_return false;

    const bool ok = co_await write_response(*answer, incoming->version, incoming->keep_alive, incoming->head);
    if (ok && too_large) co_await linger();
    co_return ok && incoming->keep_alive;
  }

  // The next request, read through the framing rules (Beast's parser and the limits around
  // it) from the buffer first, the socket read only for what the buffer lacks; refusals are
  // answered here. Nothing when the connection must end.
  asio::awaitable<std::optional<Incoming>> read_request() {
    RequestFraming framing;
    bool continued = false;
    bool body_deadline = false;
    for (;;) {
      const auto bytes = buffer_.data();
      buffer_.consume(framing.put(std::string_view(static_cast<const char*>(bytes.data()), bytes.size())));
      switch (framing.phase()) {
        case RequestFraming::Phase::done:
          co_return framing.take();
        case RequestFraming::Phase::refused:
          co_await write_error(refusal_status(framing.refusal()), framing.version());
          co_return std::nullopt;
        case RequestFraming::Phase::body:
          if (!body_deadline) {
            body_deadline = true;
            arm_deadline(timeouts_.idle);
          }
          if (!continued && framing.expects_continue()) {
            continued = true;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(cont), use_nothrow);
            if (wec) co_return std::nullopt;
          }
          break;
        case RequestFraming::Phase::head:
          break;
      }
      // The client's end or a reset mid-request, or the idle deadline: no answer.
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(limits::client_read_size), use_nothrow);
      if (ec) co_return std::nullopt;
      buffer_.commit(n);
    }
  }

  static void log_handler_fault(const std::string& method, std::exception_ptr fault) {
    try {
      log::server().error("Request handler failed, connection closed: {} request: {}",
                          escape_controls(utf8_lossy(method)), describe_fault(fault));
    } catch (...) {
    }
  }

  // Reads whatever the client sends next into the request buffer. Its end tells a client
  // that left (a running handler is cancelled) from one that sent more (pipelined bytes,
  // kept up to the header limit while a handler runs or a body streams).
  void start_watch() {
    auto space = buffer_.prepare(4096);
    watch_pending_ = true;
    socket_.async_read_some(space, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      try {
        self->on_watch_read(ec, n);
      } catch (...) {
        // A plain completion handler: nothing above it would catch this. The connection
        // ends as if the client had left.
        log_connection_fault("HTTP/1", std::current_exception());
        self->watch_pending_ = false;
        self->client_gone_ = true;
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        if (self->serving_) self->client_left_.emit(asio::cancellation_type::terminal);
        self->watch_wake_.cancel();
      }
    });
  }

  void on_watch_read(boost::system::error_code ec, std::size_t n) {
    watch_pending_ = false;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      // An end or reset is reported once: the reactor would not wake a later read for it.
      client_gone_ = true;
      if (serving_) client_left_.emit(asio::cancellation_type::terminal);
    }
    if (!ec && serving_ && buffer_.size() < limits::max_request_header) {
      start_watch();
      return;
    }
    watch_wake_.cancel();
  }

  // Returns once no watch read is outstanding (the timer only ever wakes by cancel()).
  asio::awaitable<void> await_watch() {
    while (watch_pending_) co_await watch_wake_.async_wait(use_nothrow);
  }

  asio::awaitable<bool> write_response(Response& response, unsigned version, bool keep_alive, bool head) {
    if (response.stream && !head) co_return co_await write_streamed(response, version, keep_alive);
    response.stream.reset();

    // 1xx, 204 and 304 answers carry no body and no length.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    BodyFraming framing;
    if (!bodiless) framing.length = response.body.size();
    write_head(out_, response.status, version, keep_alive, response.headers, framing);

    const bool send_body = !head && !bodiless && !response.body.empty();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_),
                                                    asio::buffer(response.body.data(), send_body ? response.body.size() : 0)};
    co_return co_await write_all(buffers);
  }

  asio::awaitable<bool> write_streamed(Response& response, unsigned version, bool keep_alive) {
    const bool chunked = version >= 11;
    // An HTTP/1.0 client learns the end of the body from the end of the connection.
    // The head goes out with the first of the body that is at hand.
    write_head(out_, response.status, version, keep_alive && chunked, response.headers,
               BodyFraming{.length = std::nullopt, .chunked = chunked});

    // A stream may idle for as long as its producer does; only the client ends it, by leaving
    // or by taking nothing of what waits for it (write_all). Its end, seen by the watch read,
    // cancels whatever the relay awaits (the source's producer with it); pipelined bytes are
    // kept for the next request, up to the header limit.
    suspend_deadline();
    serving_ = true;
    if (!watch_pending_ && !client_gone_ && buffer_.size() < limits::max_request_header) start_watch();
    StreamOutcome outcome = StreamOutcome::aborted;
    if (!client_gone_) {
      try {
        outcome = co_await relay(*response.stream, chunked);
      } catch (...) {
        // The source failed in a way of its own, or the client's end cancelled a wait.
      }
    }
    serving_ = false;
    // Client gone or body failed: the source goes now, which cancels its producer.
    response.stream.reset();
    release_output();
    // The client may have left just as the body ended: its close lost the race.
    if (client_gone_) co_return false;
    co_return outcome == StreamOutcome::finished && chunked && keep_alive;
  }

  // Pulls items and writes them framed. What the source has at hand goes out in one write;
  // the next item is pulled only once that write is done, so a client that reads slowly
  // holds the source back.
  asio::awaitable<StreamOutcome> relay(BodySource& source, bool chunked) {
    for (;;) {
      std::optional<StreamOutcome> over;
      while (!over && out_.size() < limits::stream_write_gather) {
        auto item = source.ready();
        if (!item) break;
        over = frame(*item, chunked);
      }
      const bool full = !over && out_.size() >= limits::stream_write_gather;
      if (!out_.empty() && !co_await write_output()) co_return StreamOutcome::aborted;
      if (over) co_return *over;
      if (full) continue;
      if (auto end = frame(co_await source.next(), chunked)) {
        // What came before the end (or the failure) is written first.
        if (!out_.empty() && !co_await write_output()) co_return StreamOutcome::aborted;
        co_return *end;
      }
    }
  }

  // Appends an item to the output as it goes on the wire; the outcome when it ends the body.
  std::optional<StreamOutcome> frame(const BodyItem& item, bool chunked) {
    switch (item.kind) {
      case BodyItem::Kind::Chunk:
        if (item.data.empty()) return std::nullopt;
        if (chunked) {
          append_chunk(out_, item.data);
        } else {
          out_ += item.data;
        }
        return std::nullopt;
      case BodyItem::Kind::End:
        if (chunked) append_last_chunk(out_);
        return StreamOutcome::finished;
      case BodyItem::Kind::Error:
        // No last chunk: the client sees a truncated body, not a complete one.
        return StreamOutcome::aborted;
    }
    return StreamOutcome::aborted;
  }

  // Writes `buffers` of an answer (the deadline suspended): what the socket takes at once (most
  // answers fit in its send buffer, and spare the trip through the event loop), the rest as it
  // makes room. Each wait for room is bounded by the write stall: a client that takes nothing
  // for that long is gone, its connection closed. False when the client is gone (or its end
  // cancelled the wait).
  template <class Buffers>
  asio::awaitable<bool> write_all(const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    bool waited = false;
    bool ok = true;
    while (ok && beast::buffer_bytes(rest) > 0) {
      boost::system::error_code ec;
      rest.consume(socket_.write_some(rest, ec));
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        ok = false;
        break;
      }
      waited = true;
      awaiting_room_ = true;
      arm_deadline(timeouts_.write_stall);
      std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_write, use_nothrow);
      awaiting_room_ = false;
      ok = !ec;
    }
    // Back to the answer's own pace: a stream waits on its source for as long as that takes.
    if (waited) suspend_deadline();
    co_return ok;
  }

  // Writes the output, then empties it.
  asio::awaitable<bool> write_output() {
    const bool ok = co_await write_all(asio::const_buffer(out_.data(), out_.size()));
    out_.clear();
    co_return ok;
  }

  // A connection keeps the output's room between answers unless a burst made it large.
  void release_output() {
    out_.clear();
    if (out_.capacity() > limits::stream_write_gather) std::string().swap(out_);
  }

  // Our side is done but the client may still be sending a body we refused: read and
  // drop it for a while so closing does not reset the connection under our answer.
  asio::awaitable<void> linger() {
    if (watch_pending_) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      co_await await_watch();
    }
    if (client_gone_) co_return;  // nothing left to drain
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    arm_deadline(limits::client_lingering_close);
    char sink[16384];
    for (;;) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_nothrow);
      if (rec) co_return;
    }
  }

  asio::awaitable<void> write_error(unsigned status, unsigned version) {
    std::string head;
    write_head(head, status, version, false, {}, BodyFraming{.length = 0, .chunked = false});
    arm_deadline(timeouts_.idle);
    co_await asio::async_write(socket_, asio::buffer(head), use_nothrow);
    co_await linger();
  }

  tcp::socket socket_;
  ConnectionTimeouts timeouts_;
  asio::steady_timer watchdog_timer_;
  Clock::time_point close_at_;
  bool unbounded_ = false;
  bool awaiting_room_ = false;  // an answer's write waits for the client to make room
  beast::flat_buffer buffer_;
  std::string out_;  // an answer's head (and a stream's framed chunks) on its way out, room reused
  Handler handler_;
  bool done_ = false;
  bool client_gone_ = false;      // the watch read saw the client's end
  bool watch_pending_ = false;    // a watch read is outstanding on the socket
  bool serving_ = false;          // a handler or a stream runs: the client's end cancels it
  asio::steady_timer watch_wake_;  // never expires; cancelled to wake await_watch
  asio::cancellation_signal client_left_;
};

}  // namespace

void start_http1(tcp::socket socket, std::string initial, Handler handler, ConnectionTimeouts timeouts,
                 WorkerPlacement::Lease lease) {
  auto executor = socket.get_executor();
  auto connection =
      std::make_shared<Http1Connection>(std::move(socket), std::move(initial), std::move(handler), timeouts);
  // The function, and the lease with it, lives as long as the coroutine it starts.
  asio::co_spawn(executor, [connection, lease = std::move(lease)]() { return connection->run(); },
                 asio::bind_cancellation_slot(connection->client_left_slot(), LogConnectionFault{"HTTP/1"}));
}

}  // namespace kestorin::transport
