#include "app/runtime.h"

#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using kestorin::app::Runtime;

// A service whose destruction marks its context as torn down.
struct Witness : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit Witness(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  ~Witness() override {
    if (gone) *gone = true;
  }
  void shutdown() override {}
  bool* gone = nullptr;
};

// Destroyed with the handler that owns it; records whether the watched context was still whole.
struct Holder {
  Holder(const bool* gone, bool* whole) : watched_gone(gone), saw_whole(whole) {}
  Holder(const Holder&) = delete;
  const bool* watched_gone;
  bool* saw_whole;
  ~Holder() { *saw_whole = !*watched_gone; }
};

TEST(Runtime, BuildsTheRequestedWorkersEachWithItsOwnContext) {
  auto rt = Runtime::build(3);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  auto contexts = (*rt)->contexts();
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_EQ((*rt)->worker_count(), 3u);
  EXPECT_EQ(contexts.front(), &(*rt)->context());
  EXPECT_NE(contexts[0], contexts[1]);
  EXPECT_NE(contexts[1], contexts[2]);
}

// A handler left pending on one worker may own objects of another worker's context; it
// must be destroyed while every context still stands, whichever worker holds it.
TEST(Runtime, PendingHandlersAreDestroyedBeforeAnyContext) {
  struct Case {
    std::size_t holder, watched;
  };
  for (const Case c : {Case{0, 1}, Case{1, 0}}) {
    bool gone = false;
    bool saw_whole = false;
    {
      auto rt = Runtime::build(2);
      ASSERT_TRUE(rt.has_value()) << rt.error();
      auto contexts = (*rt)->contexts();
      asio::use_service<Witness>(*contexts[c.watched]).gone = &gone;
      (*rt)->shutdown();  // stopped: the posted handler below never runs
      auto holder = std::make_shared<Holder>(&gone, &saw_whole);
      asio::post(*contexts[c.holder], [holder] {});
      holder.reset();
      EXPECT_FALSE(saw_whole);  // still owned by the pending handler
    }
    EXPECT_TRUE(gone) << "holder " << c.holder;
    EXPECT_TRUE(saw_whole) << "holder " << c.holder;
  }
}

}  // namespace
