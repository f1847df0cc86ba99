// Where new connections go: each worker filled in a fixed order (the accepting one last),
// then the worker holding fewest; a connection's end frees its place.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/worker_placement.h"

namespace kestorin::transport {
namespace {

std::vector<std::size_t> workers_of(const std::vector<WorkerPlacement::Lease>& leases) {
  std::vector<std::size_t> out;
  for (const auto& l : leases) out.push_back(l.worker());
  return out;
}

TEST(WorkerPlacement, FillsInOrderThenSpreads) {
  struct Case {
    const char* name;
    std::size_t workers, fill, accepting, connections;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"one worker takes all", 1, 2, 1, 3, {0, 0, 0}},
      {"filled in order", 3, 2, 3, 6, {0, 0, 1, 1, 2, 2}},
      {"then the fewest, first in order on a tie", 3, 2, 3, 9, {0, 0, 1, 1, 2, 2, 0, 1, 2}},
      {"the accepting worker last", 3, 2, 0, 7, {1, 1, 2, 2, 0, 0, 1}},
      {"fill of one is every worker in turn", 3, 1, 1, 4, {0, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPlacement placement(c.workers, c.fill, c.accepting);
    std::vector<WorkerPlacement::Lease> leases;
    for (std::size_t i = 0; i < c.connections; ++i) leases.push_back(placement.place());
    EXPECT_EQ(workers_of(leases), c.expected);
  }
}

// A connection's end gives its place back, so the next connection goes to the first worker
// again; a moved lease counts once and a lease outlives its placement.
TEST(WorkerPlacement, EndedConnectionsFreeTheirPlace) {
  std::vector<WorkerPlacement::Lease> leases;
  {
    WorkerPlacement placement(3, 2, 3);
    for (int i = 0; i < 4; ++i) leases.push_back(placement.place());
    EXPECT_EQ(workers_of(leases), (std::vector<std::size_t>{0, 0, 1, 1}));
    leases.erase(leases.begin());  // one of worker 0's ends
    EXPECT_EQ(placement.place().worker(), 0u) << "a lease dropped at once frees its place at once";
    WorkerPlacement::Lease moved = placement.place();
    EXPECT_EQ(moved.worker(), 0u);
    WorkerPlacement::Lease target = std::move(moved);
    moved = WorkerPlacement::Lease();
    EXPECT_EQ(placement.place().worker(), 2u) << "worker 0 still holds the moved connection";
    target = WorkerPlacement::Lease();
    EXPECT_EQ(placement.place().worker(), 0u);
  }
  leases.clear();  // after the placement is gone
}

}  // namespace
}  // namespace kestorin::transport
