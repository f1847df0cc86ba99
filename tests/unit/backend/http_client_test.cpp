#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/limits.h"
#include "fake_http_server.h"
#include "scoped_env.h"
#include "wait.h"
#include "backend/body_buffer_peak.h"
#include "backend/client.h"

namespace kestorin::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakeServer;
using test::RecordedRequest;

constexpr auto kWait = 10s;  // bound for every blocking wait in these tests

// Requests are built in named variables: g++ 12 miscompiles a braced temporary that is
// an argument inside a co_await expression (its strings are relocated bytewise).

// An io_context run by several threads: callers and completions may be on any of them.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    // Pending completions run out first (bounded: whatever is left is abandoned).
    test::wait_until([this] { return io_.stopped(); }, 2s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& io() { return io_; }

  // Runs a coroutine to completion on the io_context; fails the test after kWait.
  template <class F>
  auto run(F&& make) {
    auto fut = asio::co_spawn(asio::make_strand(io_), make(), asio::use_future);
    if (fut.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Every test runs twice: plain-HTTP targets through curl, and through the client's own
// HTTP/1.1 exchange. Both must behave alike.
bool g_own_http1 = true;

class HttpClientPaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_own_http1 = GetParam(); }
};

ClientOptions with_path(ClientOptions options) {
  options.own_http1_client = g_own_http1;
  return options;
}

std::shared_ptr<HttpClient> make_client(Runtime& rt, ClientOptions options = {}) {
  auto client = HttpClient::create(rt.io(), with_path(options));
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Polls a condition until it holds or kWait passes.
template <class Pred>
bool eventually(Pred pred) {
  return test::wait_until(pred, kWait);
}

// Whether every transfer leaves the curl multi handle within kWait.
bool transfers_end(const HttpClient& client) {
  return eventually([&] { return client.active_transfers() == 0; });
}

// A value handed from a server thread to the test, with a bounded wait.
template <class T>
class Mailbox {
 public:
  void put(T v) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(v);
    cv_.notify_all();
  }
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

struct Fetched {
  std::optional<HttpError> error;  // from post()
  ResponseHead head;
  Result<std::string, HttpError> body = std::string();
};

// Posts `req` and reads the body whole, or as a stream to its end or failure.
asio::awaitable<Fetched> post_and_take_body(std::shared_ptr<HttpClient> client, OutboundRequest req, bool streamed) {
  Fetched out;
  auto resp = co_await client->post(std::move(req));
  if (!resp) {
    out.error = resp.error();
    co_return out;
  }
  out.head = resp->head();
  if (!streamed) {
    out.body = co_await resp->read_all();
    co_return out;
  }
  auto source = resp->into_stream();
  std::string bytes;
  for (;;) {
    BodyItem item = co_await source->next();
    if (item.kind == BodyItem::Kind::Chunk) {
      bytes += item.data;
      continue;
    }
    if (item.kind == BodyItem::Kind::Error)
      out.body = Unexpected(std::move(*item.error));
    else
      out.body = bytes;
    co_return out;
  }
}

asio::awaitable<Fetched> post_and_read(std::shared_ptr<HttpClient> client, OutboundRequest req) {
  return post_and_take_body(std::move(client), std::move(req), false);
}

// Posts "{}" and hands back the body as a stream; null when post() failed.
asio::awaitable<BodySourcePtr> open_stream(std::shared_ptr<HttpClient> client, std::string url) {
  OutboundRequest req{std::move(url), {}, "{}"};
  auto resp = co_await client->post(std::move(req));
  if (!resp) co_return nullptr;
  co_return resp->into_stream();
}

std::string error_chain(const HttpError& e) {
  std::string s = e.message;
  for (const auto& c : e.causes) s += " \u2192 " + c;
  return s;
}

// post() gave a response (its body may still fail).
testing::AssertionResult responded(const Fetched& got) {
  if (got.error) return testing::AssertionFailure() << "post failed: " << got.error->message;
  return testing::AssertionSuccess();
}

// post() gave a response and its whole body was read.
testing::AssertionResult succeeded(const Fetched& got) {
  if (auto r = responded(got); !r) return r;
  if (!got.body) return testing::AssertionFailure() << "body failed: " << error_chain(got.body.error());
  return testing::AssertionSuccess();
}

// The set-up most tests share: a client on its own runtime.
struct ClientRig {
  explicit ClientRig(ClientOptions options = {}, int threads = 3) : rt(threads), client(make_client(rt, options)) {}

  Fetched fetch(OutboundRequest req) {
    return rt.run([&] { return post_and_read(client, std::move(req)); });
  }

  Runtime rt;
  std::shared_ptr<HttpClient> client;
};

TEST_P(HttpClientPaths, PostArrivesExactlyAndHeadComesBack) {
  Mailbox<RecordedRequest> received;
  FakeServer server(test::reply_once("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Rep: one\r\n"
                                     "Set-Cookie: a=1\r\nx-rep: two\r\nContent-Length: 5\r\n\r\nhello",
                                     [&](const RecordedRequest& r) { received.put(r); }));
  ClientRig rig;
  const std::string body("{\"a\":1}\0\xff\r\n\r\nend", 17);
  OutboundRequest req{server.url("/v1/chat/completions?x=1"),
                      {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer k1"},
                       {"X-Custom", "v1"},
                       {"x-custom", "v2"},
                       {"Content-Length", "999"}},
                      body};
  auto got = rig.fetch(req);

  ASSERT_TRUE(succeeded(got));
  EXPECT_EQ(got.head.status, 200u);
  HeaderList expected_head{{"Content-Type", "application/json"}, {"X-Rep", "one"},
                           {"Set-Cookie", "a=1"}, {"x-rep", "two"}, {"Content-Length", "5"}};
  EXPECT_EQ(got.head.headers, expected_head);
  EXPECT_EQ(*got.body, "hello");

  auto r = received.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/v1/chat/completions?x=1");
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(*find_header(r->headers, "content-type"), "application/json");
  EXPECT_EQ(*find_header(r->headers, "authorization"), "Bearer k1");
  EXPECT_EQ(*find_header(r->headers, "accept"), "*/*");
  EXPECT_EQ(*find_header(r->headers, "content-length"), std::to_string(body.size()));
  EXPECT_EQ(find_header(r->headers, "user-agent"), nullptr);
  EXPECT_EQ(find_header(r->headers, "expect"), nullptr);
  EXPECT_EQ(find_header(r->headers, "accept-encoding"), nullptr);
  std::vector<std::string> custom;
  for (const auto& [k, v] : r->headers)
    if (k == "X-Custom" || k == "x-custom") custom.push_back(v);
  EXPECT_EQ(custom, (std::vector<std::string>{"v1", "v2"}));
}

TEST_P(HttpClientPaths, LargeBodyIsSentWithoutExpectContinue) {
  Mailbox<RecordedRequest> received;
  FakeServer server(test::reply_once(test::response_bytes("201 Created", {}, ""),
                                     [&](const RecordedRequest& r) { received.put(r); }));
  ClientRig rig;
  std::string body(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto got = rig.fetch({server.url("/big"), {}, body});
  ASSERT_TRUE(responded(got));
  EXPECT_EQ(got.head.status, 201u);
  auto r = received.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(find_header(r->headers, "expect"), nullptr);
  // No content type of curl's own either.
  EXPECT_EQ(find_header(r->headers, "content-type"), nullptr);
  EXPECT_TRUE(r->body == body);
}

TEST_P(HttpClientPaths, ErrorStatusesAreOrdinaryResponses) {
  struct Case {
    const char* status_line;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {{"404 Not Found", 404, ""},
                        {"429 Too Many Requests", 429, "{\"error\":\"slow down\"}"},
                        {"503 Service Unavailable", 503, "down"}};
  for (const auto& c : cases) {
    const std::string reply = test::response_bytes(c.status_line, {{"retry-after", "1"}}, c.body);
    FakeServer server(test::answer_each([&](const RecordedRequest&) { return reply; }));
    ClientRig rig;
    auto got = rig.fetch({server.url("/"), {}, "x"});
    ASSERT_TRUE(succeeded(got)) << c.status_line;
    EXPECT_EQ(got.head.status, c.status);
    EXPECT_EQ(*find_header(got.head.headers, "retry-after"), "1");
    EXPECT_EQ(*got.body, c.body);
  }
}

TEST_P(HttpClientPaths, RefusedConnectionIsAConnectError) {
  unsigned short port;
  {
    // A port that was just free: bound, never listened on, closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  ClientRig rig;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  auto got = rig.fetch({url, {}, "{}"});
  ASSERT_TRUE(got.error);
  const HttpError& e = *got.error;
  EXPECT_TRUE(e.connect);
  EXPECT_FALSE(e.timeout);
  EXPECT_FALSE(e.body);
  EXPECT_EQ(e.message, "error sending request for url (" + url + ")");
  ASSERT_FALSE(e.causes.empty());
  EXPECT_EQ(e.causes.back(), "Connection refused (os error 111)");
  EXPECT_NE(error_chain(e).find(" \u2192 Connection refused (os error 111)"), std::string::npos);
  EXPECT_NE(e.debug.find("kind: Connect"), std::string::npos) << e.debug;
  EXPECT_NE(e.debug.find("curl_code: 7"), std::string::npos) << e.debug;
  EXPECT_EQ(rig.client->active_transfers(), 0u);
}

TEST_P(HttpClientPaths, InvalidUrlsAreBuilderErrors) {
  ClientRig rig;
  for (const char* url : {"ftp://127.0.0.1/x", "http://[::1/x"}) {
    auto got = rig.fetch({url, {}, "{}"});
    ASSERT_TRUE(got.error) << url;
    EXPECT_EQ(got.error->message, std::string("builder error for url (") + url + ")");
    EXPECT_FALSE(got.error->connect) << url;
    EXPECT_FALSE(got.error->timeout) << url;
  }
}

TEST_P(HttpClientPaths, StalledServerHitsTheTotalTimeout) {
  FakeServer server(test::reply_once(""));
  ClientRig rig({.total_timeout = 300ms, .connect_timeout = 5000ms});
  auto got = rig.fetch({server.url("/"), {}, "{}"});
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->timeout);
  EXPECT_FALSE(got.error->connect);  // connected fine, the answer never came
  EXPECT_FALSE(got.error->body);
  EXPECT_EQ(got.error->message, "error sending request for url (" + server.url("/") + ")");
}

TEST_P(HttpClientPaths, TotalTimeoutCoversAStreamedBody) {
  FakeServer server(test::reply_once("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n5\r\ndata:\r\n"));
  ClientRig rig({.total_timeout = 400ms, .connect_timeout = 5000ms});
  auto got = rig.fetch({server.url("/"), {}, "{}"});
  ASSERT_TRUE(responded(got));
  EXPECT_EQ(got.head.status, 200u);
  ASSERT_FALSE(got.body.has_value());
  EXPECT_TRUE(got.body.error().timeout);
  EXPECT_TRUE(got.body.error().body);
}

TEST_P(HttpClientPaths, BodyCutMidwayIsABodyError) {
  FakeServer server([](int fd) {
    test::reply_to_one(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    // Returning closes the connection 990 bytes early.
  });
  ClientRig rig;
  auto got = rig.fetch({server.url("/"), {}, "{}"});
  ASSERT_TRUE(responded(got));
  ASSERT_FALSE(got.body.has_value());
  const HttpError& e = got.body.error();
  EXPECT_TRUE(e.body);
  EXPECT_FALSE(e.timeout);
  EXPECT_FALSE(e.connect);
  EXPECT_EQ(e.message, "error reading a body from connection");
  EXPECT_FALSE(e.causes.empty());
}

TEST_P(HttpClientPaths, ChunkedBodyStreamsChunkByChunk) {
  // The server sends the next chunk only after the client has seen the previous one,
  // so a client that buffered the body instead of streaming it would hang.
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  const std::vector<std::string> parts = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  FakeServer server([&](int fd) {
    test::reply_to_one(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n");
    for (size_t i = 0; i < parts.size(); ++i) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", parts[i].size());
      test::write_all(fd, std::string(size) + parts[i] + "\r\n");
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kWait, [&] { return acked > static_cast<int>(i); })) return;
    }
    test::write_all(fd, "0\r\n\r\n");
    test::wait_for_close(fd);
  });
  ClientRig rig;
  auto chunks = rig.rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const std::string url = server.url("/stream");
    auto source = co_await open_stream(rig.client, url);
    if (!source) co_return seen;
    for (;;) {
      BodyItem item = co_await source->next();
      if (item.kind != BodyItem::Kind::Chunk) {
        if (item.kind == BodyItem::Kind::Error) seen.push_back("error: " + item.error->message);
        break;
      }
      seen.push_back(item.data);
      std::lock_guard lock(mu);
      ++acked;
      cv.notify_all();
    }
    co_return seen;
  });
  EXPECT_EQ(chunks, parts);
}

TEST_P(HttpClientPaths, SlowConsumerKeepsBufferingBounded) {
  constexpr size_t total = 32 * 1024 * 1024;
  auto byte_at = [](size_t i) { return static_cast<char>(i % 251); };
  // The server sends without blocking, so it knows when the client side has stopped reading
  // and the socket buffers are full: it waits for room then.
  std::atomic<bool> server_blocked{false};
  std::atomic<bool> all_sent{false};
  FakeServer server([&](int fd) {
    if (!test::reply_to_one(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"))
      return;
    std::string block(64 * 1024, '\0');
    for (size_t off = 0; off < total; off += block.size()) {
      for (size_t j = 0; j < block.size(); ++j) block[j] = byte_at(off + j);
      for (std::string_view rest = block; !rest.empty();) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          rest.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          server_blocked = true;
          pollfd out{fd, POLLOUT, 0};
          ::poll(&out, 1, -1);  // the server's shutdown of the socket ends it too
          server_blocked = false;
        } else if (!(n < 0 && errno == EINTR)) {
          return;
        }
      }
    }
    all_sent = true;
    test::wait_for_close(fd);
  });
  ClientRig rig;
  reset_max_buffered_body_bytes();
  struct Outcome {
    size_t bytes = 0;
    bool pattern_ok = true;
    bool ended = false;
    bool waits_ended = false;  // every wait for the server's stall ended before kWait
  };
  auto outcome = rig.rt.run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    const std::string url = server.url("/big");
    auto source = co_await open_stream(rig.client, url);
    if (!source) co_return out;
    // Read nothing until curl has filled its buffer up to the high mark (the direct path
    // buffers nothing unasked: the server's writes stall once the socket buffers are full).
    const bool direct = GetParam();
    out.waits_ended = co_await test::polled_until(
        [&] { return direct ? server_blocked.load() : max_buffered_body_bytes() >= limits::relay_high_watermark; });
    size_t chunks = 0;
    for (;;) {
      BodyItem item = co_await source->next();
      if (item.kind != BodyItem::Kind::Chunk) {
        out.ended = item.kind == BodyItem::Kind::End;
        break;
      }
      for (size_t j = 0; j < item.data.size() && out.pattern_ok; ++j)
        out.pattern_ok = item.data[j] == byte_at(out.bytes + j);
      out.bytes += item.data.size();
      if (++chunks % 128 == 0) {
        // Slower than the server: read on only while it waits for room (everything between
        // it and us is full, curl paused at its high mark), or once it has sent everything.
        out.waits_ended &= co_await test::polled_until([&] { return server_blocked || all_sent; });
      }
    }
    co_return out;
  });
  EXPECT_TRUE(outcome.waits_ended);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.bytes, total);
  EXPECT_TRUE(outcome.pattern_ok);
  if (GetParam()) {
    // Reads only when asked: what waits unread is one read's worth, never the stream.
    EXPECT_GT(max_buffered_body_bytes(), 0u);
    EXPECT_LE(max_buffered_body_bytes(), limits::relay_high_watermark);
  } else {
    // curl reads ahead up to the high mark, then pauses.
    EXPECT_GE(max_buffered_body_bytes(), limits::relay_high_watermark);
    EXPECT_LE(max_buffered_body_bytes(), limits::relay_high_watermark + CURL_MAX_WRITE_SIZE);
  }
}

