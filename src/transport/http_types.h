#pragma once
// What the transport hands to the router and gets back: plain values, the same for
// HTTP/1.1 and HTTP/2.

#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "wire/body_source.h"
#include "wire/headers.h"

namespace kestorin::transport {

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
//
// A handler may also offer answers that need no waiting (fixed documents, preflights,
// 404s): try_immediate() gives them synchronously, so the transport can skip the work
// it does for requests that wait (watching the client while the handler runs).
//
// The caller keeps the handler alive until the request's awaitable and its answer's body
// are done with: what the handler holds is lent to them, not counted per request.
class Handler {
 public:
  using Call = std::function<boost::asio::awaitable<Response>(Request)>;
  using Immediate = std::function<std::optional<Response>(const Request&)>;

  Handler() = default;
  template <class F, std::enable_if_t<std::is_constructible_v<Call, F> &&
                                          !std::is_same_v<std::decay_t<F>, Handler>,
                                      int> = 0>
  Handler(F call) : call_(std::move(call)) {}
  Handler(Call call, Immediate immediate) : call_(std::move(call)), immediate_(std::move(immediate)) {}

  boost::asio::awaitable<Response> operator()(Request request) const { return call_(std::move(request)); }
  std::optional<Response> try_immediate(const Request& request) const {
    if (!immediate_) return std::nullopt;
    return immediate_(request);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(call_); }

 private:
  Call call_;
  Immediate immediate_;
};

// The path part of a request target (everything before '?' or '#'). An absolute-form target
// ("http://host:port/path?q", as sent to a proxy) is routed by its path, "/" when it has none.
inline std::string target_path(std::string_view target) {
  std::size_t start = 0;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" and the authority.
  if (!target.empty() && target.front() != '/') {
    std::size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i < target.size() && (alpha(target[i]) || (i > 0 && ((target[i] >= '0' && target[i] <= '9') ||
                                                                target[i] == '+' || target[i] == '-' ||
                                                                target[i] == '.')))) {
      ++i;
    }
    if (i > 0 && target.substr(i, 3) == "://") {
      start = i + 3;
      while (start < target.size() && target[start] != '/' && target[start] != '?' && target[start] != '#') ++start;
      if (start == target.size() || target[start] != '/') return "/";
    }
  }
  std::size_t end = start;
  while (end < target.size() && target[end] != '?' && target[end] != '#') ++end;
  return std::string(target.substr(start, end - start));
}

}  // namespace kestorin::transport
