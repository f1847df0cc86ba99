#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/limits.h"
#include "transport/intake.h"
#include "transport/router.h"
#include "server_log_capture.h"
#include "server_test_support.h"
#include "transport/connection_fault.h"

namespace kestorin::transport::test {
namespace {

struct Observed {
  std::atomic<int> chunks_released{0};  // the gated source may produce this many chunks
  std::atomic<int> sources_alive{0};
  std::atomic<int> sources_destroyed{0};
  std::atomic<std::size_t> pulled_bytes{0};
  std::atomic<int> in_barrier{0};
  std::atomic<int> served{0};
  std::atomic<int> holding{0};          // /hold handlers started
  std::atomic<bool> released{false};    // /hold handlers may answer
  std::atomic<int> cancelled_holds{0};  // /hold handlers the transport cancelled
};

class CountedSource : public BodySource {
 public:
  explicit CountedSource(Observed& o) : o_(o) { ++o_.sources_alive; }
  ~CountedSource() override {
    --o_.sources_alive;
    ++o_.sources_destroyed;
  }

 protected:
  Observed& o_;
};

// Produces "chunk<i>\n" only once the test has released chunk i; `total` chunks, then
// End, or an Error after the last one when `fail` is set. Waiting is cancellable, as a
// backend read is.
class GatedSource : public CountedSource {
 public:
  GatedSource(Observed& o, int total, bool fail) : CountedSource(o), total_(total), fail_(fail) {}
  asio::awaitable<BodyItem> next() override {
    if (next_ == total_) {
      if (fail_) {
        http::HttpError e;
        e.message = "backend went away";
        e.body = true;
        co_return BodyItem::failure(std::move(e));
      }
      co_return BodyItem::end();
    }
    while (!co_await polled_until([&] { return o_.chunks_released.load() > next_; })) {
    }
    co_return BodyItem::chunk("chunk" + std::to_string(next_++) + "\n");
  }

 private:
  int next_ = 0;
  int total_;
  bool fail_;
};

// 64 KiB chunks for ever, as fast as they are asked for.
class EndlessSource : public CountedSource {
 public:
  using CountedSource::CountedSource;
  asio::awaitable<BodyItem> next() override {
    o_.pulled_bytes += chunk_size;
    co_return BodyItem::chunk(std::string(chunk_size, 'x'));
  }
  static constexpr std::size_t chunk_size = 64 * 1024;
};

constexpr std::size_t big_answer_size = 16 * 1024 * 1024;

std::string describe(const Request& r) {
  return r.method + " " + r.target + " len=" + std::to_string(r.body.size()) +
         (r.body_too_large ? " too_large" : "");
}

constexpr std::size_t wide_head_fields = 3 * limits::answer_head_arena / 100;
std::string wide_head_name(std::size_t i) { return "x-wide-" + std::to_string(i); }
std::string wide_head_value(std::size_t i) { return std::string(100, static_cast<char>('a' + i % 26)); }

Handler test_service(Observed& o) {
  Router router;
  auto echo = [&o](Request r) -> asio::awaitable<Response> {
    ++o.served;
    Response resp;
    resp.headers.emplace_back("content-type", "text/plain");
    resp.headers.emplace_back("X-Echo-Header", http::find_header(r.headers, "x-probe") ? "seen" : "none");
    resp.body = describe(r);
    co_return resp;
  };
  router.route("/health", echo);
  router.route("/stats", echo);
  router.route("/v1/models", echo);
  router.route("/v1/chat/completions", [&o](Request r) -> asio::awaitable<Response> {
    if (auto rejection = reject_before_json(r)) co_return std::move(*rejection);
    ++o.served;
    Response resp;
    resp.body = describe(r);
    co_return resp;
  });
  // Gives up its thread many times before answering: a transport that ran the next
  // pipelined request beside this one would answer that one first.
  router.route("/slow", [&o](Request r) -> asio::awaitable<Response> {
    for (int i = 0; i < 200; ++i) co_await asio::post(asio::use_awaitable);
    ++o.served;
    Response resp;
    resp.body = describe(r);
    co_return resp;
  });
  // Awaits its answer the way a handler awaits its backend (timers here, bounded), until
  // the test releases it; counts the waits the transport cancelled.
  router.route("/hold", [&o](Request r) -> asio::awaitable<Response> {
    ++o.holding;
    try {
      co_await polled_until([&] { return o.released.load(); });
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) ++o.cancelled_holds;
      throw;
    }
    Response resp;
    resp.body = describe(r);
    co_return resp;
  });
  // A head past the stack arena the transport writes heads in: the rest comes from the heap.
  router.route("/wide-head", [](Request) -> asio::awaitable<Response> {
    Response resp;
    for (std::size_t i = 0; i < wide_head_fields; ++i) resp.headers.emplace_back(wide_head_name(i), wide_head_value(i));
    resp.body = "wide";
    co_return resp;
  });
  router.route("/throw", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("handler failed");
    co_return Response{};
  });
  router.route("/stream", [&o](Request) -> asio::awaitable<Response> {
    Response resp;
    resp.headers.emplace_back("content-type", "text/event-stream");
    resp.stream = std::make_unique<GatedSource>(o, 3, false);
    co_return resp;
  });
  router.route("/stream-fail", [&o](Request) -> asio::awaitable<Response> {
    Response resp;
    resp.stream = std::make_unique<GatedSource>(o, 1, true);
    co_return resp;
  });
  router.route("/stream-forever", [&o](Request) -> asio::awaitable<Response> {
    Response resp;
    resp.stream = std::make_unique<GatedSource>(o, 1 << 30, false);
    co_return resp;
  });
  router.route("/endless", [&o](Request) -> asio::awaitable<Response> {
    Response resp;
    resp.stream = std::make_unique<EndlessSource>(o);
    co_return resp;
  });
  // A whole answer larger than the socket buffers between server and client can hold.
  router.route("/big", [](Request) -> asio::awaitable<Response> {
    Response resp;
    resp.body.assign(big_answer_size, 'b');
    co_return resp;
  });
  // Answers only once four requests are inside at the same time (bounded wait).
  router.route("/barrier", [&o](Request) -> asio::awaitable<Response> {
    ++o.in_barrier;
    Response resp;
    resp.body = "alone";
    if (co_await polled_until([&] { return o.in_barrier.load() >= 4; }, 10s)) resp.body = "together";
    co_return resp;
  });
  return router.handler();
}

