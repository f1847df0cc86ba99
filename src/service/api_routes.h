#pragma once
// The routes of the table of APIs, the same for every row: its planned route (intake in the
// door's words, then the key, the origin guard, the count, the request log line, the plan and
// the chat service that runs it) and its side routes (forwarded as they came to an upstream
// of the API, answered here otherwise). Every failure is answered in the door's error shape.

#include <boost/asio/awaitable.hpp>

#include "apis/api_spec.h"
#include "service/app_state.h"
#include "transport/http_types.h"
#include "transport/router.h"

namespace kestorin {

// Each row's path and side routes' paths, to the two below.
void route_apis(transport::Router& router, AppStatePtr state);

// `state` outlives the awaitable (the route table holds it, as route_apis arranges).
boost::asio::awaitable<transport::Response> planned_route(const AppStatePtr& state, const ApiSpec& api,
                                                          transport::Request request);

boost::asio::awaitable<transport::Response> side_route(const AppStatePtr& state, const ApiSpec& api,
                                                       const SideRoute& route, transport::Request request);

}  // namespace kestorin
