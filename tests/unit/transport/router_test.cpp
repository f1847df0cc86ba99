/*
 * Drives a Router's handler directly, without a socket, and checks status, body and the exact
 * header list of what comes back. Requests are built by hand and run to completion on a private
 * io_context, so each test is single-threaded and deterministic. Small echo handlers name the
 * route that ran, which lets a body prove where a request went. Header lists are compared in
 * order, so the tests also fix where the CORS headers stand relative to a handler's own.
 */
#include "transport/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestorin::transport {
namespace {

namespace asio = boost::asio;

// The coroutine body runs inside `ioc.run()`, which returns once it has finished, so `get()` does
// not block. An exception thrown by the handler is stored in the future and rethrown by `get()`.
// `handler` must outlive the run, since a coroutine lambda reads its captures from the closure.
Response call(const Handler& handler, std::string method, std::string target) {
  asio::io_context ioc;
  Request request;
  request.method = std::move(method);
  request.target = target;
  request.path = target_path(target);
  auto future = asio::co_spawn(ioc, handler(std::move(request)), asio::use_future);
  ioc.run();
  return future.get();
}

// Sets no status, so the 200 the tests expect is the default of Response. The single header it
// adds is what separates three headers from two in the routing test.
Handler echo(std::string name) {
  return [name](Request request) -> asio::awaitable<Response> {
    Response r;
    r.headers.emplace_back("content-type", "text/plain");
    r.body = name + " " + request.method;
    co_return r;
  };
}

Router test_router() {
  Router router;
  router.route("/v1/chat/completions", echo("chat"));
  router.route("/v1/models", echo("models"));
  router.route("/health", echo("health"));
  router.route("/stats", echo("stats"));
  return router;
}

// Order matters: whole lists are compared with it, and `back()` is reused as the `vary` header
// that ends ordinary answers too.
const http::HeaderList preflight_headers = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET,POST,OPTIONS"},
    {"access-control-allow-headers", "*"},
    {"vary", "origin, access-control-request-method, access-control-request-headers"},
};

TEST(Router, RoutesEveryMethodByExactPath) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, "health GET"},
      {"POST", "/health", 200, "health POST"},
      {"DELETE", "/stats", 200, "stats DELETE"},
      {"PUT", "/v1/models", 200, "models PUT"},
      {"PATCH", "/v1/chat/completions", 200, "chat PATCH"},
      {"GET", "/health?verbose=1", 200, "health GET"},
      {"GET", "/v1/chat/completions/", 404, ""},
      {"GET", "/v1/chat", 404, ""},
      {"GET", "/HEALTH", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/stats/x", 404, ""},
  };
  // The router is a temporary that is gone after this statement, so the handler has to work
  // without it.
  auto handler = test_router().handler();
  for (const auto& c : cases) {
    auto r = call(handler, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // Stops the test before the `size() - 2` index below could wrap around on a shorter list.
    ASSERT_GE(r.headers.size(), 2u);
    // CORS headers come last, after whatever the handler set.
    EXPECT_EQ(r.headers[r.headers.size() - 2], (http::Header{"access-control-allow-origin", "*"}));
    EXPECT_EQ(r.headers.back(), preflight_headers.back());
    // A 404 carries just the two CORS headers; an echoed answer has `content-type` before them,
    // making three.
    EXPECT_EQ(r.headers.size(), c.status == 404 ? 2u : 3u);
  }
}

// An echo handler would leave a body such as "health OPTIONS", so the empty body shows that no
// route ran, and "/nowhere" gives 200 rather than 404.
TEST(Router, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  auto handler = test_router().handler();
  for (const char* target : {"/health", "/v1/chat/completions", "/nowhere", "/stats?x=1"}) {
    auto r = call(handler, "OPTIONS", target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.stream) << target;
    EXPECT_EQ(r.headers, preflight_headers) << target;
  }
}

TEST(Router, HandlerOriginHeaderIsReplacedNotDuplicated) {
  Router router;
  router.route("/health", [](Request) -> asio::awaitable<Response> {
    Response r;
    r.headers = {{"Access-Control-Allow-Origin", "https://example.test"}, {"x-a", "1"}};
    co_return r;
  });
  auto r = call(router.handler(), "GET", "/health");
  const http::HeaderList expected = {
      {"x-a", "1"}, {"access-control-allow-origin", "*"}, preflight_headers.back()};
  EXPECT_EQ(r.headers, expected);
}

TEST(Router, ImmediateAnswersMatchTheAwaitedOnesAndWaitingRoutesAreLeftToTheTransport) {
  Router router;
  router.route("/v1/chat/completions", echo("chat"));
  router.route_immediate("/health", [](const Request& r) {
    Response response;
    response.body = "health " + r.method;
    return response;
  });
  Handler handler = router.handler();
  auto request = [](std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    // Copied before `path` is moved from on the next line; swapping the two would leave the target
    // unspecified.
    r.target = path;
    r.path = std::move(path);
    return r;
  };
  struct Case {
    std::string method, path;
    bool immediate;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/health", true},
                                         {"DELETE", "/health", true},
                                         {"OPTIONS", "/v1/chat/completions", true},
                                         {"GET", "/nowhere", true},
                                         {"POST", "/v1/chat/completions", false}}) {
    auto now = handler.try_immediate(request(c.method, c.path));
    auto awaited = call(handler, c.method, c.path);
    // The chat path appears twice: OPTIONS is answered at once without its handler, while POST
    // needs the awaited route and yields nothing here.
    ASSERT_EQ(now.has_value(), c.immediate) << c.method << " " << c.path;
    if (!now) continue;
    EXPECT_EQ(now->status, awaited.status) << c.path;
    EXPECT_EQ(now->headers, awaited.headers) << c.path;
    EXPECT_EQ(now->body, awaited.body) << c.path;
  }
}

TEST(Router, HandlerExceptionPropagatesToTheTransport) {
  Router router;
  router.route("/health", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // Never reached, but `co_return` makes the lambda a coroutine; without it the throw would
    // happen when the handler is called, not when it is awaited.
    co_return Response{};
  });
  EXPECT_THROW(call(router.handler(), "GET", "/health"), std::runtime_error);
}

}  // namespace
}  // namespace kestorin::transport