class ServerTest : public ::testing::Test {
 protected:
  Observed observed;
  TestServer server{test_service(observed)};
};

const std::string vary = "origin, access-control-request-method, access-control-request-headers";

// The bodiless request most HTTP/1.1 tests send.
std::string h1_get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// ---------- HTTP/1.1 ----------

TEST_F(ServerTest, Http1RoutingCorsAndNotFound) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, "GET /health len=0"},
      {"POST", "/health", 200, "POST /health len=0"},
      {"DELETE", "/stats", 200, "DELETE /stats len=0"},
      {"PUT", "/v1/models?x=1", 200, "PUT /v1/models?x=1 len=0"},
      {"GET", "/v1/chat/completions", 415, "Expected request with `Content-Type: application/json`"},
      {"GET", "/v1/chat/completions/", 404, ""},
      {"GET", "/nowhere", 404, ""},
  };
  RawSocket s(server.port());
  ASSERT_TRUE(s.connected());
  for (const auto& c : cases) {
    ASSERT_TRUE(s.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\nX-Probe: 1\r\n\r\n"));
    auto r = read_h1_response(s);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    ASSERT_TRUE(r->header("access-control-allow-origin")) << c.target;
    EXPECT_EQ(*r->header("access-control-allow-origin"), "*");
    ASSERT_TRUE(r->header("vary"));
    EXPECT_EQ(*r->header("vary"), vary);
    if (c.status == 200) {
      ASSERT_TRUE(r->header("x-echo-header"));
      EXPECT_EQ(*r->header("x-echo-header"), "seen");  // header names reach the handler lower-cased
    }
  }
}

TEST_F(ServerTest, Http1OptionsIsAPreflightAnswerOnEveryPath) {
  RawSocket s(server.port());
  for (const char* target : {"/health", "/v1/chat/completions", "/nowhere"}) {
    for (const char* origin : {"", "Origin: http://a.test\r\nAccess-Control-Request-Method: POST\r\n"}) {
      ASSERT_TRUE(s.send(std::string("OPTIONS ") + target + " HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n"));
      auto r = read_h1_response(s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, "");
      ASSERT_TRUE(r->header("access-control-allow-methods"));
      EXPECT_EQ(*r->header("access-control-allow-methods"), "GET,POST,OPTIONS");
      EXPECT_EQ(*r->header("access-control-allow-origin"), "*");
      EXPECT_EQ(*r->header("access-control-allow-headers"), "*");
      EXPECT_EQ(*r->header("vary"), vary);
    }
  }
  EXPECT_EQ(observed.served.load(), 0);
}

