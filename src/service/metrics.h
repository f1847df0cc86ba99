#pragma once
// GET /metrics: the registry in the Prometheus text exposition format (0.0.4), the same
// snapshot /stats reads, so the two never disagree. Every label value comes from the
// configuration or a fixed set (MetricLabels); families are always listed, series only
// once they have counted something.

#include <cstdint>
#include <string>
#include <string_view>

#include "policy/stats.h"

namespace kestorin {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Give it one snapshot of the registry (SharedStats::read), like build_stats_document.
std::string build_metrics_exposition(std::uint64_t requests_processed, const Stats& stats);

}  // namespace kestorin
