#include "backend/http1_exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "backend/answer_parser.h"
#include "backend/body_buffer_peak.h"
#include "backend/curl_error.h"
#include "wire/field_lines.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using namespace std::string_view_literals;

namespace {

// curl's numbers for the failures this path can meet, so both paths classify alike.
enum CurlCode : int {
  kCouldntConnect = 7,
  kWeirdServerReply = 8,
  kPartialFile = 18,
  kFileSizeExceeded = 63,
  kTimedOut = 28,
  kTooManyRedirects = 47,
  kGotNothing = 52,
  kSendError = 55,
  kRecvError = 56,
};

// curl waits this long for a connection when given no connect time-out.
constexpr std::chrono::milliseconds default_connect_timeout{300000};

constexpr std::size_t read_size = 16 * 1024;
constexpr auto max_response_head = static_cast<std::uint32_t>(limits::upstream_answer_head);

struct Failure {
  int code = 0;
  std::string detail;
  long os_errno = 0;
};

bool is_hop_framing(std::string_view name) {
  return iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding");
}

}  // namespace

bool http1_headers_ok(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !wire::one_line(name) || !wire::one_line(value)) return false;
  }
  return true;
}

class Http1Exchange : public std::enable_shared_from_this<Http1Exchange>, private DeadlineEntry {
 public:
  Http1Exchange(std::shared_ptr<Http1Pool> pool, const ClientOptions& options, OutboundRequest request,
                 PlainUrl target, asio::any_io_executor home)
      : pool_(std::move(pool)), options_(options), url_(std::move(request.url)), headers_(std::move(request.headers)),
        body_(std::move(request.body)), target_(std::move(target)), home_(home) {
    pool_->active.fetch_add(1, std::memory_order_relaxed);
    started_ = Clock::now();
  }

  ~Http1Exchange() { finish(false); }

  // Sends and reads up to the final head (redirects and 1xx included). Static: the
  // frame holds the exchange from the call on.
  static asio::awaitable<Http1Head> run(std::shared_ptr<Http1Exchange> self) { return self->run_impl(self); }

 private:
  asio::awaitable<Http1Head> run_impl(std::shared_ptr<Http1Exchange> keep) {
    Http1Head out;
    if (options_.total_timeout.count() > 0) pool_->enlist(*this, started_ + options_.total_timeout);
    for (long redirects = 0;; ++redirects) {
      // One request and its head on one connection; a reused connection found closed
      // before it answered is replaced once (written out here: a nested coroutine per
      // request costs a frame).
      std::optional<Failure> failed;
      for (int attempt = 0;; ++attempt) {
        bool reused = false;
        if (!socket_) {
          // A retry always gets a new connection: the others kept may be just as stale.
          auto idle = attempt == 0 ? pool_->take(target_.authority, redirects == 0 ? started_ : Clock::now())
                                   : std::nullopt;
          if (idle) {
            socket_.emplace(std::move(idle->socket));
            buffer_ = std::move(idle->buffer);
            reused = true;
          } else {
            failed = co_await connect();
            if (failed) break;
          }
        }
        buffer_.clear();
        received_.clear();
        received_any_ = false;
        parser_.emplace(response_headers_, received_, max_response_head);
        broken_body_.reset();
        failed = start_request();
        if (!failed && !head_out_.empty()) failed = co_await finish_request();
        if (!failed) failed = co_await read_head();
        if (!failed) break;
        const bool stale = !received_any_ && (failed->code == kGotNothing || failed->code == kSendError ||
                                              failed->code == kRecvError);
        if (!(reused && stale && attempt == 0)) break;
        close_connection();
      }
      if (failed) {
        out.error = error_for(*failed);
        finish(false);
        co_return out;
      }
      const std::string* location = find_header(response_headers_, "location");
      if (!(status_ >= 300 && status_ < 400 && location)) break;
      std::string next = redirect_url(current_url(), *location);
      if (next.empty()) break;  // a blank Location is not followed
      if (redirects >= limits::upstream_max_redirects) {
        out.error = error_for(Failure{kTooManyRedirects, "Maximum (" + std::to_string(limits::upstream_max_redirects) +
                                                             ") redirects followed"});
        finish(false);
        co_return out;
      }
      close_connection();  // its body is not wanted
      drop_credentials_across_origins(headers_, current_url(), next);
      auto plain = parse_plain_url(next);
      if (!plain) {
        // curl resolves the Location itself, as it does one it follows, and allows what is left
        // of the redirects.
        out.via_curl = CurlHandover{OutboundRequest{url_, std::move(headers_), std::move(body_)},
                                    CurlRedirect{current_url(), *location, limits::upstream_max_redirects - redirects - 1}};
        finish(false);
        co_return out;
      }
      current_url_ = std::move(next);
      target_ = std::move(*plain);
    }
    out.head.status = status_;
    out.head.headers = std::move(response_headers_);
    head_done_ = true;
    // No redirect can follow any more: the request need not be kept for the body's time.
    std::string().swap(body_);
    HeaderList().swap(headers_);
    if (broken_body_)
      fail(std::move(*broken_body_));
    else if (parser_->is_done())
      complete();
    out.exchange = std::move(keep);
    co_return out;
  }