TEST_F(ServerTest, Http1PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  RawSocket s(server.port());
  // The slow one first: its answer must still come first.
  std::string batch;
  const char* targets[] = {"/slow?1", "/health?2", "/slow?3", "/stats?4"};
  for (auto* t : targets) batch += h1_get(t);
  ASSERT_TRUE(s.send(batch));
  for (auto* t : targets) {
    auto r = read_h1_response(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("GET ") + t + " len=0");
  }
  // Still open for more.
  ASSERT_TRUE(s.send(h1_get("/health")));
  auto r = read_h1_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST_F(ServerTest, Http1BodyLimitIsExactAndTooLargeClosesAfterTheAnswer) {
  struct Case {
    std::size_t size;
    bool chunked;
    unsigned status;
  } cases[] = {
      {limits::max_request_body, false, 200},
      {limits::max_request_body + 1, false, 413},
      {limits::max_request_body, true, 200},
      {limits::max_request_body + 1, true, 413},
  };
  for (const auto& c : cases) {
    RawSocket s(server.port());
    std::string body(c.size, 'b');
    std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (c.chunked) {
      // Two chunks so the limit is crossed inside the body, not at the header.
      std::size_t half = c.size / 2;
      auto hex = [](std::size_t n) {
        char b[32];
        std::snprintf(b, sizeof b, "%zx", n);
        return std::string(b);
      };
      req += "Transfer-Encoding: chunked\r\n\r\n" + hex(half) + "\r\n" + body.substr(0, half) + "\r\n" +
             hex(c.size - half) + "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    std::thread writer([&] { s.send(req); });
    auto r = read_h1_response(s);
    writer.join();
    ASSERT_TRUE(r) << c.size << " chunked=" << c.chunked;
    EXPECT_EQ(r->status, c.status) << c.size << " chunked=" << c.chunked;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "POST /v1/chat/completions len=" + std::to_string(c.size));
      EXPECT_FALSE(r->header("connection"));
    } else {
      EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_EQ(*r->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(wait_until([&] { return s.closed_by_peer(); }));
    }
  }
}

TEST_F(ServerTest, Http1ExpectContinueIsHonoured) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = read_h1_head(s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(s.send("{}"));
  auto r = read_h1_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /v1/chat/completions len=2");
}

TEST_F(ServerTest, Http1OversizedHeaderIsRejectedWith431) {
  RawSocket s(server.port());
  std::string big(limits::max_request_header + 1, 'h');
  std::thread writer([&] { s.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"); });
  auto r = read_h1_response(s);
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
  EXPECT_TRUE(wait_until([&] { return s.closed_by_peer(); }));
  EXPECT_EQ(observed.served.load(), 0);
}

TEST_F(ServerTest, Http1StreamsChunkByChunk) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h1_get("/stream")));
  auto head = read_h1_head(s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(*head->header("transfer-encoding"), "chunked");
  EXPECT_EQ(*head->header("content-type"), "text/event-stream");
  EXPECT_EQ(*head->header("access-control-allow-origin"), "*");
  // Each chunk is produced only after the previous one arrived here: a server that
  // collected the body first would never answer.
  for (int i = 0; i < 3; ++i) {
    observed.chunks_released = i + 1;
    auto chunk = read_h1_chunk(s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, "chunk" + std::to_string(i) + "\n");
  }
  auto last = read_h1_chunk(s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");
  EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
  // Keep-alive survives a streamed answer.
  ASSERT_TRUE(s.send(h1_get("/health")));
  auto r = read_h1_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /health len=0");
}

TEST_F(ServerTest, Http1PipelinedRequestAfterAStreamIsKept) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h1_get("/stream")));
  ASSERT_TRUE(read_h1_head(s));
  // Arrives while the body streams, so the outstanding read picks it up.
  ASSERT_TRUE(s.send(h1_get("/health?after")));
  observed.chunks_released = 3;
  std::string body;
  for (;;) {
    auto chunk = read_h1_chunk(s);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(body, "chunk0\nchunk1\nchunk2\n");
  auto r = read_h1_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /health?after len=0");
}

TEST_F(ServerTest, Http1ClientLeavingMidStreamDestroysTheSource) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h1_get("/stream-forever")));
  ASSERT_TRUE(read_h1_head(s));
  observed.chunks_released = 1;
  ASSERT_TRUE(read_h1_chunk(s));
  ASSERT_EQ(observed.sources_alive.load(), 1);
  // The source now waits for a chunk that is never released; only the disconnect can end it.
  s.close();
  EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
  EXPECT_EQ(observed.sources_alive.load(), 0);
}