TEST_P(HttpClientPaths, DroppingTheStreamClosesTheConnection) {
  std::atomic<bool> server_saw_close{false};
  FakeServer server([&](int fd) {
    test::reply_to_one(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    // Endless body: only a closed connection stops it (bounded at 1 GiB).
    for (int i = 0; i < 262144; ++i)
      if (!test::write_all(fd, chunk)) {
        server_saw_close = true;
        return;
      }
  });
  ClientRig rig;
  auto read = rig.rt.run([&]() -> asio::awaitable<size_t> {
    const std::string url = server.url("/endless");
    auto source = co_await open_stream(rig.client, url);
    if (!source) co_return 0;
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      BodyItem item = co_await source->next();
      if (item.kind != BodyItem::Kind::Chunk) break;
      bytes += item.data.size();
    }
    co_return bytes;  // the source is dropped here, mid-body
  });
  EXPECT_GT(read, 0u);
  EXPECT_TRUE(eventually([&] { return server_saw_close.load(); }));
  EXPECT_TRUE(transfers_end(*rig.client));
}

TEST_P(HttpClientPaths, CancelledWaitAbortsTheTransfer) {
  std::atomic<bool> server_saw_close{false};
  std::atomic<bool> arrived{false};
  FakeServer server(test::reply_once("", [&](const RecordedRequest&) { arrived = true; }, &server_saw_close));
  ClientRig rig;
  auto winner = rig.rt.run([&]() -> asio::awaitable<size_t> {
    using namespace asio::experimental::awaitable_operators;
    // The caller gives up once the server has the request and leaves it unanswered.
    OutboundRequest req{server.url("/"), {}, "{}"};
    auto r = co_await (rig.client->post(std::move(req)) || test::polled_until([&] { return arrived.load(); }));
    co_return r.index();
  });
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(eventually([&] { return server_saw_close.load(); }));
  EXPECT_TRUE(transfers_end(*rig.client));
}

