#pragma once
// Accepts connections on a bound acceptor and serves HTTP/1.1 and cleartext HTTP/2
// (prior knowledge) on the same port, telling them apart by the client's first bytes.

#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "transport/connection.h"
#include "transport/http_types.h"

namespace kestorin::transport {

// Serves until accepting fails for a reason other than a transient one (a peer that
// aborted, file descriptors exhausted for a moment). Each connection runs as its own
// coroutine; a connection's failure never touches another. Binding is the caller's business.
// Connections go to `workers` as WorkerPlacement picks them; each of them must run its
// handlers one at a time (a context run by one thread, or a strand). Without workers, each
// connection gets a strand of its own on the acceptor's context. `timeouts`: those of every
// connection (the limits' unless a test shortens them).
boost::asio::awaitable<Result<Ok, std::error_code>> serve(
    boost::asio::ip::tcp::acceptor& acceptor, Handler handler,
    std::vector<boost::asio::any_io_executor> workers = {}, ConnectionTimeouts timeouts = {});

}  // namespace kestorin::transport
