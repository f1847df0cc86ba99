#pragma once
// Accepts connections on a bound acceptor and serves HTTP/1.1 and cleartext HTTP/2
// (prior knowledge) on the same port, telling them apart by the client's first bytes.

#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "server/http_types.h"

namespace kestorin::server {

// Serves until accepting fails for a reason other than a transient one (a peer that
// aborted, file descriptors exhausted for a moment). Each connection runs as its own
// coroutine on its own strand of the acceptor's execution context; a connection's
// failure never touches another. Binding is the caller's business.
boost::asio::awaitable<Result<Ok, std::error_code>> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                                          Handler handler);

}  // namespace kestorin::server
