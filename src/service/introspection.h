#pragma once
// The documents of /v1/models, /health and /stats: compact JSON, keys of every
// object in ascending byte order, written directly into a string.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "policy/stats.h"

namespace kestorin {

// {"data":[model entries],"object":"list"}: the local model first, then each
// upstream's models in order, every name once with its first owner.
std::string build_models_list(const Config& config);

// {"service":"kestorin","status":"healthy","version":"0.1.0"}
const std::string& health_document();

// The whole /stats document; give it one snapshot of the registry (SharedStats::read).
std::string build_stats_document(const Config& config, std::uint64_t requests_processed,
                                 const Stats& stats);

}  // namespace kestorin
