#pragma once
// The server: validates the bind address and builds the shared state at start-up, then
// binds and serves every connection until serving fails.

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "config/config.h"
#include "api/error.h"
#include "service/app_state.h"
#include "transport/http_types.h"

namespace kestorin {

class Server {
 public:
  // Parses server.bind and builds the pipeline, the outbound client and the empty
  // counters. Failures are configuration errors. With `workers` (each run by one thread),
  // connections are spread over them and each has its own outbound client state; without,
  // everything runs on `io`.
  static Result<Server, Error> create(Config config, boost::asio::io_context& io,
                                      std::vector<boost::asio::io_context*> workers = {});

  // Logs the start line, binds and serves; returns only when serving fails.
  boost::asio::awaitable<Result<Ok, Error>> run();

 private:
  Server(AppState state, boost::asio::ip::tcp::endpoint addr, std::vector<boost::asio::io_context*> workers)
      : state_(std::move(state)), addr_(addr), workers_(std::move(workers)) {}

  AppState state_;
  boost::asio::ip::tcp::endpoint addr_;
  std::vector<boost::asio::io_context*> workers_;
};

// The route table with its CORS layer over a shared state: what the listener serves.
transport::Handler build_service(AppStatePtr state);

}  // namespace kestorin