TEST_F(ServerTest, Http1ClientLeavingCancelsTheWaitingHandler) {
  struct Case {
    const char* name;
    bool reset;  // RST instead of FIN
  } cases[] = {{"close", false}, {"reset", true}};
  int cancelled = 0;
  for (const auto& c : cases) {
    RawSocket s(server.port());
    const int before = observed.holding.load();
    ASSERT_TRUE(s.send(h1_get("/hold")));
    ASSERT_TRUE(wait_until([&] { return observed.holding.load() == before + 1; })) << c.name;
    if (c.reset) {
      ::linger lg{1, 0};
      ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    s.close();
    ++cancelled;
    EXPECT_TRUE(wait_until([&] { return observed.cancelled_holds.load() == cancelled; })) << c.name;
  }
}

TEST_F(ServerTest, Http1ClientEndAfterAnAnswerEndsTheConnection) {
  // The read that watched a handler stays outstanding for the next request, so the
  // client's end reaches that read, not the parser's: it must still end the connection.
  RawSocket s(server.port());
  for (const char* target : {"/health?1", "/health?2"}) {
    ASSERT_TRUE(s.send(h1_get(target)));
    auto r = read_h1_response(s);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, std::string("GET ") + target + " len=0");
  }
  ::shutdown(s.fd(), SHUT_WR);
  EXPECT_TRUE(s.closed_by_peer()) << "the server kept the connection after the client's end";
}

TEST_F(ServerTest, Http1PipelinedBytesWhileAHandlerWaitsAreKeptForTheNextRequest) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h1_get("/hold?1")));
  ASSERT_TRUE(wait_until([&] { return observed.holding.load() == 1; }));
  // Read by the watch on the client while the handler waits: more requests, not a close.
  ASSERT_TRUE(s.send(h1_get("/health?2") + "GET /hea"));
  ASSERT_TRUE(s.send("lth?3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  observed.released = true;
  for (const char* target : {"/hold?1", "/health?2", "/health?3"}) {
    auto r = read_h1_response(s);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, std::string("GET ") + target + " len=0");
  }
  EXPECT_EQ(observed.cancelled_holds.load(), 0);
}

TEST_F(ServerTest, Http1SourceErrorAbortsWithoutTheLastChunk) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h1_get("/stream-fail")));
  ASSERT_TRUE(read_h1_head(s));
  observed.chunks_released = 1;
  auto chunk = read_h1_chunk(s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, "chunk0\n");
  EXPECT_FALSE(read_h1_chunk(s));  // connection ends, no terminating chunk
  EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
}

// How far ahead of a client that does not read the producer may run: the kernel's
// buffers on both sides plus a few chunks in flight.
std::size_t backpressure_bound(int client_rcvbuf) {
  std::size_t wmem_max = 4 << 20;
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, def = 0, hi = 0;
  if (f >> lo >> def >> hi) wmem_max = hi;
  return wmem_max + 4 * static_cast<std::size_t>(client_rcvbuf) + limits::h2_output_buffer +
         8 * EndlessSource::chunk_size;
}

// Waits until the producer has stopped being pulled: no byte more for 400 ms, the only end
// a producer held back by a client that reads nothing has (or until it ran past `bound`).
std::size_t settled_pulled_bytes(Observed& o, std::size_t bound) {
  std::size_t last = o.pulled_bytes.load();
  auto since = std::chrono::steady_clock::now();
  wait_until([&] {
    const std::size_t now = o.pulled_bytes.load();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
    return last > bound || std::chrono::steady_clock::now() - since >= 400ms;
  });
  return last;
}

// Lets the producer behind a client that does not read come to rest, expects it to have
// stopped within the bound, and returns how far it ran.
std::size_t held_back_pulled_bytes(Observed& o, int client_rcvbuf) {
  const auto bound = backpressure_bound(client_rcvbuf);
  const auto pulled = settled_pulled_bytes(o, bound);
  EXPECT_GT(pulled, 0u);
  EXPECT_LE(pulled, bound);
  return pulled;
}

