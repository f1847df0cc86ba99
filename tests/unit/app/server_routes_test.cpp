// The service serves every row of the table of APIs: each row's path and side routes are
// routes that wait for their answer (not the router's 404), whatever rows the table holds.

#include <string>

#include <gtest/gtest.h>

#include "app/server.h"
#include "apis/table.h"

namespace kestorin {
namespace {

std::optional<transport::Response> answered_at_once(const transport::Handler& service, std::string_view path) {
  transport::Request request;
  request.method = "POST";
  request.target = std::string(path);
  request.path = std::string(path);
  return service.try_immediate(request);
}

TEST(ServerRoutes, EveryPathOfTheTableIsRouted) {
  // No state is needed to build the table; none of its routes runs here.
  const transport::Handler service = build_service(nullptr);
  for (const ApiSpec* api : api_table()) {
    EXPECT_FALSE(answered_at_once(service, api->path).has_value()) << api->path;
    for (const SideRoute& side : api->side_routes) {
      EXPECT_FALSE(answered_at_once(service, side.path).has_value()) << side.path;
    }
  }
  auto unrouted = answered_at_once(service, "/v1/unrouted");
  ASSERT_TRUE(unrouted.has_value());
  EXPECT_EQ(unrouted->status, 404u);
}

}  // namespace
}  // namespace kestorin