TEST_P(HttpClientPaths, RedirectsAreFollowedKeepingThePost) {
  for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other",
                             "307 Temporary Redirect", "308 Permanent Redirect"}) {
    Mailbox<RecordedRequest> final_request;
    std::mutex mu;
    std::vector<std::string> targets;
    FakeServer server(test::answer_each([&](const RecordedRequest& req) {
      {
        std::lock_guard lock(mu);
        targets.push_back(req.target);
      }
      if (req.target == "/start")
        return test::response_bytes(status, {{"Location", "/final"}, {"X-Hop", "1"}}, "moved");
      final_request.put(req);
      return test::response_bytes("200 OK", {{"X-Final", "yes"}}, "done");
    }));
    ClientRig rig;
    auto got = rig.fetch({server.url("/start"), {{"Content-Type", "application/json"}}, "{\"k\":1}"});
    ASSERT_TRUE(succeeded(got)) << status;
    EXPECT_EQ(got.head.status, 200u) << status;
    // Only the final response's head is reported.
    EXPECT_EQ(got.head.headers, (HeaderList{{"X-Final", "yes"}, {"Content-Length", "4"}})) << status;
    EXPECT_EQ(*got.body, "done") << status;
    auto r = final_request.take();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->method, "POST") << status;
    EXPECT_EQ(r->body, "{\"k\":1}") << status;

    // The redirect moved that transfer only: the same target later starts where it did.
    ASSERT_TRUE(succeeded(rig.fetch({server.url("/start"), {}, "{}"}))) << status;
    std::lock_guard lock(mu);
    EXPECT_EQ(targets, (std::vector<std::string>{"/start", "/final", "/start", "/final"})) << status;
  }
}

asio::awaitable<bool> echo_roundtrip(std::shared_ptr<HttpClient> client, std::string url, std::string path,
                                     std::string body) {
  OutboundRequest req{std::move(url), {}, body};
  auto got = co_await post_and_read(client, std::move(req));
  co_return !got.error && got.head.status == 200 && got.body.has_value() && *got.body == body &&
      *find_header(got.head.headers, "x-path") == path;
}

