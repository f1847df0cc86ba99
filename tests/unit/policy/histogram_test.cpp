/*
 * Checks that observed durations land in the right histogram bucket, that two histograms merge by
 * adding their buckets, counts and sums, and that the shipped bounds ascend.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "policy/histogram.h"

namespace kestorin {
namespace {

using namespace std::chrono_literals;

// Bounds are in seconds while observations are durations: 1ms meets the first bound exactly. Three
// bounds give four buckets, the last holding what exceeds 0.1.
constexpr double kBounds[] = {0.001, 0.01, 0.1};

std::vector<std::uint64_t> counts(const Histogram& h) { return {h.counts().begin(), h.counts().end()}; }

TEST(Histogram, BucketsAreAtOrBelowTheirBound) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds value;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"zero", 0ns, {1, 0, 0, 0}},
      {"exactly the first bound", 1ms, {1, 0, 0, 0}},
      {"just above it", 1ms + 1ns, {0, 1, 0, 0}},
      {"exactly the last bound", 100ms, {0, 0, 1, 0}},
      {"above every bound", 5s, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram h(kBounds);
    h.observe(c.value);
    EXPECT_EQ(counts(h), c.expected);
    EXPECT_EQ(h.count(), 1u);
    EXPECT_DOUBLE_EQ(h.sum_seconds(), std::chrono::duration<double>(c.value).count());
  }
}

TEST(Histogram, AddsUp) {
  Histogram a(kBounds), b(kBounds);
  a.observe(2ms);
  a.observe(2s);
  b.observe(2ms);
  a += b;
  // Both 2ms values share the second bucket and 2s goes in the last; the sum is 0.002 + 2 + 0.002.
  EXPECT_EQ(counts(a), (std::vector<std::uint64_t>{0, 2, 0, 1}));
  EXPECT_EQ(a.count(), 3u);
  EXPECT_DOUBLE_EQ(a.sum_seconds(), 2.004);
}

TEST(Histogram, ShippedBoundsAscend) {
  for (auto bounds : {std::span<const double>(kAddedLatencyBounds), std::span<const double>(kRequestDurationBounds)}) {
    // Strictly less, so a repeated bound fails too.
    for (std::size_t i = 1; i < bounds.size(); ++i) EXPECT_LT(bounds[i - 1], bounds[i]);
  }
}

}  // namespace
}  // namespace kestorin
