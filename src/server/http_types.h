#pragma once
// What the transport hands to the router and gets back: plain values, the same for
// HTTP/1.1 and HTTP/2.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/body_stream.h"
#include "http/headers.h"

namespace kestorin::server {

struct Request {
  std::string method;
  std::string target;          // as received, query included
  std::string path;            // target without the query
  http::HeaderList headers;    // names lower-cased, wire order
  std::string body;            // at most limits::max_request_body bytes
  bool body_too_large = false; // the body was longer; `body` is then empty and the rest unread
};

struct Response {
  unsigned status = 200;
  http::HeaderList headers;  // content-length and transfer-encoding are set by the transport
  std::string body;
  BodySourcePtr stream;      // when set, the body is streamed from it and `body` is ignored
};

// Runs once per request. An exception ends that request only: its HTTP/1.1 connection
// is closed or its HTTP/2 stream reset, without an answer.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// The path part of a request target (everything before '?' or '#').
inline std::string target_path(std::string_view target) {
  auto end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

}  // namespace kestorin::server
