#pragma once
// The two connection kinds the listener hands a socket to, with the bytes it has
// already read from the client.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/ascii.h"
#include "common/limits.h"
#include "transport/http_types.h"
#include "transport/worker_placement.h"

namespace kestorin::transport {

// The 24 bytes an HTTP/2 client with prior knowledge sends first.
inline constexpr std::string_view h2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Response headers the transport writes itself (framing) or that belong to one connection
// (HTTP/2 forbids them); a handler's copy would contradict ours. Names compare ignoring case.
inline bool is_transport_header(std::string_view name) {
  static constexpr std::string_view names[] = {"content-length", "transfer-encoding", "connection",
                                               "keep-alive",     "proxy-connection",  "upgrade"};
  return std::any_of(std::begin(names), std::end(names),
                     [name](std::string_view n) { return iequals_ascii(n, name); });
}

// Both run on the socket's executor, which must run its handlers one at a time (a
// context run by one thread, or a strand), and return when the connection is finished;
// they never throw. `lease` counts the connection on its worker until it is finished.
// Time-outs of one connection (tests shorten them). `idle`: a connection with no request in
// progress is closed after it, and so is one whose request makes no progress (over HTTP/2,
// such a stream is reset; a connection with no stream, or nothing but such stalled streams,
// is closed with GOAWAY). `write_stall`: an answer whose client takes none of its waiting
// bytes for this long is dropped (HTTP/1: with the connection; HTTP/2: its stream is reset,
// or the connection closed when the socket itself takes nothing).
struct ConnectionTimeouts {
  std::chrono::steady_clock::duration idle = limits::client_idle_timeout;
  std::chrono::steady_clock::duration write_stall = limits::client_write_stall;
};

void start_http1(boost::asio::ip::tcp::socket socket, std::string initial, Handler handler,
                 ConnectionTimeouts timeouts = {}, WorkerPlacement::Lease lease = {});
void start_http2(boost::asio::ip::tcp::socket socket, std::string initial, Handler handler,
                 ConnectionTimeouts timeouts = {}, WorkerPlacement::Lease lease = {});

}  // namespace kestorin::transport
