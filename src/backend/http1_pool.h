#pragma once
// Kept-alive connections of our own HTTP/1.1 exchanges (http1_exchange.h), per io_context,
// and the total deadlines of the exchanges in flight.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kestorin::http::detail {


struct PooledConnection {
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
class Http1Pool : public std::enable_shared_from_this<Http1Pool> {
 public:
  using Clock = std::chrono::steady_clock;
  Http1Pool(boost::asio::io_context& io, std::chrono::milliseconds idle_limit);
  ~Http1Pool();

  boost::asio::io_context& io() { return io_; }
  // The most recently used idle connection to `origin` that has not idled too long and
  // has nothing waiting to be read (a connection with stray bytes or an end of stream is
  // closed instead).
  // `now`: the caller's reading of the clock, moments old at most.
  std::optional<PooledConnection> take(const std::string& origin, Clock::time_point now);
  void give_back(const std::string& origin, PooledConnection connection);

  std::atomic<std::size_t> active{0};  // exchanges begun and not yet finished

  // Lists `entry` as due at `due`. Every entry of a pool is due the same while after it
  // began, and entries are listed as they begin: the list stays in deadline order (to within
  // the moments between an exchange's start and its listing, when threads other than the
  // pool's own share it; an entry then expires that much late at most).
  void enlist(DeadlineEntry& entry, Clock::time_point due);
  void delist(DeadlineEntry& entry);

 private:
  // Sets one of the pool's lazy timers to call `fire` at `due` while the pool lives.
  void arm(boost::asio::steady_timer& timer, bool& armed, Clock::time_point due, void (Http1Pool::*fire)());
  void watch(Clock::time_point due);  // with mu_ held
  void on_timer();
  void watch_idle(Clock::time_point due);  // with mu_ held
  void on_idle_timer();

  struct Idle {
    std::string origin;
    PooledConnection connection;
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

}  // namespace kestorin::http::detail
