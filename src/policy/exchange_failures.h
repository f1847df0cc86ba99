#pragma once
// The upstream failures of one request's exchanges, as the metrics count them: at most one
// for each exchange (a 5xx answer whose body then breaks off is one failed exchange), kept
// until the request records them in one write. Every route that talks to an upstream on a
// client's behalf tells one of these how each exchange went.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "policy/stats.h"
#include "policy/upstream_failure.h"

namespace kestorin {

class ExchangeFailures {
 public:
  // An exchange with `upstream` (a MetricLabels upstream label, valid until record()) begins;
  // the one before it is over.
  void begin(std::string_view upstream) noexcept;
  // The exchange under way brought no answer, or its body broke off.
  void failed(FailureKind kind) noexcept;
  // The exchange under way answered with this status; outside 200..299 its upstream failed.
  void answered(unsigned status) noexcept;

  bool empty() const noexcept { return count_ == 0; }
  void record(Stats& s) const;

 private:
  struct Failure {
    std::string_view upstream;
    FailureKind kind;
  };
  void add(FailureKind kind) noexcept;

  std::optional<std::string_view> current_;
  bool current_failed_ = false;
  // A request makes two exchanges at most (a local attempt and its fallback).
  std::array<Failure, 2> failures_{};
  std::size_t count_ = 0;
};

}  // namespace kestorin