TEST_F(ServerTest, Http1SlowReaderHoldsBackTheProducer) {
  constexpr int rcvbuf = 64 * 1024;
  RawSocket s(server.port(), rcvbuf);
  ASSERT_TRUE(s.send(h1_get("/endless")));
  const auto pulled = held_back_pulled_bytes(observed, rcvbuf);
  // Reading lets it go on.
  std::size_t got = 0;
  while (got < pulled + 4 * EndlessSource::chunk_size) {
    ASSERT_TRUE(s.fill());
    got += s.buffer().size();
    s.buffer().clear();
  }
  EXPECT_GT(observed.pulled_bytes.load(), pulled);
}

TEST_F(ServerTest, Http1HandlerExceptionDropsOnlyItsConnection) {
  RawSocket good(server.port());
  ASSERT_TRUE(good.send(h1_get("/health")));
  ASSERT_TRUE(read_h1_response(good));

  RawSocket bad(server.port());
  ASSERT_TRUE(bad.send(h1_get("/throw")));
  EXPECT_TRUE(wait_until([&] { return bad.closed_by_peer(); }));
  EXPECT_TRUE(bad.buffer().empty());

  ASSERT_TRUE(good.send(h1_get("/health")));
  auto r = read_h1_response(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  RawSocket fresh(server.port());
  ASSERT_TRUE(fresh.send(h1_get("/health")));
  ASSERT_TRUE(read_h1_response(fresh));
}

TEST_F(ServerTest, Http1HandlerExceptionIsLoggedOnce) {
  ServerLogCapture log;
  RawSocket bad(server.port());
  ASSERT_TRUE(bad.send(h1_get("/throw")));
  EXPECT_TRUE(wait_until([&] { return bad.closed_by_peer(); }));
  EXPECT_TRUE(wait_until([&] { return !log.lines().empty(); }));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error Request handler failed, connection closed: GET request: handler failed");
}

TEST(ConnectionFault, LogsOneEscapedLineAndNothingWithoutAFault) {
  ServerLogCapture log;
  log_connection_fault("HTTP/1", nullptr);
  log_connection_fault("HTTP/1", std::make_exception_ptr(std::length_error("field value\ntoo large")));
  log_connection_fault("client", std::make_exception_ptr(42));
  const std::vector<std::string> expected{
      "error HTTP/1 connection closed after an internal error: field value\\ntoo large",
      "error client connection closed after an internal error: unknown exception"};
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(ServerTest, Http1HeadGetsHeadersOnly) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n" + h1_get("/health")));
  auto head = read_h1_response(s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->header("content-length"), std::to_string(std::string("HEAD /health len=0").size()));
  auto r = read_h1_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /health len=0");
}

TEST_F(ServerTest, Http1HeadLargerThanItsArenaIsWrittenWhole) {
  RawSocket s(server.port());
  // The next answer on the connection shows the wide one was framed right.
  ASSERT_TRUE(s.send(h1_get("/wide-head") + h1_get("/health")));
  auto r = read_h1_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  for (std::size_t i = 0; i < wide_head_fields; ++i) {
    ASSERT_TRUE(r->header(wide_head_name(i))) << i;
    EXPECT_EQ(*r->header(wide_head_name(i)), wide_head_value(i));
  }
  EXPECT_EQ(r->body, "wide");
  auto next = read_h1_response(s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /health len=0");
}

// ---------- HTTP/2 with prior knowledge ----------

TEST_F(ServerTest, H2GetAndPostThroughCurl) {
  auto get = run_curl({"--http2-prior-knowledge", "-i", server.url("/health?q=1")});
  ASSERT_EQ(get.exit_code, 0) << get.output;
  EXPECT_NE(get.output.find("HTTP/2 200"), std::string::npos) << get.output;
  EXPECT_NE(get.output.find("access-control-allow-origin: *"), std::string::npos);
  EXPECT_NE(get.output.find("vary: " + vary), std::string::npos);
  EXPECT_NE(get.output.find("x-echo-header: none"), std::string::npos);  // lower-cased on h2
  EXPECT_NE(get.output.find("GET /health?q=1 len=0"), std::string::npos);

  auto post = run_curl({"--http2-prior-knowledge", "-H", "content-type: application/json", "--data-binary",
                        "{\"model\":\"m\"}", server.url("/v1/chat/completions")});
  ASSERT_EQ(post.exit_code, 0);
  EXPECT_EQ(post.output, "POST /v1/chat/completions len=13");

  auto options = run_curl({"--http2-prior-knowledge", "-i", "-X", "OPTIONS", server.url("/anything")});
  ASSERT_EQ(options.exit_code, 0);
  EXPECT_NE(options.output.find("HTTP/2 200"), std::string::npos);
  EXPECT_NE(options.output.find("access-control-allow-methods: GET,POST,OPTIONS"), std::string::npos);

  auto missing = run_curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", server.url("/x")});
  EXPECT_EQ(missing.output, "404");
}

TEST_F(ServerTest, H2BodyLimitIsExact) {
  struct Case {
    std::size_t size;
    const char* expected;
  } cases[] = {
      {limits::max_request_body, "POST /v1/chat/completions len=2097152"},
      {limits::max_request_body + 1, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    auto path = "/tmp/kestorin-server-test-body-" + std::to_string(::getpid());
    {
      std::ofstream f(path, std::ios::binary);
      f << std::string(c.size, 'b');
    }
    auto r = run_curl({"--http2-prior-knowledge", "-H", "content-type: application/json", "--data-binary",
                       "@" + path, server.url("/v1/chat/completions")});
    std::remove(path.c_str());
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, c.expected);
  }
}

TEST_F(ServerTest, H2ConcurrentStreamsOnOneConnection) {
  RawSocket s(server.port());
  std::string out = h2_client_start(false);
  for (std::uint32_t id : {1u, 3u, 5u, 7u}) out += h2_get(id, "/barrier");
  ASSERT_TRUE(s.send(out));
  std::map<std::uint32_t, std::string> bodies;
  int ended = 0;
  while (ended < 4) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f);
    if (f->type == 0x0) bodies[f->stream] += f->payload;
    if ((f->type == 0x0 || f->type == 0x1) && (f->flags & 0x1)) ++ended;
    ASSERT_NE(f->type, 0x3) << "stream reset";
  }
  for (std::uint32_t id : {1u, 3u, 5u, 7u}) EXPECT_EQ(bodies[id], "together") << id;
}

