#pragma once
// The listening address: a literal socket address, IPv4 with port or IPv6 in square
// brackets with port. Host names are not resolved.

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace kestorin {

// The error is the parser's message ("invalid socket address syntax").
Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// host:port, IPv6 in brackets.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kestorin