// Finished transfers leave their curl handle for the next request: nothing of an earlier
// request (target, headers, body, callbacks) may reach a later one, and the connection
// is kept.
TEST_P(HttpClientPaths, LaterRequestsCarryNothingOverAndReuseTheConnection) {
  std::mutex mu;
  std::vector<RecordedRequest> seen;
  FakeServer server(test::answer_each([&](const RecordedRequest& req) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    return test::response_bytes("200 OK", {{"X-Target", req.target}}, "answer-" + req.target);
  }));
  ClientRig rig;
  OutboundRequest first{server.url("/first"),
                        {{"Content-Type", "text/plain"}, {"User-Agent", "ua-1"}, {"X-First", "1"}},
                        std::string(3000, 'x')};
  OutboundRequest second{server.url("/second"), {{"Content-Type", "application/json"}}, "{}"};
  OutboundRequest third{server.url("/third"), {}, ""};
  for (auto* req : {&first, &second, &third}) {
    auto got = rig.fetch(*req);
    ASSERT_TRUE(succeeded(got));
    const std::string target = req->url.substr(req->url.rfind('/'));
    EXPECT_EQ(*got.body, "answer-" + target);
    ASSERT_NE(find_header(got.head.headers, "X-Target"), nullptr);
    EXPECT_EQ(*find_header(got.head.headers, "X-Target"), target);
  }

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(seen[1].target, "/second");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(*find_header(seen[1].headers, "content-type"), "application/json");
  EXPECT_EQ(*find_header(seen[1].headers, "content-length"), "2");
  EXPECT_EQ(find_header(seen[1].headers, "user-agent"), nullptr);
  EXPECT_EQ(find_header(seen[1].headers, "x-first"), nullptr);
  EXPECT_EQ(seen[2].target, "/third");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(*find_header(seen[2].headers, "content-length"), "0");
  EXPECT_EQ(find_header(seen[2].headers, "content-type"), nullptr);
  EXPECT_EQ(find_header(seen[2].headers, "user-agent"), nullptr);
}

// Targets are kept parsed up to a bound; past it they are handed to curl as strings.
// A handle that last carried a parsed target must not send the next request there.
TEST_P(HttpClientPaths, EveryRequestReachesItsOwnTargetPastTheParsedUrlBound) {
  FakeServer server(test::answer_each(
      [](const RecordedRequest& req) { return test::response_bytes("200 OK", {}, req.target); }));
  ClientRig rig;
  const int n = 2 * static_cast<int>(limits::upstream_parsed_urls);
  for (int i = 0; i < n; ++i) {
    // A repeated target between new ones, so handles switch between both kinds.
    const std::string target = i % 3 == 2 ? "/same" : "/t" + std::to_string(i);
    auto got = rig.fetch({server.url(target), {}, "{}"});
    ASSERT_TRUE(succeeded(got)) << target;
    EXPECT_EQ(*got.body, target);
  }
}

// The proxy variables are read when the client is made; set then, requests go through
// the proxy (curl sends it the whole URL as the target). curl alone reads only the
// lower-case name for http:// targets; the upper-case one is the operator's too, and such
// targets then stay off the plain path as well.
TEST_P(HttpClientPaths, ProxyFromTheEnvironmentIsUsed) {
  for (const auto& [used, unset] : {std::pair{"http_proxy", "HTTP_PROXY"}, std::pair{"HTTP_PROXY", "http_proxy"}}) {
    SCOPED_TRACE(used);
    FakeServer proxy(test::answer_each(
        [](const RecordedRequest& req) { return test::response_bytes("200 OK", {}, "via " + req.target); }));
    test::ScopedEnv set(used, proxy.url("").c_str());
    test::ScopedEnv other(unset, nullptr);
    test::ScopedEnv no_proxy("no_proxy", "");
    ClientRig rig;
    const std::string url = "http://127.0.0.1:1/through";  // nothing listens there
    auto got = rig.fetch({url, {}, "{}"});
    ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(*got.body, "via " + url);
  }
}

// A target without a scheme is no URL: it fails as a malformed one does, before any
// connection or name lookup, instead of being taken for http://.
TEST_P(HttpClientPaths, UrlsWithoutASchemeAreBuilderErrors) {
  FakeServer server(test::answer_each([](const RecordedRequest&) { return test::response_bytes("200 OK", {}, "reached"); }));
  ClientRig rig;
  const std::string port = server.url("").substr(server.url("").rfind(':') + 1);
  for (const std::string& url : {"127.0.0.1:" + port + "/v1/chat/completions", "localhost:" + port + "/v1",
                                "upstream.invalid:" + port + "/v1", std::string("upstream.invalid/v1")}) {
    auto got = rig.fetch({url, {}, "{}"});
    ASSERT_TRUE(got.error) << url;
    EXPECT_EQ(got.error->message, "builder error for url (" + url + ")") << url;
    EXPECT_FALSE(got.error->connect) << url;
    EXPECT_FALSE(got.error->timeout) << url;
  }
  EXPECT_EQ(server.connections(), 0);
}

// Configured in whole seconds up to u64: what no deadline can hold means no time-out, and
// the client is made and answers as usual.
TEST_P(HttpClientPaths, TimeoutsPastTheClockMeanNone) {
  EXPECT_EQ(timeout_from_secs(120), 120s);
  EXPECT_EQ(timeout_from_secs(0), 0ms);
  EXPECT_EQ(timeout_from_secs(static_cast<std::uint64_t>(limits::longest_timeout.count())), limits::longest_timeout);
  FakeServer server(test::answer_each([](const RecordedRequest&) { return test::response_bytes("200 OK", {}, "fine"); }));
  const std::uint64_t huge[] = {10000000000ull, static_cast<std::uint64_t>(limits::longest_timeout.count()) + 1,
                                18446744073709551615ull};
  for (std::uint64_t secs : huge) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(timeout_from_secs(secs), 0ms);
    ClientRig rig({.total_timeout = timeout_from_secs(secs), .connect_timeout = 5000ms});
    ASSERT_TRUE(rig.client);
    auto got = rig.fetch({server.url("/"), {}, "{}"});
    ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(*got.body, "fine");
  }
  // The longest kept time-out, and longer ones handed in directly, work as well.
  for (auto total : {std::chrono::milliseconds(limits::longest_timeout), std::chrono::milliseconds::max()}) {
    ClientRig rig({.total_timeout = total, .connect_timeout = std::chrono::milliseconds::max()});
    ASSERT_TRUE(rig.client);
    auto got = rig.fetch({server.url("/"), {}, "{}"});
    ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(*got.body, "fine");
  }
}

