#pragma once
// Exact-path routes that accept every method, a 404 for everything else, and the CORS
// layer around both.
//
// Header order: a preflight answer carries access-control-allow-origin,
// access-control-allow-methods, access-control-allow-headers, vary, in that order.
// Every other answer keeps the handler's headers in the handler's order and gets
// access-control-allow-origin then vary appended after them.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http_types.h"

namespace kestorin::transport {

inline constexpr std::string_view models_path = "/v1/models";
inline constexpr std::string_view health_path = "/health";
inline constexpr std::string_view stats_path = "/stats";
inline constexpr std::string_view metrics_path = "/metrics";
inline constexpr std::string_view dashboard_path = "/dashboard";

inline constexpr std::string_view cors_allow_methods = "GET,POST,OPTIONS";
inline constexpr std::string_view cors_vary = "origin, access-control-request-method, access-control-request-headers";

// The answer to every OPTIONS request, whatever its path.
Response cors_preflight_response();

// Adds the CORS headers of a non-preflight answer (replacing any access-control-allow-origin
// the handler set, so there is exactly one).
void add_cors_headers(Response& response);

class Router {
 public:
  // Every method on exactly `path` (no query, no trailing-slash variant) goes to `handler`.
  void route(std::string path, Handler handler);
  // A route whose answer needs no waiting: served without a coroutine where the
  // transport allows it.
  void route_immediate(std::string path, std::function<Response(const Request&)> answer);

  // The whole service: the CORS layer around the route table and the not-found answer.
  // The table is copied; later route() calls do not affect the returned handler.
  Handler handler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  std::map<std::string, std::function<Response(const Request&)>, std::less<>> immediate_;
};

}  // namespace kestorin::transport
