#pragma once

// A one-shot deadline that is moved far more often than it expires: curl asks for a new
// time-out with nearly every transfer, mostly for later than the last one (the oldest
// running transfer's deadline ends first, and it goes away when that transfer does).
// Re-arming a steady_timer each time costs a timerfd update and a cancelled wait, so a
// later deadline leaves the timer as it is; the timer wakes at the earlier time, finds the
// deadline moved and sleeps again until then. Only an earlier deadline re-arms at once.
//
// Not thread-safe: use it from one strand. `on_due` runs there, never before the deadline
// and never from inside set() or clear().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace kestorin::http {

class DeadlineTimer {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  template <class Executor>
  DeadlineTimer(const Executor& executor, std::function<void()> on_due)
      : state_(std::make_shared<State>(executor, std::move(on_due))) {}

  void set(Clock::time_point due) {
    state_->due = due;
    if (!state_->armed || state_->timer.expiry() > due) arm(state_, due);
  }

  // Nothing is due any more; a sleeping timer wakes, finds nothing and stops.
  void clear() { state_->due.reset(); }

 private:
  struct State {
    template <class Executor>
    State(const Executor& executor, std::function<void()> f) : timer(executor), on_due(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_due;
    std::optional<Clock::time_point> due;
    bool armed = false;  // a wait is pending, or its completion is queued
  };

  // The wait holds the state weakly: a completion queued when the owner goes is dropped.
  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->timer.expires_at(at);  // a pending wait ends with operation_aborted
    state->armed = true;
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](boost::system::error_code ec) {
      if (ec) return;  // replaced by an earlier deadline, which has its own wait
      auto s = weak.lock();
      if (!s) return;
      s->armed = false;
      if (!s->due) return;
      if (Clock::now() < *s->due) return arm(s, *s->due);
      s->due.reset();
      s->on_due();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace kestorin::http