 public:
  asio::awaitable<Result<std::string, HttpError>> read_all() {
    if (taken_) co_return Unexpected(body_taken_error());
    taken_ = true;
    while (!finished_ && !failure_) {
      if (received_.size() > limits::upstream_answer_body) {
        fail(too_large());
        break;
      }
      co_await read_body_more();
    }
    if (!failure_ && received_.size() > limits::upstream_answer_body) fail(too_large());
    if (failure_) co_return Unexpected(error_for(*failure_));
    co_return std::move(received_);
  }

  // The body at once when it has all arrived already (the usual case for a JSON answer).
  std::optional<std::string> take_finished_body() {
    if (taken_ || !finished_ || failure_) return std::nullopt;
    taken_ = true;
    return std::move(received_);
  }

  bool take_stream() {
    if (taken_) return false;
    taken_ = true;
    return true;
  }

  // The next piece of a streamed body when it is at hand: bytes parsed already, or the end
  // or failure already met. Nothing when only a read can tell.
  std::optional<BodyItem> poll_body() {
    if (!received_.empty()) {
      std::string chunk = std::move(received_);
      received_.clear();
      return BodyItem::chunk(std::move(chunk));
    }
    if (!finished_ && !failure_ && parser_->is_done()) complete();
    if (failure_) return BodyItem::failure(error_for(*failure_));
    if (finished_) return BodyItem::end();
    return std::nullopt;
  }

  // The next piece, reading as long as it takes (the deadline closes the socket). Asio's
  // own read: it skips the try that would find nothing when the socket has not said it has
  // more since the last read that emptied it, and never misses what came meanwhile.
  asio::awaitable<BodyItem> next() {
    for (;;) {
      if (auto item = poll_body()) co_return std::move(*item);
      take_read(co_await read_some());
    }
  }