TEST_F(ServerTest, H2StreamsChunkByChunkThroughCurl) {
  Child curl({"curl", "-sS", "-N", "--max-time", "20", "--http2-prior-knowledge", server.url("/stream")});
  for (int i = 0; i < 3; ++i) {
    observed.chunks_released = i + 1;
    ASSERT_TRUE(curl.read_until("chunk" + std::to_string(i) + "\n")) << curl.output();
  }
  EXPECT_EQ(curl.finish(), 0);
  EXPECT_EQ(curl.output(), "chunk0\nchunk1\nchunk2\n");
  EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
}

// The payload of the next DATA frame of `stream`, other frames passed over; nothing when the
// connection ends (or stays silent) first.
std::optional<std::string> next_h2_data(RawSocket& s, std::uint32_t stream) {
  for (;;) {
    auto f = read_h2_frame(s);
    if (!f) return std::nullopt;
    if (f->type == 0x0 && f->stream == stream) return f->payload;
  }
}

TEST_F(ServerTest, H2ClientLeavingMidStreamDestroysTheSource) {
  struct Case {
    const char* name;
    bool reset_stream;  // else close the connection
  } cases[] = {{"RST_STREAM", true}, {"disconnect", false}};
  int destroyed = 0;
  for (const auto& c : cases) {
    RawSocket s(server.port());
    ASSERT_TRUE(s.send(h2_client_start(false) + h2_get(1, "/stream-forever")));
    ASSERT_TRUE(wait_until([&] { return observed.sources_alive.load() == 1; })) << c.name;
    if (c.reset_stream) {
      ASSERT_TRUE(s.send(h2_frame(0x3, 0, 1, be32(0x8))));
    } else {
      s.close();
    }
    ++destroyed;
    EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == destroyed; })) << c.name;
    EXPECT_EQ(observed.sources_alive.load(), 0) << c.name;
    if (c.reset_stream) {
      // The connection itself goes on.
      ASSERT_TRUE(s.send(h2_get(3, "/health")));
      EXPECT_EQ(next_h2_data(s, 3), "GET /health len=0");
    }
  }
}