// A server that closes after every answer: each request opens a new connection, whose
// socket usually gets the number the last one had. Its readiness must be watched afresh.
TEST_P(HttpClientPaths, ConnectionsClosedAfterEachAnswerAreReplacedCleanly) {
  FakeServer server([](int fd) {
    test::reply_to_one(fd, test::response_bytes("200 OK", {{"Connection", "close"}}, "once"));
  });
  ClientRig rig;
  for (int i = 0; i < 20; ++i) {
    OutboundRequest req{server.url("/r") + std::to_string(i), {}, "{}"};
    auto got = rig.fetch(req);
    ASSERT_TRUE(succeeded(got)) << "request " << i;
    EXPECT_EQ(*got.body, "once");
  }
  EXPECT_EQ(server.connections(), 20);
  EXPECT_TRUE(transfers_end(*rig.client));
}

// Idle connections stay pooled when the load dips: rounds of eight concurrent requests,
// each round held until all eight have arrived, need eight connections in all.
TEST_P(HttpClientPaths, PoolKeepsConnectionsAcrossALull) {
  constexpr int width = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  FakeServer server(test::answer_each([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    const int round = arrived++ / width;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return arrived >= (round + 1) * width; });
    return test::response_bytes("200 OK", {}, "ok");
  }));
  ClientRig rig;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Fetched>> results;
    for (int i = 0; i < width; ++i) {
      OutboundRequest req{server.url("/"), {}, "{}"};
      results.push_back(
          asio::co_spawn(asio::make_strand(rig.rt.io()), post_and_read(rig.client, req), asio::use_future));
    }
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
      EXPECT_TRUE(succeeded(f.get()));
    }
    ASSERT_TRUE(transfers_end(*rig.client));
  }
  EXPECT_EQ(server.connections(), width);
}

TEST_P(HttpClientPaths, ManyConcurrentRequestsFromSeveralThreads) {
  FakeServer server(test::answer_each([](const RecordedRequest& req) {
    return test::response_bytes("200 OK", {{"X-Path", req.target}}, req.body);
  }));
  ClientRig rig({}, 4);
  constexpr int n = 64;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < n; ++i) {
    const std::string body = "request-" + std::to_string(i) + std::string(static_cast<size_t>(i) * 1000, 'z');
    const std::string path = "/r/" + std::to_string(i);
    results.push_back(asio::co_spawn(asio::make_strand(rig.rt.io()),
                                     echo_roundtrip(rig.client, server.url(path), path, body), asio::use_future));
  }
  int ok = 0;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    ok += f.get() ? 1 : 0;
  }
  EXPECT_EQ(ok, n);
  EXPECT_TRUE(transfers_end(*rig.client));
}

// Each context gets its own curl state and pool: a caller's request runs on its own
// context's pool, and a caller from any other context uses the first one.
TEST_P(HttpClientPaths, EachContextHasItsOwnPool) {
  FakeServer server(test::answer_each(
      [](const RecordedRequest& req) { return test::response_bytes("200 OK", {}, "ok" + req.target); }));
  Runtime first(1), second(1), outsider(1);
  auto created = HttpClient::create(std::vector<asio::io_context*>{&first.io(), &second.io()}, with_path({}));
  ASSERT_TRUE(created.has_value());
  auto client = *created;
  int n = 0;
  for (Runtime* rt : {&first, &second, &first, &second, &outsider, &first}) {
    OutboundRequest req{server.url("/") + std::to_string(n++), {}, ""};
    auto got = rt->run([&] { return post_and_read(client, req); });
    ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(*got.body, "ok" + req.url.substr(req.url.rfind('/')));
  }
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(transfers_end(*client));
}

TEST_P(HttpClientPaths, DroppedResponseAbortsAnUnreadBody) {
  std::atomic<bool> server_saw_close{false};
  FakeServer server(test::reply_once("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", {}, &server_saw_close));
  ClientRig rig;
  auto status = rig.rt.run([&]() -> asio::awaitable<unsigned> {
    OutboundRequest req{server.url("/"), {}, "{}"};
    auto resp = co_await rig.client->post(std::move(req));
    co_return resp ? resp->status() : 0u;  // dropped unread
  });
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(eventually([&] { return server_saw_close.load(); }));
  EXPECT_TRUE(transfers_end(*rig.client));
}

// Interim 1xx heads are skipped, trailers are not head fields, and a body without a
// length runs to the close.
TEST_P(HttpClientPaths, InterimHeadsTrailersAndBodiesEndedByClose) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    HeaderList head;
  };
  const Case cases[] = {
      {"interim", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok", {{"Content-Length", "2"}}},
      {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n",
       "ok", {{"Transfer-Encoding", "chunked"}}},
      {"until close", "HTTP/1.1 200 OK\r\nX-Kind: eof\r\n\r\nthe whole body", "the whole body", {{"X-Kind", "eof"}}},
  };
  for (const auto& c : cases) {
    FakeServer server([&](int fd) { test::reply_to_one(fd, c.reply); });
    ClientRig rig;
    auto got = rig.fetch({server.url("/"), {}, "{}"});
    ASSERT_TRUE(succeeded(got)) << c.name;
    EXPECT_EQ(got.head.status, 200u) << c.name;
    EXPECT_EQ(got.head.headers, c.head) << c.name;
    EXPECT_EQ(*got.body, c.body) << c.name;
    EXPECT_TRUE(transfers_end(*rig.client)) << c.name;
  }
}

// A server that drops a kept connection without saying so: the next request finds it
// closed and goes out again on a new one, once, and succeeds.
TEST_P(HttpClientPaths, KeptConnectionClosedByTheServerIsReplaced) {
  std::atomic<int> answered{0};
  FakeServer server([&](int fd) {
    if (test::reply_to_one(fd, test::response_bytes("200 OK", {}, "fresh"))) ++answered;
    // Returning closes the connection the answer said could be kept.
  });
  ClientRig rig;
  for (int i = 0; i < 4; ++i) {
    auto got = rig.fetch({server.url("/again"), {}, "{}"});
    ASSERT_TRUE(succeeded(got)) << "request " << i;
    EXPECT_EQ(*got.body, "fresh");
    // The server's close has reached the client before the next request.
    ASSERT_TRUE(eventually([&] { return answered.load() == i + 1 && server.connections_ended() == i + 1; }));
  }
  EXPECT_EQ(server.connections(), 4);
  EXPECT_TRUE(transfers_end(*rig.client));
}

