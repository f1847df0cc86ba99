/*
 * Converts between text and TCP endpoints without any name lookup. A leading bracket selects the
 * IPv6 form, anything else must be IPv4, and both leave the port to parse_port.
 */
#include "transport/bind_address.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace kestorin {

namespace {

constexpr const char* kSyntax = "invalid socket address syntax";

bool parse_port(std::string_view text, unsigned short& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  // The result needs no check: the text is one to five digits, at most 99999. So 65536 parses and
  // is refused by the range test below, while 00080 gives 80.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  unsigned short port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return Unexpected(std::string(kSyntax));
    // For [::1]:8080, close is 4, so the host is ::1 and the port text starts at 6.
    std::string host(text.substr(1, close - 1));
    // Asio would accept a scope id such as fe80::1%1, so it is refused here.
    if (host.find('%') != std::string::npos) return Unexpected(std::string(kSyntax));
    auto v6 = ip::make_address_v6(host, ec);
    if (ec || !parse_port(text.substr(close + 2), port)) return Unexpected(std::string(kSyntax));
    return ip::tcp::endpoint(v6, port);
  }
  // An unbracketed ::1 splits into the host ":" and port 1, and fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(std::string(kSyntax));
  std::string host(text.substr(0, colon));
  auto v4 = ip::make_address_v4(host, ec);
  if (ec || !parse_port(text.substr(colon + 1), port)) return Unexpected(std::string(kSyntax));
  return ip::tcp::endpoint(v4, port);
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace kestorin