TEST_F(ServerTest, H2ClosedStreamCancelsOnlyItsWaitingHandler) {
  struct Case {
    const char* name;
    bool reset_stream;  // RST_STREAM on stream 1, else close the connection
  } cases[] = {{"RST_STREAM", true}, {"disconnect", false}};
  for (const auto& c : cases) {
    observed.released = false;
    const int held = observed.holding.load();
    const int cancelled = observed.cancelled_holds.load();
    RawSocket s(server.port());
    ASSERT_TRUE(s.send(h2_client_start(false) + h2_get(1, "/hold?1") + h2_get(3, "/hold?3")));
    ASSERT_TRUE(wait_until([&] { return observed.holding.load() == held + 2; })) << c.name;
    if (c.reset_stream) {
      ASSERT_TRUE(s.send(h2_frame(0x3, 0, 1, be32(0x8))));  // CANCEL
      EXPECT_TRUE(wait_until([&] { return observed.cancelled_holds.load() == cancelled + 1; })) << c.name;
      // The other stream's handler was left alone and still answers.
      observed.released = true;
      bool answered = false;
      while (!answered) {
        auto f = read_h2_frame(s);
        ASSERT_TRUE(f) << c.name;
        ASSERT_FALSE(f->stream == 1 && (f->type == 0x0 || f->type == 0x1)) << "answer on the reset stream";
        if (f->type == 0x0 && f->stream == 3) answered = f->payload == "GET /hold?3 len=0";
      }
      EXPECT_EQ(observed.cancelled_holds.load(), cancelled + 1) << c.name;
    } else {
      s.close();
      EXPECT_TRUE(wait_until([&] { return observed.cancelled_holds.load() == cancelled + 2; })) << c.name;
    }
  }
}

TEST_F(ServerTest, H2SourceErrorResetsTheStream) {
  observed.chunks_released = 1;
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_get(1, "/stream-fail")));
  std::string data;
  for (;;) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f);
    if (f->stream != 1) continue;
    ASSERT_FALSE(f->flags & 0x1) << "stream ended normally";
    if (f->type == 0x0) data += f->payload;
    if (f->type == 0x3) {
      EXPECT_EQ(f->payload, be32(0x2));  // INTERNAL_ERROR
      break;
    }
  }
  EXPECT_EQ(data, "chunk0\n");
  EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
}

TEST_F(ServerTest, H2SlowReaderHoldsBackTheProducer) {
  constexpr int rcvbuf = 64 * 1024;
  RawSocket s(server.port(), rcvbuf);
  // Windows wide open: only the server's own output limit can stop the producer.
  ASSERT_TRUE(s.send(h2_client_start(true) + h2_get(1, "/endless")));
  const auto pulled = held_back_pulled_bytes(observed, rcvbuf);
  std::size_t got = 0;
  while (got < pulled + 4 * EndlessSource::chunk_size) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f);
    if (f->type == 0x0) got += f->payload.size();
  }
  EXPECT_GT(observed.pulled_bytes.load(), pulled);
}

// ---------- a client that takes nothing of its answer ----------

// A write stall short enough for a test; the idle time stays long, so only the stall can end
// these connections.
class WriteStallTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds stall{400};
  Observed observed;
  TestServer server{test_service(observed), ConnectionTimeouts{.write_stall = stall}};
};

// The connection is over: what the socket still holds comes out, then its end.
bool ends(RawSocket& s) {
  while (s.fill()) s.buffer().clear();
  return s.closed_by_peer();
}

TEST_F(WriteStallTest, AClientThatReadsNothingIsLetGo) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"HTTP/1.1 stream", "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HTTP/1.0 stream", "GET /endless HTTP/1.0\r\nHost: x\r\n\r\n"},
      // Windows wide open: the socket itself fills up.
      {"HTTP/2 stream", h2_client_start(true) + h2_get(1, "/endless")},
  };
  int destroyed = 0;
  for (const auto& c : cases) {
    RawSocket s(server.port(), 4096);
    ASSERT_TRUE(s.send(c.request)) << c.name;
    // The producer ran until the buffers between were full, then the stall ran out.
    ++destroyed;
    ASSERT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == destroyed; })) << c.name;
    EXPECT_GT(observed.pulled_bytes.load(), 0u) << c.name;
    EXPECT_EQ(observed.sources_alive.load(), 0) << c.name;
    EXPECT_TRUE(ends(s)) << c.name;
  }
}

