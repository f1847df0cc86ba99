#include "transport/router.h"

#include <algorithm>

#include "common/ascii.h"

#include <optional>

namespace kestorin::transport {

namespace {

struct Routes {
  std::map<std::string, Handler, std::less<>> waiting;
  std::map<std::string, std::function<Response(const Request&)>, std::less<>> immediate;
};

// Preflights, immediate routes and unrouted paths; nothing for routes that wait.
std::optional<Response> answer_now(const Routes& routes, const Request& request) {
  // Preflights never reach a handler.
  if (request.method == "OPTIONS") return cors_preflight_response();
  Response response;
  if (auto it = routes.immediate.find(request.path); it != routes.immediate.end()) {
    response = it->second(request);
  } else if (routes.waiting.find(request.path) == routes.waiting.end()) {
    response.status = 404;
  } else {
    return std::nullopt;
  }
  add_cors_headers(response);
  return response;
}

// `routes` by reference: the handler that holds them outlives every request it serves, and a
// count taken per request would be written by every worker in turn.
boost::asio::awaitable<Response> dispatch(const Routes& routes, Request request) {
  if (auto now = answer_now(routes, request)) co_return std::move(*now);
  // An exception leaves here on purpose: the transport drops only this request.
  Response response = co_await routes.waiting.find(request.path)->second(std::move(request));
  add_cors_headers(response);
  co_return response;
}

}  // namespace

Response cors_preflight_response() {
  Response response;
  response.status = 200;
  response.headers = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", std::string(cors_allow_methods)},
      {"access-control-allow-headers", "*"},
      {"vary", std::string(cors_vary)},
  };
  return response;
}

void add_cors_headers(Response& response) {
  auto& h = response.headers;
  h.erase(std::remove_if(h.begin(), h.end(),
                         [](const http::Header& e) { return iequals_ascii(e.first, "access-control-allow-origin"); }),
          h.end());
  h.emplace_back("access-control-allow-origin", "*");
  h.emplace_back("vary", std::string(cors_vary));
}

void Router::route(std::string path, Handler handler) {
  immediate_.erase(path);
  routes_[std::move(path)] = std::move(handler);
}

void Router::route_immediate(std::string path, std::function<Response(const Request&)> answer) {
  routes_.erase(path);
  immediate_[std::move(path)] = std::move(answer);
}

Handler Router::handler() const {
  auto routes = std::make_shared<const Routes>(Routes{routes_, immediate_});
  return Handler([routes](Request request) { return dispatch(*routes, std::move(request)); },
                 [routes](const Request& request) { return answer_now(*routes, request); });
}

}  // namespace kestorin::transport
