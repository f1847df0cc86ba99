#pragma once
// Observations counted into buckets with fixed upper bounds, with their count and sum:
// what a Prometheus histogram shows and what quantiles are estimated from.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace kestorin {

class Histogram {
 public:
  // `bounds` ascending, in seconds; it must outlive the histogram (the tables below do).
  explicit Histogram(std::span<const double> bounds);

  void observe(std::chrono::nanoseconds duration);

  std::span<const double> bounds() const noexcept { return bounds_; }
  // One count per bound (observations above the previous bound, at or below this one),
  // then one for those above the last bound: not cumulative.
  std::span<const std::uint64_t> counts() const noexcept { return counts_; }
  std::uint64_t count() const noexcept { return count_; }
  double sum_seconds() const noexcept { return sum_; }

  Histogram& operator+=(const Histogram& other);

 private:
  std::span<const double> bounds_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// Time the proxy adds before the first upstream byte: tens of microseconds when nothing
// goes wrong, up to seconds when a local attempt gives way first.
inline constexpr double kAddedLatencyBounds[] = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                 0.01,    0.025,  0.05,    0.1,    0.25,  0.5,    1,
                                                 2.5,     5,      10};
// A whole request, to the last byte of its answer: a cached local answer up to a long stream.
inline constexpr double kRequestDurationBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                    1,     2.5,    5,     10,   30,    60,   120,  300};

}  // namespace kestorin