bool logged(const ServerLogCapture& log, std::string_view line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(WriteStallTest, AWholeAnswerNobodyReadsIsLetGo) {
  constexpr std::string_view h1_closed = "debug HTTP/1 client took nothing of its answer in time; connection closed";
  constexpr std::string_view h2_closed =
      "debug HTTP/2 client took nothing of its answers in time; connection closed";
  constexpr std::string_view h2_reset = "debug HTTP/2 stream 1: client took nothing of its answer in time; stream reset";
  struct Case {
    const char* name;
    std::string request;
    std::string_view expected;
    std::optional<std::string_view> not_expected;
  } cases[] = {
      {"HTTP/1.1", h1_get("/big"), h1_closed, std::nullopt},
      {"HTTP/1.0", "GET /big HTTP/1.0\r\nHost: x\r\n\r\n", h1_closed, std::nullopt},
      // Windows wide open: the socket fills up, and the stream's bytes wait behind it, which is
      // the connection's stall, not the stream's.
      {"HTTP/2, socket full", h2_client_start(true) + h2_get(1, "/big"), h2_closed, h2_reset},
  };
  for (const auto& c : cases) {
    ServerLogCapture log;
    RawSocket s(server.port(), 4096);
    ASSERT_TRUE(s.send(c.request)) << c.name;
    ASSERT_TRUE(wait_until([&] { return logged(log, c.expected); })) << c.name;
    EXPECT_TRUE(ends(s)) << c.name;
    if (c.not_expected) EXPECT_FALSE(logged(log, *c.not_expected)) << c.name;
  }
  // The stream's window shut (the connection's wide open): that stream alone is reset.
  ServerLogCapture log;
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_frame(0x8, 0, 0, be32(0x7fffffff - 65535)) + h2_get(1, "/big")));
  ASSERT_TRUE(wait_until([&] { return logged(log, h2_reset); }));
  ASSERT_TRUE(s.send(h2_get(3, "/health")));
  EXPECT_EQ(next_h2_data(s, 3), "GET /health len=0");
}

TEST_F(WriteStallTest, H2StreamWhoseWindowStaysShutIsResetAlone) {
  RawSocket s(server.port());
  // The stream's window is never reopened (the connection's is, wide): 64 KiB reach the
  // client, the rest waits for it.
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_frame(0x8, 0, 0, be32(0x7fffffff - 65535)) + h2_get(1, "/endless")));
  std::size_t data = 0;
  std::optional<std::uint32_t> reset;
  while (!reset) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f);
    if (f->type == 0x0 && f->stream == 1) data += f->payload.size();
    if (f->type == 0x3 && f->stream == 1) reset = static_cast<std::uint32_t>(static_cast<unsigned char>(f->payload[3]));
  }
  EXPECT_EQ(*reset, 0x8u);  // CANCEL
  EXPECT_EQ(data, 65535u);
  EXPECT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
  // The connection goes on.
  ASSERT_TRUE(s.send(h2_get(3, "/health")));
  EXPECT_EQ(next_h2_data(s, 3), "GET /health len=0");
}

TEST_F(WriteStallTest, AStreamWhoseProducerIsSilentIsNotCut) {
  // A reading client of a producer that has nothing yet, over each protocol...
  RawSocket h1(server.port());
  ASSERT_TRUE(h1.send("GET /stream-forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(read_h1_head(h1));
  RawSocket h2(server.port());
  ASSERT_TRUE(h2.send(h2_client_start(false) + h2_get(1, "/stream-forever")));
  ASSERT_TRUE(wait_until([&] { return observed.sources_alive.load() == 2; }));
  // ...outlasts a client that reads nothing, let go after the stall.
  RawSocket stalled(server.port(), 4096);
  ASSERT_TRUE(stalled.send(h1_get("/endless")));
  ASSERT_TRUE(wait_until([&] { return observed.sources_destroyed.load() == 1; }));
  EXPECT_TRUE(ends(stalled));
  EXPECT_EQ(observed.sources_alive.load(), 2);
  observed.chunks_released = 1;
  EXPECT_EQ(read_h1_chunk(h1), "chunk0\n");
  EXPECT_EQ(next_h2_data(h2, 1), "chunk0\n");
}

TEST_F(ServerTest, H2HandlerExceptionResetsOnlyItsStream) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_get(1, "/throw") + h2_get(3, "/health")));
  bool reset1 = false, answered3 = false;
  while (!(reset1 && answered3)) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f);
    if (f->type == 0x3 && f->stream == 1) {
      reset1 = true;
      EXPECT_EQ(f->payload, be32(0x2));  // INTERNAL_ERROR
    }
    ASSERT_FALSE(f->stream == 1 && (f->type == 0x0 || f->type == 0x1)) << "answer on the failed stream";
    if (f->type == 0x0 && f->stream == 3) answered3 = f->payload == "GET /health len=0";
  }
  auto again = run_curl({"--http2-prior-knowledge", server.url("/health")});
  EXPECT_EQ(again.output, "GET /health len=0");
}

}  // namespace
}  // namespace kestorin::transport::test