  // One read of what the socket brings into the buffer, waiting for it if need be.
  asio::awaitable<error_code> read_some() {
    if (!socket_) co_return asio::error::operation_aborted;  // closed by the deadline
    error_code ec;
    std::size_t n = 0;
    try {
      n = co_await socket_->async_read_some(buffer_.prepare(read_size), asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error&) {
      ec = asio::error::operation_aborted;  // the coroutine was cancelled already
    }
    if (!ec) {
      buffer_.commit(n);
      received_any_ = true;
    }
    co_return ec;
  }

  // Whether the caller runs where this exchange's socket lives (its home executor's thread),
  // so it may poll the body without a hop.
  bool polled_at_home() const {
    if (const auto* ctx = home_.target<asio::io_context::executor_type>()) return ctx->running_in_this_thread();
    return false;
  }

  const asio::any_io_executor& home() const { return home_; }
  const std::string& url() const { return url_; }
  const std::string& current_url() const { return current_url_.empty() ? url_ : current_url_; }

 private:
  asio::awaitable<std::optional<Failure>> connect() {
    const auto connect_limit =
        options_.connect_timeout.count() > 0 ? options_.connect_timeout : default_connect_timeout;
    const auto connect_started = Clock::now();
    // A connect deadline of its own (the pool's watch keeps only the total ones).
    arm_connect(connect_started + connect_limit);
    std::vector<asio::ip::address> addresses;
    if (target_.host == "localhost") {
      addresses = {asio::ip::make_address_v4("127.0.0.1"), asio::ip::make_address_v6("::1")};
    } else {
      error_code ec;
      auto a = asio::ip::make_address(target_.host, ec);
      if (!ec) addresses.push_back(a);
    }
    long first_errno = 0;  // localhost: what the IPv4 attempt met says most
    for (const auto& address : addresses) {
      const tcp::endpoint endpoint(address, target_.port);
      const int fd = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        if (!first_errno) first_errno = errno;
        continue;
      }
      socket_.emplace(pool_->io());
      error_code ec;
      socket_->assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        socket_.reset();
        if (!first_errno) first_errno = ec.value();
        continue;
      }
      set_socket_options(fd);
      try {
        co_await socket_->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
      } catch (const boost::system::system_error&) {
        ec = asio::error::operation_aborted;
      }
      if (!ec) {
        connected_ = true;
        if (connect_timer_) connect_timer_->cancel();
        co_return std::nullopt;
      }
      socket_.reset();
      if (ec == asio::error::operation_aborted) co_return aborted();
      if (!first_errno) first_errno = ec.value();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_started).count();
    if (connect_timer_) connect_timer_->cancel();
    co_return Failure{kCouldntConnect,
                      "Failed to connect to " + target_.host + " port " + std::to_string(target_.port) + " after " +
                          std::to_string(ms) + " ms: Couldn't connect to server",
                      first_errno};
  }

  void set_socket_options(int fd) {
    const int on = 1;
    const int idle = static_cast<int>(limits::upstream_tcp_keepalive_idle.count());
    const int interval = 60;  // curl's keep-alive probe interval
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    error_code ec;
    socket_->non_blocking(true, ec);
  }

  // The request line and headers as curl writes them for a POST: Host, a default
  // Accept, the caller's headers in order (an empty value as "Name:"), then the length.
  std::string request_head() const {
    bool has_host = false, has_accept = false;
    std::size_t size = 64 + target_.target.size() + target_.authority.size();
    for (const auto& [name, value] : headers_) {
      has_host |= iequals_ascii(name, "host");
      has_accept |= iequals_ascii(name, "accept");
      size += name.size() + value.size() + 4;
    }
    std::string head;
    head.reserve(size);
    head += "POST "sv;
    head += target_.target;
    head += " HTTP/1.1\r\n"sv;
    if (!has_host) {
      head += "Host: "sv;
      head += target_.authority;
      head += "\r\n"sv;
    }
    if (!has_accept) head += "Accept: */*\r\n"sv;
    for (const auto& [name, value] : headers_) {
      if (is_hop_framing(name)) continue;
      head += name;
      head += value.empty() ? ":"sv : ": "sv;
      head += value;
      head += "\r\n"sv;
    }
    head += "Content-Length: "sv;
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_.size());
    head.append(digits, end);
    head += "\r\n\r\n"sv;
    return head;
  }

  // Writes what the socket takes now: would_block when it is full before the end.
  error_code write_available() {
    const std::size_t total = head_out_.size() + body_.size();
    while (sent_ < total) {
      std::array<asio::const_buffer, 2> bufs;
      if (sent_ < head_out_.size()) {
        bufs = {asio::buffer(head_out_) + sent_, asio::buffer(body_)};
      } else {
        bufs = {asio::buffer(body_) + (sent_ - head_out_.size()), asio::const_buffer()};
      }
      error_code ec;
      const std::size_t n = socket_->write_some(bufs, ec);
      if (ec) return ec == asio::error::try_again ? asio::error::would_block : ec;
      sent_ += n;
    }
    return {};
  }

  // Sends what the socket takes at once (all of it, nearly always); the head is kept
  // until the rest has gone too.
  std::optional<Failure> start_request() {
    head_out_ = request_head();
    sent_ = 0;
    error_code ec = write_available();
    if (!ec) std::string().swap(head_out_);
    if (!ec || ec == asio::error::would_block) return std::nullopt;
    return Failure{kSendError, "Send failure: " + ec.message(), ec.value()};
  }

  // The rest, as the socket takes it.
  asio::awaitable<std::optional<Failure>> finish_request() {
    for (;;) {
      if (!socket_) co_return aborted();
      error_code ec = co_await wait_ready(tcp::socket::wait_write);
      if (ec == asio::error::operation_aborted || !socket_) co_return aborted();
      if (!ec) ec = write_available();
      if (!ec) break;
      if (ec != asio::error::would_block) co_return Failure{kSendError, "Send failure: " + ec.message(), ec.value()};
    }
    std::string().swap(head_out_);
    co_return std::nullopt;
  }

  // Up to the final head; body bytes that came with it are parsed too. A body that breaks
  // in those bytes is the body's failure, as it would be had it come a read later.
  asio::awaitable<std::optional<Failure>> read_head() {
    for (;;) {
      auto bad = feed();
      if (parser_->is_header_done() && parser_->status() >= 200) {
        status_ = parser_->status();
        broken_body_ = std::move(bad);
        co_return std::nullopt;
      }
      if (bad) co_return bad;
      if (parser_->is_header_done()) {
        status_ = parser_->status();
        // We never ask to switch protocols: what follows would not be HTTP.
        if (status_ == 101) co_return Failure{kWeirdServerReply, "Unsupported response from server: 101 Switching Protocols"};
        // An interim answer: the final one follows on the same connection.
        parser_.emplace(response_headers_, received_, max_response_head);
        continue;
      }
      const error_code ec = co_await read_some();
      if (!ec) continue;
      if (ec == asio::error::operation_aborted) co_return aborted();
      if (ec == asio::error::eof) {
        if (!received_any_) co_return Failure{kGotNothing, "Empty reply from server"};
        co_return Failure{kWeirdServerReply, "Connection closed before the response head ended"};
      }
      co_return Failure{kRecvError, "Recv failure: " + ec.message(), ec.value()};
    }
  }

  // Parses what is buffered. A parse error becomes the failure curl would report.
  std::optional<Failure> feed() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      const std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == beast::http::error::need_more) break;
      if (ec) {
        if (parser_->is_header_done() && parser_->chunked())
          return Failure{kRecvError, "Illegal or missing hexadecimal sequence in chunked-encoding"};
        return Failure{kWeirdServerReply, "Unsupported response from server: " + ec.message()};
      }
      if (n == 0) break;  // an interim head ends its message: the caller starts a new parser
    }
    return std::nullopt;
  }

  // More body: reads once, parses, and finishes the exchange at its end.
  asio::awaitable<void> read_body_more() {
    if (finished_ || failure_) co_return;
    if (parser_->is_done()) {
      complete();
      co_return;
    }
    take_read(co_await read_more());
  }

  // Parses what a read brought (or acts on how it failed), finishing the exchange at the
  // body's end.
  void take_read(error_code ec) {
    if (ec == asio::error::eof) {
      beast::error_code pec;
      parser_->put_eof(pec);
      if (pec) {
        fail(cut_short());
        return;
      }
    } else if (ec == asio::error::operation_aborted) {
      fail(aborted());
      return;
    } else if (ec) {
      fail(Failure{kRecvError, "Recv failure: " + ec.message(), ec.value()});
      return;
    }
    if (auto bad = feed()) {
      fail(std::move(*bad));
      return;
    }
    if (parser_->is_done()) complete();
    note_buffered_body(received_.size());
  }

  static Failure too_large() {
    return Failure{kFileSizeExceeded,
                   "Answer body larger than " + std::to_string(limits::upstream_answer_body) + " bytes"};
  }

  Failure cut_short() const {
    if (auto length = parser_->content_length()) {
      const std::uint64_t got = body_bytes_received();
      return Failure{kPartialFile, "transfer closed with " + std::to_string(*length > got ? *length - got : 0) +
                                       " bytes remaining to read"};
    }
    return Failure{kPartialFile, "transfer closed with outstanding read data remaining"};
  }

  std::uint64_t body_bytes_received() const { return parser_ ? parser_->body_bytes() : 0; }

  // Reads what the socket has now into the buffer; would_block when there is nothing.
  error_code read_available() {
    error_code ec;
    const std::size_t n = socket_->read_some(buffer_.prepare(read_size), ec);
    if (!ec) {
      buffer_.commit(n);
      received_any_ = true;
    }
    return ec == asio::error::try_again ? asio::error::would_block : ec;
  }

  // Reads into the buffer, waiting for the socket when it has nothing.
  asio::awaitable<error_code> read_more() {
    for (;;) {
      if (!socket_) co_return asio::error::operation_aborted;
      error_code ec = read_available();
      if (ec != asio::error::would_block) co_return ec;
      ec = co_await wait_ready(tcp::socket::wait_read);
      if (ec) co_return ec;
    }
  }

  asio::awaitable<error_code> wait_ready(tcp::socket::wait_type what) {
    if (!socket_) co_return asio::error::operation_aborted;
    error_code ec;
    try {
      co_await socket_->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error&) {
      ec = asio::error::operation_aborted;  // the coroutine was cancelled already
    }
    co_return ec;
  }

  // Why a wait ended early: our deadline, or the caller called it off.
  Failure aborted() {
    if (timed_out_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
      if (!connected_) return Failure{kTimedOut, "Connection timed out after " + std::to_string(ms) + " milliseconds"};
      std::string detail = "Operation timed out after " + std::to_string(ms) + " milliseconds with ";
      const std::uint64_t got = head_done_ ? body_bytes_received() : 0;
      detail += std::to_string(got);
      if (head_done_) {
        if (auto length = parser_->content_length()) detail += " out of " + std::to_string(*length);
      }
      detail += " bytes received";
      return Failure{kTimedOut, std::move(detail)};
    }
    cancelled_ = true;
    return Failure{};
  }

  HttpError error_for(const Failure& f) const {
    if (cancelled_ && f.code == 0) return cancelled_error(url_, head_done_);
    CurlFailure c;
    c.code = f.code;
    c.url = url_;
    c.detail = f.detail;
    c.os_errno = f.os_errno;
    c.connected = connected_;
    c.after_head = head_done_;
    return classify_curl_failure(c);
  }

  void fail(Failure f) {
    failure_ = std::move(f);
    finish(false);
  }

  void complete() { finish(true); }

  // The exchange is over: a connection left clean goes back to the pool.
  void finish(bool clean) {
    if (finished_) return;
    finished_ = true;
    pool_->delist(*this);
    if (socket_) {
      if (clean && parser_ && parser_->keep_alive() && buffer_.size() == 0) {
        pool_->give_back(target_.authority, PooledConnection{std::move(*socket_), std::move(buffer_)});
        socket_.reset();
      } else {
        close_connection();
      }
    }
    pool_->active.fetch_sub(1, std::memory_order_relaxed);
  }

  void close_connection() {
    if (!socket_) return;
    error_code ec;
    socket_->close(ec);
    socket_.reset();
  }

  void arm_connect(Clock::time_point due) {
    if (!connect_timer_) connect_timer_.emplace(home_);
    connect_timer_->expires_at(due);
    connect_timer_->async_wait([weak = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline();
    });
  }

  // The pool's watch found the total deadline passed (its lock is held: only post).
  void expire() override {
    asio::post(home_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_deadline();
    });
  }

  // Past a deadline the connection is closed, and the wait in progress (or the next one)
  // reports the time-out.
  void on_deadline() {
    if (finished_) return;
    timed_out_ = true;
    close_connection();
  }

  std::shared_ptr<Http1Pool> pool_;
  ClientOptions options_;
  std::string url_;  // as requested; errors name it
  HeaderList headers_;
  std::string body_;
  PlainUrl target_;
  std::string current_url_;  // where redirects have led; empty before the first
  asio::any_io_executor home_;
  // Made when a connection is opened: a reused one needs none.
  std::optional<asio::steady_timer> connect_timer_;
  Clock::time_point started_;

  std::optional<tcp::socket> socket_;
  std::string head_out_;  // the request head while it is being sent
  std::size_t sent_ = 0;
  beast::flat_buffer buffer_;
  std::optional<AnswerParser> parser_;
  unsigned status_ = 0;
  HeaderList response_headers_;
  std::string received_;      // body bytes parsed and not yet handed out
  std::optional<Failure> failure_;
  std::optional<Failure> broken_body_;  // met in the bytes that came with the final head
  bool connected_ = false;
  bool received_any_ = false;
  bool head_done_ = false;
  bool taken_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

