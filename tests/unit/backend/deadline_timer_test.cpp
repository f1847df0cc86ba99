#include "backend/deadline_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace kestorin::http {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::Clock;

// Each run ends when nothing is pending any more, so a deadline that is lost ends the run
// with no call instead of hanging the test.
struct Rig {
  boost::asio::io_context io;
  std::vector<Clock::time_point> calls;
  DeadlineTimer timer{io.get_executor(), [this] { calls.push_back(Clock::now()); }};
};

TEST(DeadlineTimer, MovedLaterFiresOnceAtTheLaterDeadline) {
  Rig rig;
  const auto start = Clock::now();
  rig.timer.set(start + 30ms);
  rig.timer.set(start + 60ms);
  rig.timer.set(start + 120ms);
  rig.io.run();
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_GE(rig.calls[0], start + 120ms);
}

TEST(DeadlineTimer, MovedEarlierFiresAtTheEarlierDeadline) {
  Rig rig;
  const auto start = Clock::now();
  rig.timer.set(start + 2s);
  rig.timer.set(start + 20ms);
  rig.io.run();
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_GE(rig.calls[0], start + 20ms);
  EXPECT_LT(rig.calls[0], start + 2s);  // not left waiting for the first deadline
}

TEST(DeadlineTimer, ClearedDeadlineNeverFires) {
  Rig rig;
  rig.timer.set(Clock::now() + 20ms);
  rig.timer.clear();
  rig.io.run();
  EXPECT_TRUE(rig.calls.empty());
}

// curl sets its next deadline from inside the time-out call.
TEST(DeadlineTimer, SetFromInsideTheCallFiresAgain) {
  boost::asio::io_context io;
  int calls = 0;
  std::unique_ptr<DeadlineTimer> timer;
  timer = std::make_unique<DeadlineTimer>(io.get_executor(), [&] {
    if (++calls == 1) timer->set(Clock::now() + 10ms);
  });
  timer->set(Clock::now() + 10ms);
  io.run();
  EXPECT_EQ(calls, 2);
}

TEST(DeadlineTimer, DestroyedTimerNeverCalls) {
  boost::asio::io_context io;
  int calls = 0;
  auto timer = std::make_unique<DeadlineTimer>(io.get_executor(), [&] { ++calls; });
  timer->set(Clock::now() + 5ms);
  timer.reset();
  io.run();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestorin::http
