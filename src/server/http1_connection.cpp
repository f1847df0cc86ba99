// HTTP/1.1 connections: requests are read and answered one at a time, in order, so
// pipelined requests wait in the read buffer until the previous answer is out.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/limits.h"
#include "server/connection.h"

namespace kestorin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Framing headers are ours to write; a handler's copy would contradict them.
bool is_framing_header(std::string_view name) {
  static constexpr std::string_view framing[] = {"content-length", "transfer-encoding", "connection",
                                                 "keep-alive"};
  const auto l = lower(name);
  return std::find(std::begin(framing), std::end(framing), l) != std::end(framing);
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

enum class StreamOutcome { finished, aborted };

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::string initial, Handler handler)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor(), limits::client_idle_timeout),
        handler_(std::move(handler)) {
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

 private:
  // Closes the socket when the deadline passes; the deadline is pushed back by each phase.
  static asio::awaitable<void> watchdog(std::shared_ptr<Http1Connection> self) {
    while (!self->done_) {
      co_await self->deadline_.async_wait(use_nothrow);
      if (self->done_) break;
      if (self->deadline_.expiry() <= std::chrono::steady_clock::now()) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        break;
      }
    }
  }

  void finish() {
    done_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Reads and answers one request; false when the connection must end.
  asio::awaitable<bool> serve_one() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::max_request_header));
    parser.body_limit(limits::max_request_body);

    deadline_.expires_after(limits::client_idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_nothrow);
    bool too_large = false;
    if (ec == bhttp::error::body_limit) {
      too_large = true;  // declared length over the limit: the fields are parsed, the body is not
    } else if (ec == bhttp::error::header_limit) {
      co_await write_error(431, 11);
      co_return false;
    } else if (ec) {
      if (is_parse_error(ec)) co_await write_error(400, 11);
      co_return false;
    }

    auto& msg = parser.get();
    if (!too_large && !parser.is_done()) {
      if (bhttp::token_list{msg[bhttp::field::expect]}.exists("100-continue") && msg.version() >= 11) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(cont), use_nothrow);
        if (wec) co_return false;
      }
      deadline_.expires_after(limits::client_idle_timeout);
      auto [bec, bn] = co_await bhttp::async_read(socket_, buffer_, parser, use_nothrow);
      if (bec == bhttp::error::body_limit) {
        too_large = true;
      } else if (bec) {
        if (is_parse_error(bec)) co_await write_error(400, msg.version());
        co_return false;
      }
    }

    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.path = target_path(request.target);
    request.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
      request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    request.body_too_large = too_large;
    if (!too_large) request.body = std::move(msg.body());
    const unsigned version = msg.version();
    // With an unread body left on the wire, the next request cannot be found.
    const bool keep_alive = msg.keep_alive() && !too_large;
    const bool head = msg.method() == bhttp::verb::head;

    // A handler may wait on its backend for as long as the backend's own time-out allows.
    deadline_.expires_at(asio::steady_timer::time_point::max());
    Response response;
    try {
      response = co_await handler_(std::move(request));
    } catch (...) {
      co_return false;  // dropped without an answer; other connections go on
    }

    bool ok = co_await write_response(response, version, keep_alive, head);
    if (ok && too_large) co_await linger();
    co_return ok && keep_alive;
  }

  template <class Message>
  static void copy_headers(Message& out, const Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (!is_framing_header(name)) out.insert(name, value);
    }
  }

  asio::awaitable<bool> write_response(Response& response, unsigned version, bool keep_alive, bool head) {
    if (response.stream && !head) co_return co_await write_streamed(response, version, keep_alive);
    response.stream.reset();

    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(response.status);
    copy_headers(res, response);
    res.keep_alive(keep_alive);
    res.body() = std::move(response.body);
    res.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr(res);
    deadline_.expires_after(limits::client_idle_timeout);
    boost::system::error_code ec;
    if (head) {
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(socket_, sr, use_nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(socket_, sr, use_nothrow);
    }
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
    deadline_.expires_at(asio::steady_timer::time_point::max());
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

  // Keeps a read outstanding while a body streams, so a client that leaves is seen at
  // once. Pipelined bytes are kept for the next request, up to the header limit.
  asio::awaitable<void> watch_client() {
    for (;;) {
      if (buffer_.size() >= limits::max_request_header) {
        asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_nothrow);
        co_return;
      }
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), use_nothrow);
      if (ec) {
        // An end or reset is reported once: the reactor would not wake a later read for it,
        // so reading on for the next request would wait out the idle time-out.
        if (ec != asio::error::operation_aborted) client_gone_ = true;
        co_return;
      }
      buffer_.commit(n);
    }
  }

  // Our side is done but the client may still be sending a body we refused: read and
  // drop it for a while so closing does not reset the connection under our answer.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadline_.expires_after(limits::client_lingering_close);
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
    deadline_.expires_after(limits::client_idle_timeout);
    co_await bhttp::async_write(socket_, res, use_nothrow);
    co_await linger();
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  Handler handler_;
  bool done_ = false;
  bool client_gone_ = false;  // watch_client saw the client's end while a body streamed
};

}  // namespace

void start_http1(tcp::socket socket, std::string initial, Handler handler) {
  auto executor = socket.get_executor();
  auto connection = std::make_shared<Http1Connection>(std::move(socket), std::move(initial), std::move(handler));
  asio::co_spawn(executor, [connection]() { return connection->run(); }, asio::detached);
}

}  // namespace kestorin::server
