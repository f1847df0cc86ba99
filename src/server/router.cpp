#include "server/router.h"

#include <algorithm>

#include "common/ascii.h"

namespace kestorin::server {

namespace {

using Routes = std::map<std::string, Handler, std::less<>>;

boost::asio::awaitable<Response> dispatch(std::shared_ptr<const Routes> routes, Request request) {
  // Preflights never reach a handler.
  if (request.method == "OPTIONS") co_return cors_preflight_response();
  auto it = routes->find(request.path);
  Response response;
  if (it == routes->end()) {
    response.status = 404;
  } else {
    // An exception leaves here on purpose: the transport drops only this request.
    response = co_await it->second(std::move(request));
  }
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
  // Only the origin header is replaced: a vary header set by the handler stays, and another
  // follows it.
  h.erase(std::remove_if(h.begin(), h.end(),
                         [](const http::Header& e) { return iequals_ascii(e.first, "access-control-allow-origin"); }),
          h.end());
  h.emplace_back("access-control-allow-origin", "*");
  h.emplace_back("vary", std::string(cors_vary));
}

void Router::route(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

Handler Router::handler() const {
  auto routes = std::make_shared<const Routes>(routes_);
  return [routes](Request request) { return dispatch(routes, std::move(request)); };
}

}  // namespace kestorin::server