// Credentials follow a redirect on the same origin only; a Location with dot segments
// arrives where they lead.
TEST_P(HttpClientPaths, RedirectsKeepCredentialsOnTheirOrigin) {
  Mailbox<RecordedRequest> elsewhere;
  FakeServer other(test::answer_each([&](const RecordedRequest& req) {
    elsewhere.put(req);
    return test::response_bytes("200 OK", {}, "other");
  }));
  Mailbox<RecordedRequest> here;
  FakeServer server(test::answer_each([&](const RecordedRequest& req) {
    if (req.target == "/away") return test::response_bytes("307 Temporary Redirect", {{"Location", other.url("/in")}}, "");
    if (req.target == "/near") return test::response_bytes("308 Permanent Redirect", {{"Location", "/a/../final"}}, "");
    here.put(req);
    return test::response_bytes("200 OK", {}, "here");
  }));
  ClientRig rig;
  const HeaderList headers{{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "yes"}};

  auto away = rig.fetch({server.url("/away"), headers, "{\"to\":\"other\"}"});
  ASSERT_TRUE(succeeded(away));
  EXPECT_EQ(*away.body, "other");
  auto r = elsewhere.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "/in");
  EXPECT_EQ(r->body, "{\"to\":\"other\"}");
  EXPECT_EQ(find_header(r->headers, "authorization"), nullptr);
  EXPECT_EQ(find_header(r->headers, "cookie"), nullptr);
  ASSERT_NE(find_header(r->headers, "x-keep"), nullptr);

  auto near = rig.fetch({server.url("/near"), headers, "{}"});
  ASSERT_TRUE(succeeded(near));
  EXPECT_EQ(*near.body, "here");
  auto h = here.take();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->target, "/final");
  EXPECT_EQ(h->method, "POST");
  ASSERT_NE(find_header(h->headers, "authorization"), nullptr);
  EXPECT_EQ(*find_header(h->headers, "authorization"), "Bearer secret");
  EXPECT_TRUE(transfers_end(*rig.client));
}

TEST_P(HttpClientPaths, EndlessRedirectsAreARedirectError) {
  FakeServer server(test::answer_each([](const RecordedRequest& req) {
    return test::response_bytes("302 Found", {{"Location", req.target + "x"}}, "");
  }));
  ClientRig rig;
  const std::string url = server.url("/loop");
  auto got = rig.fetch({url, {}, "{}"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "error following redirect for url (" + url + ")");
  EXPECT_NE(got.error->debug.find("curl_code: 47"), std::string::npos) << got.error->debug;
  EXPECT_TRUE(transfers_end(*rig.client));
}

// A Location that is no target sent as written (a space, bytes past ASCII, dot segments) is
// followed as curl follows it: the same target reached, the same count of redirects allowed in
// all, and errors naming the URL first asked for.
TEST_P(HttpClientPaths, RedirectsToOddTargetsGoWhereCurlTakesThem) {
  struct Case {
    std::string location;
    std::string reached;
  };
  const Case cases[] = {{"/a b?c d", "/a%20b?c+d"}, {"/caf\xc3\xa9", "/caf%c3%a9"}, {"/x/../y", "/y"}};
  for (const auto& c : cases) {
    Mailbox<std::string> reached;
    FakeServer server(test::answer_each([&](const RecordedRequest& req) {
      if (req.target == "/start") return test::response_bytes("302 Found", {{"Location", c.location}}, "");
      reached.put(req.target);
      return test::response_bytes("200 OK", {}, "there");
    }));
    ClientRig rig;
    auto got = rig.fetch({server.url("/start"), {}, "{}"});
    ASSERT_TRUE(succeeded(got)) << c.location;
    EXPECT_EQ(*got.body, "there") << c.location;
    EXPECT_EQ(reached.take(), c.reached) << c.location;
  }

  std::atomic<int> requests{0};
  FakeServer loop(test::answer_each([&](const RecordedRequest&) {
    ++requests;
    return test::response_bytes("302 Found", {{"Location", "/again and again"}}, "");
  }));
  ClientRig rig;
  const std::string url = loop.url("/start");
  auto got = rig.fetch({url, {}, "{}"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "error following redirect for url (" + url + ")");
  EXPECT_EQ(requests.load(), 1 + limits::upstream_max_redirects);
  EXPECT_TRUE(transfers_end(*rig.client));
}

TEST_P(HttpClientPaths, LocalhostReachesTheLoopbackServer) {
  FakeServer server(test::answer_each([](const RecordedRequest& req) {
    return test::response_bytes("200 OK", {}, *find_header(req.headers, "host"));
  }));
  ClientRig rig;
  const std::string authority = "localhost:" + std::to_string(server.port());
  auto got = rig.fetch({"http://" + authority + "/v1/chat/completions", {}, "{}"});
  ASSERT_TRUE(succeeded(got));
  EXPECT_EQ(*got.body, authority);
}

// Requests in flight together each keep their own deadline: stalled ones started at
// different times all time out, one answered between them does not.
TEST_P(HttpClientPaths, TotalTimeoutReachesEveryStalledRequest) {
  // A stalled request is never answered: its connection is held until the client leaves.
  std::atomic<int> stalls{0};
  FakeServer server([&](int fd) {
    std::string buf;
    while (auto req = test::read_request(fd, buf)) {
      if (req->target == "/stall") {
        ++stalls;
        test::wait_for_close(fd);
        return;
      }
      if (!test::write_all(fd, test::response_bytes("200 OK", {}, req->target))) return;
    }
  });
  ClientRig rig({.total_timeout = 400ms, .connect_timeout = 5000ms});
  std::vector<std::future<Fetched>> stalled;
  for (int i = 0; i < 3; ++i) {
    OutboundRequest req{server.url("/stall"), {}, "{}"};
    stalled.push_back(
        asio::co_spawn(asio::make_strand(rig.rt.io()), post_and_read(rig.client, req), asio::use_future));
    // The next one starts only once this one is at the server.
    ASSERT_TRUE(eventually([&] { return stalls.load() == i + 1; }));
  }
  auto quick = rig.fetch({server.url("/quick"), {}, "{}"});
  ASSERT_TRUE(succeeded(quick));
  EXPECT_EQ(*quick.body, "/quick");
  for (auto& f : stalled) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    Fetched got = f.get();
    // An answer that came after all would be a success here.
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->timeout);
    EXPECT_FALSE(got.error->connect);
  }
  EXPECT_TRUE(transfers_end(*rig.client));
}

