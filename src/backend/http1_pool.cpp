/*
 * Keeps a pool's idle connections and in-flight deadlines under one mutex, each with a timer of
 * its own. take and give_back move connections out of and into idle_, oldest at the front, while
 * enlist and delist maintain a linked list of deadlines. A timer is armed when something is added
 * while it is unarmed; its callback clears what is due and re-arms for whatever is then at the
 * front.
 */
#include "backend/http1_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "common/limits.h"

namespace kestorin::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Http1Pool::Http1Pool(asio::io_context& io, std::chrono::milliseconds idle_limit)
    : io_(io), timer_(io), idle_limit_(idle_limit), idle_timer_(io) {}

Http1Pool::~Http1Pool() {
  // Listed exchanges hold the pool; none is left by now.
  timer_.cancel();
  idle_timer_.cancel();
}

void Http1Pool::enlist(DeadlineEntry& entry, Clock::time_point due) {
  std::lock_guard lock(mu_);
  entry.due = due;
  entry.prev = last_;
  entry.next = nullptr;
  (last_ ? last_->next : first_) = &entry;
  last_ = &entry;
  entry.listed = true;
  // A timer already armed was set for an entry listed earlier, so it needs no change. delist
  // leaves it running too: on_timer may then find nothing due and just re-arms for the head.
  if (!timer_armed_) watch(due);
}

void Http1Pool::delist(DeadlineEntry& entry) {
  std::lock_guard lock(mu_);
  // on_timer unlinks an entry before expiring it, so a delist that comes afterwards ends here and
  // leaves the list alone.
  if (!entry.listed) return;
  (entry.prev ? entry.prev->next : first_) = entry.next;
  (entry.next ? entry.next->prev : last_) = entry.prev;
  entry.prev = entry.next = nullptr;
  entry.listed = false;
}

void Http1Pool::arm(boost::asio::steady_timer& timer, bool& armed, Clock::time_point due,
                     void (Http1Pool::*fire)()) {
  armed = true;
  timer.expires_at(due);
  // The weak reference keeps a pending wait from prolonging the pool's life; a cancelled wait
  // arrives with an error and does nothing.
  timer.async_wait([weak = weak_from_this(), fire](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) ((*self).*fire)();
  });
}

void Http1Pool::watch(Clock::time_point due) { arm(timer_, timer_armed_, due, &Http1Pool::on_timer); }

void Http1Pool::on_timer() {
  std::lock_guard lock(mu_);
  timer_armed_ = false;
  const auto now = Clock::now();
  while (first_ && first_->due <= now) {
    DeadlineEntry* e = first_;
    first_ = e->next;
    (first_ ? first_->prev : last_) = nullptr;
    e->prev = e->next = nullptr;
    e->listed = false;
    e->expire();
  }
  if (first_) watch(first_->due);
}

void Http1Pool::drop_expired(Clock::time_point now) {
  // With a limit of 30 s at second 100, connections idle since second 70 or earlier go and one
  // from 71 stays. A timer firing exactly at since + idle_limit_ thus finds its connection
  // expired.
  const auto too_old = now - idle_limit_;
  auto keep = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.since > too_old; });
  idle_.erase(idle_.begin(), keep);
}

void Http1Pool::watch_idle(Clock::time_point due) {
  arm(idle_timer_, idle_timer_armed_, due, &Http1Pool::on_idle_timer);
}

void Http1Pool::on_idle_timer() {
  std::lock_guard lock(mu_);
  idle_timer_armed_ = false;
  drop_expired(Clock::now());
  if (!idle_.empty()) watch_idle(idle_.front().since + idle_limit_);
}

namespace {

// Whether a kept connection can carry another request: nothing arrived on it since its
// last answer ended, not even its end. Bytes there belong to no request of ours, and
// reading them as the next answer would hand one exchange's bytes to another.
bool quiet(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<PooledConnection> Http1Pool::take(const std::string& origin, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return std::nullopt;
  drop_expired(now);
  for (auto it = idle_.rbegin(); it != idle_.rend();) {
    if (it->origin != origin) {
      ++it;
      continue;
    }
    PooledConnection c = std::move(it->connection);
    // A reverse iterator's base() lies one past its element, hence the std::next. Erasing B from
    // [A, B, C] returns C's position, which reversed denotes A, the next older one.
    it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
    if (quiet(c.socket)) return c;
    // Closed as it goes out of scope; the next older one is looked at.
  }
  return std::nullopt;
}

void Http1Pool::give_back(const std::string& origin, PooledConnection connection) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  drop_expired(now);
  // At the cap the oldest connection makes room, whatever its origin.
  if (idle_.size() >= static_cast<std::size_t>(limits::upstream_cached_connections)) idle_.erase(idle_.begin());
  idle_.push_back(Idle{origin, std::move(connection), now});
  if (!idle_timer_armed_) watch_idle(idle_.front().since + idle_limit_);
}
}  // namespace kestorin::http::detail