namespace {

template <class T>
using Step = asio::awaitable<T> (Http1Exchange::*)();

// co_spawn wants a result it can default-construct.
template <class T>
asio::awaitable<std::optional<T>> optional_step(std::shared_ptr<Http1Exchange> ex, Step<T> step) {
  co_return co_await ((*ex).*step)();
}

// A step awaited from another executor runs on the exchange's own one, where its deadline
// acts; `cancelled` is the result when the awaiting coroutine was called off first.
template <class T>
asio::awaitable<T> on_home(std::shared_ptr<Http1Exchange> ex, Step<T> step, T cancelled) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (current == ex->home()) co_return co_await ((*ex).*step)();
  std::optional<T> result;
  try {
    result = co_await asio::co_spawn(ex->home(), optional_step<T>(ex, step), asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return cancelled;
  }
  co_return std::move(*result);
}

class Http1BodySource final : public BodySource {
 public:
  explicit Http1BodySource(std::shared_ptr<Http1Exchange> ex) : ex_(std::move(ex)) {}
  asio::awaitable<BodyItem> next() override {
    if (co_await asio::this_coro::executor == ex_->home()) co_return co_await ex_->next();
    BodyItem cancelled = BodyItem::failure(cancelled_error(ex_->url(), true));
    co_return co_await on_home<BodyItem>(ex_, &Http1Exchange::next, std::move(cancelled));
  }
  std::optional<BodyItem> ready() override {
    if (!ex_->polled_at_home()) return std::nullopt;
    return ex_->poll_body();
  }

 private:
  std::shared_ptr<Http1Exchange> ex_;
};

}  // namespace

asio::awaitable<Http1Head> http1_post(std::shared_ptr<Http1Pool> pool, const ClientOptions& options,
                                        OutboundRequest request, PlainUrl target, asio::any_io_executor home) {
  auto ex = std::make_shared<Http1Exchange>(std::move(pool), options, std::move(request), std::move(target), home);
  return Http1Exchange::run(std::move(ex));
}

asio::awaitable<Result<std::string, HttpError>> http1_read_all(std::shared_ptr<Http1Exchange> ex) {
  Result<std::string, HttpError> cancelled = Unexpected(cancelled_error(ex->url(), true));
  co_return co_await on_home<Result<std::string, HttpError>>(ex, &Http1Exchange::read_all, std::move(cancelled));
}

std::optional<std::string> http1_finished_body(Http1Exchange& exchange) { return exchange.take_finished_body(); }

BodySourcePtr http1_body_stream(std::shared_ptr<Http1Exchange> ex) {
  if (!ex || !ex->take_stream()) return nullptr;
  return std::make_unique<Http1BodySource>(std::move(ex));
}

}  // namespace kestorin::http::detail