// The response is read, whole or as a stream, by a coroutine on another strand than the
// one that posted: the body still arrives complete and in order.
TEST_P(HttpClientPaths, BodyReadFromAnotherStrand) {
  // Each connection: the head and the body's first part, then the rest only once the other
  // strand has started reading that body, so the body is still coming when it does.
  Mailbox<bool> reading_whole, reading_stream;
  FakeServer slow([&](int fd) {
    std::string buf;
    while (auto req = test::read_request(fd, buf)) {
      test::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
      (req->target == "/whole" ? reading_whole : reading_stream).take();
      test::write_all(fd, "6\r\nsecond\r\n0\r\n\r\n");
    }
  });
  ClientRig rig;
  auto reader = asio::make_strand(rig.rt.io());
  auto got = rig.rt.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    OutboundRequest whole_req{slow.url("/whole"), {}, "{}"};
    auto whole = co_await rig.client->post(std::move(whole_req));
    OutboundRequest streamed_req{slow.url("/stream"), {}, "{}"};
    auto streamed = co_await rig.client->post(std::move(streamed_req));
    if (!whole || !streamed) co_return std::pair<std::string, std::string>{"post failed", ""};
    auto body = co_await asio::co_spawn(
        reader,
        [&]() -> asio::awaitable<std::string> {
          reading_whole.put(true);
          auto r = co_await whole->read_all();
          co_return r ? *r : "error: " + r.error().message;
        },
        asio::use_awaitable);
    auto source = streamed->into_stream();
    auto chunks = co_await asio::co_spawn(
        reader,
        [&]() -> asio::awaitable<std::string> {
          reading_stream.put(true);
          std::string all;
          for (;;) {
            BodyItem item = co_await source->next();
            if (item.kind == BodyItem::Kind::Error) co_return "error: " + item.error->message;
            if (item.kind == BodyItem::Kind::End) co_return all;
            all += item.data;
          }
        },
        asio::use_awaitable);
    co_return std::pair<std::string, std::string>{body, chunks};
  });
  EXPECT_EQ(got.first, "firstsecond");
  EXPECT_EQ(got.second, "firstsecond");
  EXPECT_TRUE(transfers_end(*rig.client));
}

// Bytes an upstream sends past the end of an answer belong to no request: a kept
// connection carrying them is closed, never read as the next request's answer, whether
// they came with the answer or after it, after a counted or a chunked body.
TEST_P(HttpClientPaths, StrayBytesAfterAnAnswerNeverReachTheNextRequest) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nSTOLEN";
  struct Case {
    const char* name;
    bool chunked;
    bool later;  // sent once the first answer has been read, not with it
  };
  const Case cases[] = {
      {"counted, with the answer", false, false},
      {"counted, after the answer", false, true},
      {"chunked, with the answer", true, false},
      {"chunked, after the answer", true, true},
  };
  for (const auto& c : cases) {
    Mailbox<bool> first_read, stray_sent;
    std::atomic<int> answered{0};
    FakeServer server([&](int fd) {
      std::string buf;
      while (auto req = test::read_request(fd, buf)) {
        const std::string body = "answer" + std::to_string(++answered);
        std::string reply = c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n" + body + "\r\n0\r\n\r\n"
                                      : test::response_bytes("200 OK", {}, body);
        if (answered == 1 && !c.later) reply += stray;
        if (!test::write_all(fd, reply)) return;
        if (answered == 1 && c.later) {
          if (!first_read.take()) return;
          test::write_all(fd, stray);
          stray_sent.put(true);
        }
      }
    });
    ClientRig rig;
    auto one = rig.fetch({server.url("/one"), {}, "{}"});
    ASSERT_TRUE(succeeded(one)) << c.name;
    EXPECT_EQ(*one.body, "answer1") << c.name;
    if (c.later) {
      first_read.put(true);
      ASSERT_TRUE(stray_sent.take()) << c.name;
    }
    auto two = rig.fetch({server.url("/two"), {}, "{}"});
    ASSERT_TRUE(succeeded(two)) << c.name;
    EXPECT_EQ(*two.body, "answer2") << c.name;
    EXPECT_EQ(server.connections(), 2) << c.name << ": the tainted connection was reused";
    EXPECT_TRUE(transfers_end(*rig.client)) << c.name;
  }
}

