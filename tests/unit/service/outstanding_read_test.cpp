// A read kept in flight across deadlines: a deadline ends the wait and never the read, the
// next wait takes the same read up, nothing is read before it is asked for, and a consumer
// that is called off (or goes) cancels the read, whose source then goes after it.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gated_source.h"
#include "service/outstanding_read.h"

namespace kestorin {
namespace {

namespace asio = boost::asio;
using test::Gate;
using test::GatedSource;
using test::run_until_done;
using Clock = OutstandingRead::Clock;

struct Rig {
  asio::io_context ioc;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(ioc);
  std::optional<OutstandingRead> read{std::in_place, std::make_unique<GatedSource>(gate)};

  std::optional<BodyItem> next_until(Clock::time_point deadline) {
    return run_until_done(ioc, read->next_until(deadline));
  }
};

std::string data_of(const std::optional<BodyItem>& item) {
  if (!item) return "<deadline>";
  if (item->kind != BodyItem::Kind::Chunk) return item->kind == BodyItem::Kind::End ? "<end>" : "<error>";
  return item->data;
}

TEST(OutstandingRead, ADeadlineEndsTheWaitAndTheNextWaitTakesTheSameReadUp) {
  Rig rig;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(data_of(rig.next_until(Clock::now())), "<deadline>");
    test::run_ready(rig.ioc);
    EXPECT_EQ(rig.gate->reads, 1);
    EXPECT_TRUE(rig.gate->waiting);
    EXPECT_FALSE(rig.read->ready());  // in flight: nothing at hand, nothing begun
  }
  rig.gate->release(BodyItem::chunk("first"));
  EXPECT_EQ(data_of(rig.next_until(Clock::time_point::max())), "first");
  EXPECT_EQ(rig.gate->reads, 1);
  EXPECT_EQ(rig.gate->cancelled, 0);

  // A read that ended while nobody waited is at hand for ready() and for the next wait.
  EXPECT_EQ(data_of(rig.next_until(Clock::now())), "<deadline>");
  rig.gate->release(BodyItem::chunk("second"));
  test::run_ready(rig.ioc);
  EXPECT_EQ(data_of(rig.read->ready()), "second");
  rig.gate->release(BodyItem::end());
  EXPECT_EQ(data_of(rig.next_until(Clock::time_point::max())), "<end>");
  EXPECT_EQ(rig.gate->reads, 3);
  EXPECT_EQ(rig.gate->cancelled, 0);
}

TEST(OutstandingRead, ReadsNothingBeforeItIsAsked) {
  Rig rig;
  for (const char* item : {"a", "b", "c"}) rig.gate->release(BodyItem::chunk(item));
  EXPECT_EQ(data_of(rig.next_until(Clock::time_point::max())), "a");
  test::run_ready(rig.ioc);
  EXPECT_EQ(rig.gate->reads, 1);  // "b" stays with the upstream until the consumer asks
  EXPECT_EQ(data_of(rig.next_until(Clock::time_point::max())), "b");
  test::run_ready(rig.ioc);
  EXPECT_EQ(rig.gate->reads, 2);
}

TEST(OutstandingRead, ACalledOffWaitCancelsTheRead) {
  Rig rig;
  asio::cancellation_signal client_left;
  auto waited = asio::co_spawn(rig.ioc, rig.read->next_until(Clock::time_point::max()),
                               asio::bind_cancellation_slot(client_left.slot(), asio::use_future));
  test::run_ready(rig.ioc);
  ASSERT_TRUE(rig.gate->waiting);
  client_left.emit(asio::cancellation_type::terminal);
  test::run_ready(rig.ioc);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(data_of(waited.get()), "<error>");
  EXPECT_EQ(rig.gate->cancelled, 1);
  EXPECT_FALSE(rig.gate->destroyed);
  rig.read.reset();
  EXPECT_TRUE(rig.gate->destroyed);
}

TEST(OutstandingRead, GoingAwayCancelsTheReadAndTheSourceOutlivesIt) {
  Rig rig;
  EXPECT_EQ(data_of(rig.next_until(Clock::now())), "<deadline>");
  rig.read.reset();
  // The read still runs on the source: it goes only once the read has ended.
  EXPECT_FALSE(rig.gate->destroyed);
  test::run_ready(rig.ioc);
  EXPECT_EQ(rig.gate->cancelled, 1);
  EXPECT_TRUE(rig.gate->destroyed);
}

class ThrowingSource final : public BodySource {
 public:
  asio::awaitable<BodyItem> next() override {
    throw std::runtime_error("the source broke");
    co_return BodyItem::end();
  }
};

TEST(OutstandingRead, AThrowingSourceGivesAnErrorItem) {
  asio::io_context ioc;
  OutstandingRead read(std::make_unique<ThrowingSource>());
  auto item = run_until_done(ioc, read.next_until(Clock::time_point::max()));
  ASSERT_TRUE(item);
  ASSERT_EQ(item->kind, BodyItem::Kind::Error);
  EXPECT_EQ(item->error->message, "the source broke");
}

}  // namespace
}  // namespace kestorin
