#pragma once
// What every request shares: the loaded configuration (never changed), the pipeline,
// the one outbound HTTP client with its pool, and the two counters behind their locks.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "config/config.h"
#include "service/pipeline.h"
#include "policy/stats.h"

namespace kestorin::http {
class HttpClient;
}

namespace kestorin {

struct AppState {
  Config config;
  Pipeline pipeline;
  std::shared_ptr<http::HttpClient> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  // Runs detached background work (the reachability probe).
  boost::asio::any_io_executor executor;
  // For rebuilding the pipeline of a copy.
  boost::asio::io_context* io = nullptr;

  // A copy with its own configuration and a freshly built pipeline, sharing the
  // client, the counter and the registry.
  Result<AppState, std::string> clone() const;
};

using AppStatePtr = std::shared_ptr<const AppState>;

}  // namespace kestorin