// An answer head that would carry a line break or NUL into a header written again, that
// asks to switch protocols nobody asked for, that never ends, or that breaks HTTP/1.1's grammar
// anywhere (which curl alone would let through) is no answer: the request fails, and nothing it
// says (a Location) is acted on. Interim 1xx heads before a final one are skipped.
TEST_P(HttpClientPaths, HeadsThatCannotBeRelayedAreRefused) {
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string reply;
    bool refused;
    bool closes = false;  // the server closes after the reply instead of holding the connection
  };
  const Case cases[] = {
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX-Request-Id: abc\rInjected: yes\r\nContent-Length: 2\r\n\r\nok", true},
      {"NUL in a value", "HTTP/1.1 200 OK\r\nX-Request-Id: a\0b\r\nContent-Length: 2\r\n\r\nok"s, true},
      {"CR in a name", "HTTP/1.1 200 OK\r\nX-Re\rquest-Id: abc\r\nContent-Length: 2\r\n\r\nok", true},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nok", true},
      {"switching protocols, chunked",
       "HTTP/1.1 101 Switching Protocols\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
      {"head past its limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(limits::upstream_answer_head, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"not HTTP at all", "hello\r\n\r\n", true},
      {"a few bytes of no status line", "0H", true},
      {"a status line of no version", "HTTP/C XTTnue\r\nContent-Length: 2\r\n\r\nok", true},
      {"a version in lower case", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"an unknown version", "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/2 in clear text", "HTTP/2 200 \r\nContent-Length: 2\r\n\r\nok", true},
      {"a status code run on", "HTTP/1.1 100\xe2uo\r\n\r\n" + final_answer, true},
      {"lines ended by LF alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", true},
      {"a folded Location", "HTTP/1.1 302 Found\r\nLocation: /a\r\n b\r\nContent-Length: 0\r\n\r\n", true},
      {"a folded length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 0\r\n\r\nok", true},
      {"a transfer coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nnot gzip", true, true},
      {"a length with more after it", "HTTP/1.1 200 OK\r\nContent-Length: 2+\r\n\r\nok", true},
      {"the end of the connection inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true, true},
      {"the end of the connection inside a 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\x89", true,
       true},
      {"a Location in a head the connection's end cut short",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n", true, true},
      {"a Location no URL can hold in a head cut short", "HTTP/1.1 302 Found\r\nLocation: /a\x03z\r\n\r*", true, true},
      {"100, 102 and 103 first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
           final_answer,
       false},
  };
  for (const auto& c : cases) {
    std::atomic<int> requests{0};
    FakeServer server([&](int fd) {
      std::string buf;
      while (test::read_request(fd, buf)) {
        if (++requests > 1) {
          test::write_all(fd, final_answer);
          continue;
        }
        test::write_all(fd, c.reply);
        if (c.closes) ::shutdown(fd, SHUT_WR);
      }
    });
    ClientRig rig;
    auto got = rig.fetch({server.url("/"), {}, "{}"});
    if (c.refused) {
      if (!got.error) {
        ADD_FAILURE() << c.name << ": relayed with status " << got.head.status;
        continue;
      }
      EXPECT_FALSE(got.error->body) << c.name;
      EXPECT_FALSE(got.error->connect) << c.name;
      // A bad answer, never taken for a fault of the URL.
      EXPECT_EQ(got.error->message, "error sending request for url (" + server.url("/") + ")") << c.name;
      EXPECT_NE(got.error->debug.find("kind: Request"), std::string::npos) << c.name << ": " << got.error->debug;
    } else {
      ASSERT_TRUE(succeeded(got)) << c.name;
      EXPECT_EQ(got.head.status, 200u) << c.name;
      EXPECT_EQ(*got.body, "ok") << c.name;
    }
    EXPECT_EQ(requests.load(), 1) << c.name;
    EXPECT_TRUE(transfers_end(*rig.client)) << c.name;
  }
}

// A chunked body that breaks in the very bytes that brought the head: the head is the answer
// and the body fails, read whole or streamed, as when the broken part comes a read later.
TEST_P(HttpClientPaths, BodyBrokenInTheHeadsReadFailsAsABody) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const char* const bodies[] = {"zz\r\nbad\r\n0\r\n\r\n", "3\r\nabcX\r\n0\r\n\r\n", "2\r\nok\r\n-1\r\n"};
  for (const char* body : bodies) {
    for (bool streamed : {false, true}) {
      FakeServer server([&](int fd) {
        test::reply_to_one(fd, head + body);  // one write: head and body arrive together
        test::wait_for_close(fd);
      });
      ClientRig rig;
      auto got = rig.rt.run(
          [&] { return post_and_take_body(rig.client, OutboundRequest{server.url("/"), {}, "{}"}, streamed); });
      ASSERT_TRUE(responded(got)) << body << (streamed ? ", streamed" : "");
      EXPECT_EQ(got.head.status, 200u) << body;
      ASSERT_FALSE(got.body.has_value()) << body << ": read " << *got.body;
      EXPECT_TRUE(got.body.error().body) << body;
      EXPECT_FALSE(got.body.error().timeout) << body;
      EXPECT_EQ(got.body.error().message, "error reading a body from connection") << body;
      EXPECT_TRUE(transfers_end(*rig.client)) << body;
    }
  }
}

// A last chunk's trailer line ended by LF alone, or a CR that no LF follows, on a connection
// the upstream leaves open: the own exchange keeps to the chunked framing and fails the body at
// once (it used to wait for the blank line, to the total time-out); curl reads such lines as
// lines and takes the body whole.
TEST_P(HttpClientPaths, TrailerLinesNotEndedByCRLFEndTheBodyAtOnce) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
  const char* const trailers[] = {"0\r\nX-T: a\n\r\n", "0\r\nX-T: a\n\n"};
  for (const char* trailer : trailers) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(trailer) + (streamed ? ", streamed" : ""));
      FakeServer server([&](int fd) {
        test::reply_to_one(fd, head + trailer);
        test::wait_for_close(fd);
      });
      ClientRig rig;
      auto got = rig.rt.run(
          [&] { return post_and_take_body(rig.client, OutboundRequest{server.url("/"), {}, "{}"}, streamed); });
      ASSERT_TRUE(responded(got));
      EXPECT_EQ(got.head.status, 200u);
      if (!GetParam()) {
        EXPECT_TRUE(succeeded(got));
        continue;
      }
      ASSERT_FALSE(got.body.has_value()) << "read " << *got.body;
      EXPECT_TRUE(got.body.error().body);
      EXPECT_FALSE(got.body.error().timeout);
      EXPECT_EQ(error_chain(got.body.error()),
                "error reading a body from connection \u2192 "
                "Illegal or missing hexadecimal sequence in chunked-encoding");
      EXPECT_TRUE(transfers_end(*rig.client));
    }
  }
}

// A body read whole is held in memory: up to its limit it is read, one byte more fails the
// read (and ends the transfer), counted or chunked.
TEST_P(HttpClientPaths, BodyReadWholeStopsAtItsLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool fits;
  };
  const Case cases[] = {
      {"counted, at the limit", limits::upstream_answer_body, false, true},
      {"counted, one byte past", limits::upstream_answer_body + 1, false, false},
      {"chunked, one byte past", limits::upstream_answer_body + 1, true, false},
  };
  for (const auto& c : cases) {
    FakeServer server([&](int fd) {
      std::string buf;
      if (!test::read_request(fd, buf)) return;
      const std::string head = c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
      if (!test::write_all(fd, head)) return;
      const std::string piece(64 * 1024, 'x');
      for (std::size_t left = c.size; left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        if (c.chunked && !test::write_all(fd, size_line)) return;
        if (!test::write_all(fd, std::string_view(piece).substr(0, n))) return;
        if (c.chunked && !test::write_all(fd, "\r\n")) return;
        left -= n;
      }
      if (c.chunked) test::write_all(fd, "0\r\n\r\n");
      test::wait_for_close(fd);
    });
    ClientRig rig;
    auto got = rig.fetch({server.url("/"), {}, "{}"});
    ASSERT_TRUE(responded(got)) << c.name;
    if (c.fits) {
      ASSERT_TRUE(got.body) << c.name << ": " << error_chain(got.body.error());
      EXPECT_EQ(got.body->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(got.body) << c.name << ": read " << got.body->size() << " bytes";
      EXPECT_TRUE(got.body.error().body) << c.name;
    }
    EXPECT_TRUE(transfers_end(*rig.client)) << c.name;
  }
}

// A kept connection left idle past its time is closed by the client, even when no other
// request comes to look at the pool; the next request opens a new one.
TEST_P(HttpClientPaths, IdleKeptConnectionsAreClosed) {
  std::atomic<int> closed{0};
  FakeServer server([&](int fd) {
    std::string buf;
    while (auto req = test::read_request(fd, buf)) {
      if (!test::write_all(fd, test::response_bytes("200 OK", {}, "kept"))) return;
    }
    ++closed;  // the client ended the connection
  });
  ClientOptions options;
  options.idle_connection_timeout = 200ms;
  ClientRig rig(options);
  auto got = rig.fetch({server.url("/"), {}, "{}"});
  ASSERT_TRUE(succeeded(got));
  EXPECT_TRUE(eventually([&] { return closed.load() == 1; })) << "the idle connection is still open";
  auto again = rig.fetch({server.url("/"), {}, "{}"});
  ASSERT_TRUE(succeeded(again));
  EXPECT_EQ(*again.body, "kept");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(transfers_end(*rig.client));
}

INSTANTIATE_TEST_SUITE_P(Client, HttpClientPaths, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "OwnHttp1" : "Curl"; });

}  // namespace
}  // namespace kestorin::http
