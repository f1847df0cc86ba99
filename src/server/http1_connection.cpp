// HTTP/1.1 connections: requests are read and answered one at a time, in order, so
// pipelined requests wait in the read buffer until the previous answer is out.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "server/connection.h"
#include "server/request_head.h"

namespace kestorin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using namespace std::string_view_literals;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = asio::steady_timer::clock_type;

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

enum class StreamOutcome { finished, aborted };

void append_status_line(std::string& out, unsigned version, unsigned status) {
  out += version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append(digits, end).push_back(' ');
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size()).append("\r\n"sv);
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::string initial, Handler handler)
      : socket_(std::move(socket)),
        watchdog_timer_(socket_.get_executor(), limits::client_idle_timeout),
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
    asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    bool keep_going = true;
    while (keep_going && socket_.is_open()) keep_going = co_await serve_one();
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
        timer.expires_at(now + limits::client_idle_timeout);
      } else if (self->close_at_ <= now) {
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

  // Feeds the parser what the buffer holds, up to the end of the header or the message;
  // a header still incomplete is no error (the socket has the rest).
  template <class Parser>
  boost::system::error_code put_buffered(Parser& parser) {
    boost::system::error_code ec;
    while (buffer_.size() != 0 && !parser.is_done()) {
      const bool in_header = !parser.is_header_done();
      const std::size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more) return {};
      if (ec || n == 0 || in_header) break;  // the caller looks at the header first
    }
    return ec;
  }

  // A request as the transport read it.
  struct Incoming {
    Request request;
    unsigned version = 11;
    bool keep_alive = true;
    bool head = false;
  };

  // Reads and answers one request; false when the connection must end.
  asio::awaitable<bool> serve_one() {
    arm_deadline(limits::client_idle_timeout);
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

    // The first read has nearly always brought the whole request, and nearly every request
    // is plainly formed: it is taken from the buffer in one pass. The rest go to Beast.
    Incoming incoming;
    const auto bytes = buffer_.data();
    if (auto quick = read_quick_request(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
                                        incoming.request)) {
      buffer_.consume(quick->size);
      incoming.keep_alive = quick->keep_alive;
      incoming.head = incoming.request.method == "HEAD";
    } else {
      auto general = co_await read_request();
      if (!general) co_return false;
      incoming = std::move(*general);
    }
    const bool too_large = incoming.request.body_too_large;

    suspend_deadline();
    // Answers that need no waiting skip the client watch.
    std::optional<Response> answer = handler_.try_immediate(incoming.request);
    if (!answer) {
      // A read on the client stays outstanding while the handler runs, so a client that
      // leaves while its answer is being prepared cancels the handler and, through it, the
      // backend call it awaits. The read is not cancelled when the handler is done: it goes
      // on to wait for the next request. When the client left or the handler threw, the
      // request is dropped unanswered (other connections go on). Not `co_return co_await`
      // inside the try: g++ 12 then lets the exception escape.
      if (!watch_pending_) start_watch();
      handler_running_ = true;
      try {
        auto call = handler_(std::move(incoming.request));
        Response response = co_await std::move(call);
        answer.emplace(std::move(response));
      } catch (...) {
      }
      handler_running_ = false;
      if (client_gone_) answer.reset();
    }
    if (!answer) co_return false;

    const bool ok = co_await write_response(*answer, incoming.version, incoming.keep_alive, incoming.head);
    if (ok && too_large) co_await linger();
    co_return ok && incoming.keep_alive;
  }

  // Any request through Beast's parser: the socket is read for what the buffer lacks, and
  // parse errors are answered here. Nothing when the connection must end.
  asio::awaitable<std::optional<Incoming>> read_request() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::max_request_header));
    parser.body_limit(limits::max_request_body);

    // Parsed from the buffer first; the socket is read (a composed read whose end is
    // posted) only for what is still missing.
    boost::system::error_code ec = put_buffered(parser);
    if (!ec && !parser.is_header_done()) std::tie(ec, std::ignore) = co_await bhttp::async_read_header(
        socket_, buffer_, parser, use_nothrow);
    bool too_large = false;
    if (ec == bhttp::error::body_limit) {
      too_large = true;  // declared length over the limit: the fields are parsed, the body is not
    } else if (ec == bhttp::error::header_limit) {
      co_await write_error(431, 11);
      co_return std::nullopt;
    } else if (ec) {
      if (is_parse_error(ec)) co_await write_error(400, 11);
      co_return std::nullopt;
    }

    auto& msg = parser.get();
    if (!too_large && !parser.is_done()) {
      ec = put_buffered(parser);
      if (ec == bhttp::error::body_limit) {
        too_large = true;
      } else if (ec) {
        if (is_parse_error(ec)) co_await write_error(400, msg.version());
        co_return std::nullopt;
      }
    }
    if (!too_large && !parser.is_done()) {
      if (bhttp::token_list{msg[bhttp::field::expect]}.exists("100-continue") && msg.version() >= 11) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(cont), use_nothrow);
        if (wec) co_return std::nullopt;
      }
      arm_deadline(limits::client_idle_timeout);
      auto [bec, bn] = co_await bhttp::async_read(socket_, buffer_, parser, use_nothrow);
      if (bec == bhttp::error::body_limit) {
        too_large = true;
      } else if (bec) {
        if (is_parse_error(bec)) co_await write_error(400, msg.version());
        co_return std::nullopt;
      }
    }

    Incoming in;
    Request& request = in.request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.path = target_path(request.target);
    request.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
      request.headers.emplace_back(to_lower_ascii(field.name_string()), std::string(field.value()));
    }
    request.body_too_large = too_large;
    if (!too_large) request.body = std::move(msg.body());
    in.version = msg.version();
    // With an unread body left on the wire, the next request cannot be found.
    in.keep_alive = msg.keep_alive() && !too_large;
    in.head = msg.method() == bhttp::verb::head;
    co_return in;
  }

  // Reads whatever the client sends next into the request buffer. Its end tells a client
  // that left (a running handler is cancelled) from one that sent more (pipelined bytes,
  // kept up to the header limit while a handler runs or a body streams).
  void start_watch() {
    watch_pending_ = true;
    socket_.async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->watch_pending_ = false;
          if (!ec) {
            self->buffer_.commit(n);
          } else if (ec != asio::error::operation_aborted) {
            // An end or reset is reported once: the reactor would not wake a later read for it.
            self->client_gone_ = true;
            if (self->handler_running_) self->client_left_.emit(asio::cancellation_type::terminal);
          }
          if (!ec && self->handler_running_ && self->buffer_.size() < limits::max_request_header) {
            self->start_watch();
            return;
          }
          self->watch_wake_.cancel();
        });
  }

  // Returns once no watch read is outstanding (the timer only ever wakes by cancel()).
  asio::awaitable<void> await_watch() {
    while (watch_pending_) co_await watch_wake_.async_wait(use_nothrow);
  }

  template <class Message>
  static void copy_headers(Message& out, const Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (!is_transport_header(name)) out.insert(name, value);
    }
  }

  asio::awaitable<bool> write_response(Response& response, unsigned version, bool keep_alive, bool head) {
    if (response.stream && !head) co_return co_await write_streamed(response, version, keep_alive);
    response.stream.reset();

    // 1xx, 204 and 304 answers carry no body and no length.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    head_.clear();
    append_status_line(head_, version, response.status);
    for (const auto& [name, value] : response.headers) {
      if (is_transport_header(name)) continue;
      head_.append(name).append(": "sv).append(value).append("\r\n"sv);
    }
    if (version >= 11 && !keep_alive) head_ += "connection: close\r\n"sv;
    if (version < 11 && keep_alive) head_ += "connection: keep-alive\r\n"sv;
    if (!bodiless) {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr;
      head_.append("content-length: "sv).append(digits, end).append("\r\n"sv);
    }
    head_ += "\r\n"sv;

    const bool send_body = !head && !bodiless && !response.body.empty();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                    asio::buffer(response.body.data(), send_body ? response.body.size() : 0)};
    arm_deadline(limits::client_idle_timeout);
    // Most answers fit in the socket's send buffer: write them at once and spare the trip
    // through the event loop; only what does not fit waits for the socket.
    boost::system::error_code ec;
    const std::size_t sent = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (sent == asio::buffer_size(buffers)) co_return true;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(sent);
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, use_nothrow);
    co_return !ec;
  }

  asio::awaitable<bool> write_streamed(Response& response, unsigned version, bool keep_alive) {
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(response.status);
    copy_headers(res, response);
    // An HTTP/1.0 client learns the end of the body from the end of the connection.
    res.keep_alive(keep_alive && chunked);
    if (chunked) res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr(res);

    // A stream may idle for as long as its producer does; only the client ends it.
    suspend_deadline();
    auto [ec, n] = co_await bhttp::async_write_header(socket_, sr, use_nothrow);
    if (ec) co_return false;

    auto outcome = co_await (pump(*response.stream, chunked) || watch_client());
    // Client gone or body failed: the source goes now, which cancels its producer.
    response.stream.reset();
    // The client may have left just as the body ended: its close lost the race.
    if (outcome.index() == 1 || client_gone_) co_return false;
    co_return std::get<0>(outcome) == StreamOutcome::finished && chunked && keep_alive;
  }

  // Pulls the next chunk only after the previous one reached the socket.
  asio::awaitable<StreamOutcome> pump(BodySource& source, bool chunked) {
    for (;;) {
      BodyItem item;
      try {
        item = co_await source.next();
      } catch (...) {
        co_return StreamOutcome::aborted;
      }
      boost::system::error_code ec;
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          if (item.data.empty()) continue;
          if (chunked) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(socket_, bhttp::make_chunk(asio::buffer(item.data)), use_nothrow);
          } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(item.data), use_nothrow);
          }
          if (ec) co_return StreamOutcome::aborted;
          break;
        case BodyItem::Kind::End:
          if (chunked) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(socket_, bhttp::make_chunk_last(), use_nothrow);
            if (ec) co_return StreamOutcome::aborted;
          }
          co_return StreamOutcome::finished;
        case BodyItem::Kind::Error:
          // No last chunk: the client sees a truncated body, not a complete one.
          co_return StreamOutcome::aborted;
      }
    }
  }

  // While a body streams: returns only when the client has gone (or the race cancels it).
  // Pipelined bytes are kept for the next request, up to the header limit.
  asio::awaitable<void> watch_client() {
    for (;;) {
      if (client_gone_) co_return;
      if (!watch_pending_) {
        if (buffer_.size() >= limits::max_request_header) {
          asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
          co_await forever.async_wait(use_nothrow);
          co_return;
        }
        start_watch();
      }
      co_await watch_wake_.async_wait(use_nothrow);
      if (watch_pending_) co_return;  // cancelled by the race; the read stays for the next request
    }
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
    bhttp::response<bhttp::empty_body> res;
    res.version(version >= 11 ? 11 : 10);
    res.result(status);
    res.keep_alive(false);
    res.content_length(0);
    arm_deadline(limits::client_idle_timeout);
    co_await bhttp::async_write(socket_, res, use_nothrow);
    co_await linger();
  }

  tcp::socket socket_;
  asio::steady_timer watchdog_timer_;
  Clock::time_point close_at_;
  bool unbounded_ = false;
  beast::flat_buffer buffer_;
  std::string head_;  // response head, reused across the connection's answers
  Handler handler_;
  bool done_ = false;
  bool client_gone_ = false;      // the watch read saw the client's end
  bool watch_pending_ = false;    // a watch read is outstanding on the socket
  bool handler_running_ = false;  // the watch cancels the handler when the client goes
  asio::steady_timer watch_wake_;  // never expires; cancelled to wake await_watch
  asio::cancellation_signal client_left_;
};

}  // namespace

void start_http1(tcp::socket socket, std::string initial, Handler handler) {
  auto executor = socket.get_executor();
  auto connection = std::make_shared<Http1Connection>(std::move(socket), std::move(initial), std::move(handler));
  asio::co_spawn(executor, [connection]() { return connection->run(); },
                 asio::bind_cancellation_slot(connection->client_left_slot(), asio::detached));
}

}  // namespace kestorin::server
