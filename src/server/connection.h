#pragma once
// The two connection kinds the listener hands a socket to, with the bytes it has
// already read from the client.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http_types.h"

namespace kestorin::server {

// The 24 bytes an HTTP/2 client with prior knowledge sends first.
inline constexpr std::string_view h2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Both run on the socket's executor, which must be a strand, and return when the
// connection is finished; they never throw.
void start_http1(boost::asio::ip::tcp::socket socket, std::string initial, Handler handler);
void start_http2(boost::asio::ip::tcp::socket socket, std::string initial, Handler handler);

}  // namespace kestorin::server
