#pragma once
// Plain-HTTP/1.1 exchanges without curl, for targets parse_plain_url accepts and no
// proxy variable applies to: a local LLM server, a gateway on this machine. They run on
// the caller's own coroutine (no hop to another strand, no curl state machine), with
// keep-alive connections pooled per io_context. Behaviour matches the curl path:
// the same request lines, time-outs, redirects (a redirect elsewhere goes on through
// curl), error texts and flags; a reused connection that turns out closed is replaced
// once, before anything was read from it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/result.h"
#include "wire/body_source.h"
#include "backend/client.h"
#include "backend/plain_url.h"

namespace kestorin::http::detail {

struct PlainConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // its read buffer, kept so that reuse allocates nothing
};

// An exchange as the pool's deadline watch sees it.
struct DeadlineEntry {
  virtual ~DeadlineEntry() = default;
  // Called with the pool's lock held: must only hand the work on (post it).
  virtual void expire() = 0;

  std::chrono::steady_clock::time_point due;
  DeadlineEntry* prev = nullptr;
  DeadlineEntry* next = nullptr;
  bool listed = false;
};

// Idle keep-alive connections of one io_context, newest last, and the total deadlines of
// the exchanges in flight. Any thread.
//
// Every exchange of a pool has the same total time-out, so deadlines come in the order
// exchanges begin: a list, oldest first, and one timer for its head replace a timer per
// exchange (set and cancelled per request, each a trip through the reactor). The timer
// moves lazily: an exchange that ends leaves it as it is; when it fires it expires what
// is due and sleeps until the new head's deadline.
class DirectPool : public std::enable_shared_from_this<DirectPool> {
 public:
  using Clock = std::chrono::steady_clock;
  DirectPool(boost::asio::io_context& io, std::chrono::milliseconds idle_limit);
  ~DirectPool();

  boost::asio::io_context& io() { return io_; }
  // The most recently used idle connection to `origin` that has not idled too long and
  // has nothing waiting to be read (a connection with stray bytes or an end of stream is
  // closed instead).
  std::optional<PlainConnection> take(const std::string& origin);
  void give_back(const std::string& origin, PlainConnection connection);

  std::atomic<std::size_t> active{0};  // exchanges begun and not yet finished

  // Lists `entry` as due `after` from now (taken under the lock, so the list stays in
  // deadline order).
  void enlist(DeadlineEntry& entry, Clock::duration after);
  void delist(DeadlineEntry& entry);

 private:
  // Sets one of the pool's lazy timers to call `fire` at `due` while the pool lives.
  void arm(boost::asio::steady_timer& timer, bool& armed, Clock::time_point due, void (DirectPool::*fire)());
  void watch(Clock::time_point due);  // with mu_ held
  void on_timer();
  void watch_idle(Clock::time_point due);  // with mu_ held
  void on_idle_timer();

  struct Idle {
    std::string origin;
    PlainConnection connection;
    Clock::time_point since;
  };
  void drop_expired(Clock::time_point now);

  boost::asio::io_context& io_;
  std::mutex mu_;
  std::vector<Idle> idle_;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  // Closes connections that idled too long even when no request comes to look at them.
  Clock::duration idle_limit_;
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  DeadlineEntry* first_ = nullptr;
  DeadlineEntry* last_ = nullptr;
};

class DirectExchange;

struct DirectHead {
  std::shared_ptr<DirectExchange> exchange;  // set when the final head arrived
  ResponseHead head;
  std::optional<HttpError> error;
  std::optional<OutboundRequest> via_curl;  // a redirect to a target left to curl
};

// Sends the request and waits for the final response head (1xx skipped, redirects
// followed). Cancelling the awaiting coroutine aborts the exchange.
// `home` is the caller's executor: the exchange's deadline acts there.
boost::asio::awaitable<DirectHead> direct_post(std::shared_ptr<DirectPool> pool, const ClientOptions& options,
                                               OutboundRequest request, PlainUrl target,
                                               boost::asio::any_io_executor home);

// The body, whole or as a paced stream; both at most once, and only one of them.
boost::asio::awaitable<Result<std::string, HttpError>> direct_read_all(std::shared_ptr<DirectExchange> exchange);
BodySourcePtr direct_stream(std::shared_ptr<DirectExchange> exchange);
// The whole body without a coroutine when it has arrived already; nullopt otherwise.
std::optional<std::string> direct_finished_body(DirectExchange& exchange);

// Feeds the max_buffered_body_bytes() test hook.
void note_buffered_body(std::size_t n);

// Whether a request's headers can go out as they stand (no line breaks or NULs in them).
bool direct_headers_ok(const HeaderList& headers);

}  // namespace kestorin::http::detail
