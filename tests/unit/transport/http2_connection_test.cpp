// HTTP/2 connections driven with raw frames: time-outs of stalled streams and idle
// connections (with a short idle time handed to the connection), failures kept to their
// stream and logged, answer fields HTTP/2 cannot carry.

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/connection.h"
#include "transport/router.h"
#include "server_log_capture.h"
#include "server_test_support.h"

namespace kestorin::transport::test {
namespace {

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kGoaway = 0x7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr std::uint32_t kNoError = 0x0, kInternalError = 0x2, kCancel = 0x8;

// Switches between the test thread and the server's thread, hence the atomics. The handlers keep a
// reference, so a Gates must outlive the server that uses it.
struct Gates {
  std::atomic<bool> release_hold{false};
  std::atomic<int> chunks_released{0};
  std::atomic<int> holding{0};
};

// "chunk<i>\n" once the test has released chunk i, for ever.
class GatedChunks : public BodySource {
 public:
  explicit GatedChunks(Gates& g) : g_(g) {}
  asio::awaitable<BodyItem> next() override {
    // polled_until gives up after its limit and returns false. The loop then starts it again, so a
    // stream waits for its next chunk however long the test takes. With chunks_released at 1,
    // chunk0 goes out and the next call waits for 2.
    while (!co_await polled_until([&] { return g_.chunks_released.load() > next_; })) {
    }
    co_return BodyItem::chunk("chunk" + std::to_string(next_++) + "\n");
  }

 private:
  Gates& g_;
  int next_ = 0;
};

// Builds the routes the tests ask for. The gated handlers capture g by reference and share its
// state across all requests.
Handler service(Gates& g) {
  Router router;
  // Echoes method, target and body length, so a test can tell from the answer which request was
  // read.
  router.route("/health", [](Request r) -> asio::awaitable<Response> {
    Response resp;
    resp.body = r.method + " " + r.target + " len=" + std::to_string(r.body.size());
    co_return resp;
  });
  // Waits, as a handler waits on its backend, until the test lets it answer (bounded).
  router.route("/hold", [&g](Request) -> asio::awaitable<Response> {
    // Counted before the wait, so a test can see that the handler was entered though it has not
    // answered. It is not counted down afterwards.
    ++g.holding;
    // The result is ignored: past the limit the handler answers anyway, and a forgotten release
    // cannot hang it for good.
    co_await polled_until([&] { return g.release_hold.load(); });
    Response resp;
    resp.body = "held";
    co_return resp;
  });
  router.route("/stream", [&g](Request) -> asio::awaitable<Response> {
    Response resp;
    resp.stream = std::make_unique<GatedChunks>(g);
    co_return resp;
  });
  router.route("/throw", [](Request) -> asio::awaitable<Response> {
    // The co_return below makes this lambda a coroutine, so the exception comes out when the
    // answer is awaited, not when the handler is called. The line break in the text is there to
    // test the log's escaping.
    throw std::runtime_error("handler failed\non two lines");
    co_return Response{};
  });
  // A field value with the control character named in the query.
  router.route("/bad-field", [](Request r) -> asio::awaitable<Response> {
    // Keyed by the whole target, query included. The nul value needs its explicit length, 3 + 1 +
    // 8 = 12, since a plain C string would end at the nul.
    const std::map<std::string, std::string> values = {
        {"/bad-field?cr", "abc\rInjected: yes"},
        {"/bad-field?lf", "abc\nInjected: yes"},
        {"/bad-field?nul", std::string("abc\0Injected", 12)},
    };
    Response resp;
    resp.headers.emplace_back("x-kestorin-request-id", values.at(r.target));
    resp.body = "should not be seen";
    co_return resp;
  });
  return router.handler();
}

// serve() hands sockets to the connection kinds with their fixed time-outs; here the HTTP/2
// connection is started directly, with a short idle time.
class ShortIdleServer {
 public:
  // Port 0 lets the system choose a free one. The acceptor listens from here on, so a client may
  // connect before the thread below runs.
  ShortIdleServer(Handler handler, std::chrono::milliseconds idle)
      : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        ioc_,
        [this, handler = std::move(handler), idle]() -> asio::awaitable<void> {
          for (;;) {
            // as_tuple hands an accept error back as a value, which ends the loop quietly instead
            // of throwing out of the coroutine.
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // The handler is copied, not moved, as the next connection needs it too.
            start_http2(std::move(socket), "", handler, ConnectionTimeouts{idle});
          }
        },
        asio::detached);
    // Started last: the port is stored and the accept loop queued before the second thread exists,
    // so neither needs a lock.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ShortIdleServer() {
    // Stop first, or join would wait for an accept loop that does not end by itself. Joining
    // before the members go means nothing still runs on ioc_ when it is destroyed.
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A request head, HPACK literals; with `end_stream` the request has no body.
std::string h2_request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream) {
  // Indexed fields from the HPACK static table: the method, then the http scheme. Only "POST" is
  // told apart; whatever else is passed as method goes out as GET.
  std::string block = method == "POST" ? "\x83\x86" : "\x82\x86";
  block.push_back('\x04');
  // The length is a single byte without Huffman coding, which holds up to 126; a longer path would
  // need HPACK's multi-byte form.
  block.push_back(static_cast<char>(path.size()));
  block.append(path);
  block.push_back('\x01');
  block.push_back(9);
  block.append("localhost");
  // END_HEADERS is set on each head, so no CONTINUATION frame is due. With end_stream the flags
  // come to 0x4 | 0x1 = 0x5.
  return h2_frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

// Reads the big-endian code of a RST_STREAM or GOAWAY frame; the payload must hold at least 4 or 8
// bytes. In GOAWAY the last stream id fills the first four bytes, so the code starts at 4. Bytes
// 0, 0, 0, 8 give kCancel.
std::uint32_t error_code_of(const H2Frame& f) {
  const std::size_t at = f.type == kGoaway ? 4 : 0;
  // Through uint8_t, because a signed char of 0x80 or more would be sign-extended and spoil the
  // higher bytes.
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(f.payload[at + i]); };
  return (std::uint32_t{u(0)} << 24) | (std::uint32_t{u(1)} << 16) | (std::uint32_t{u(2)} << 8) | u(3);
}

// Frames until one matches; nothing when the connection ends (or stays silent) first.
std::optional<H2Frame> read_until(RawSocket& s, const std::function<bool(const H2Frame&)>& wanted,
                                  std::vector<H2Frame>* seen = nullptr) {
  for (;;) {
    auto f = read_h2_frame(s);
    if (!f) return std::nullopt;
    // The matching frame is recorded too. Without seen, the frames passed over are lost to later
    // calls, so successive waits must follow the order of arrival.
    if (seen) seen->push_back(*f);
    if (wanted(*f)) return f;
  }
}

class Http2IdleTest : public ::testing::Test {
 protected:
  static constexpr auto idle = 300ms;
  // Declared before the server, so it is destroyed after it; the handlers refer to it.
  Gates gates;
  ShortIdleServer server{service(gates), idle};
};

// None of these requests reaches END_STREAM, so the connection has no answer in progress to keep
// it open past the idle time.
TEST_F(Http2IdleTest, ConnectionWithNothingButStalledStreamsIsClosedWithGoaway) {
  struct Case {
    const char* name;
    std::string requests;  // after the preface and SETTINGS
  } cases[] = {
      {"no stream at all", ""},
      {"a request head without its end", h2_request(1, "POST", "/health", false)},
      {"a body begun and never ended",
       h2_request(1, "POST", "/health", false) + h2_frame(kData, 0, 1, "{\"model\":")},
      {"two stalled streams", h2_request(1, "POST", "/health", false) + h2_request(3, "POST", "/health", false)},
  };
  for (const auto& c : cases) {
    RawSocket s(server.port());
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.send(h2_client_start(false) + c.requests));
    std::vector<H2Frame> seen;
    auto goaway = read_until(s, [](const H2Frame& f) { return f.type == kGoaway; }, &seen);
    ASSERT_TRUE(goaway) << c.name << ": the connection was not told to go";
    EXPECT_EQ(error_code_of(*goaway), kNoError) << c.name;
    // No HEADERS frame may come before the GOAWAY: a request without its end must not be answered
    // on the way out.
    for (const auto& f : seen) EXPECT_NE(f.type, kHeaders) << c.name << ": a stalled request was answered";
    EXPECT_TRUE(s.closed_by_peer()) << c.name;
  }
}

TEST_F(Http2IdleTest, StalledStreamIsResetWhileAnswersInProgressGoOn) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_request(1, "GET", "/hold", true) +
                     h2_request(3, "GET", "/stream", true) + h2_request(5, "POST", "/health", false)));
  // Releases chunk0 alone. Its arrival shows that stream 3 is streaming before the wait for the
  // reset begins.
  gates.chunks_released = 1;
  ASSERT_TRUE(read_until(s, [](const H2Frame& f) { return f.type == kData && f.stream == 3; }));
  // Stream 5 sends nothing more: it is reset, while the handler of 1 still waits and 3
  // still streams, both well past the idle time by now.
  auto reset = read_until(s, [](const H2Frame& f) { return f.type == kRstStream || f.type == kGoaway; });
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->type, kRstStream);
  EXPECT_EQ(reset->stream, 5u);
  EXPECT_EQ(error_code_of(*reset), kCancel);
  // The handler of stream 1 was entered and its gate is still shut, so the reset of 5 came while 1
  // was pending.
  ASSERT_EQ(gates.holding.load(), 1);
  gates.release_hold = true;
  gates.chunks_released = 2;
  bool held_answered = false, streamed_on = false;
  // The two answers may come in either order. chunk0 was already read above, so the next payload
  // on stream 3 is chunk1.
  while (!(held_answered && streamed_on)) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f) << "the connection ended";
    ASSERT_NE(f->type, kGoaway);
    ASSERT_NE(f->type, kRstStream);
    if (f->type == kData && f->stream == 1) held_answered = f->payload == "held";
    if (f->type == kData && f->stream == 3) streamed_on = f->payload == "chunk1\n";
  }
}

TEST_F(Http2IdleTest, ConnectionIsIdleOnceItsStreamsWereAnswered) {
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_request(1, "GET", "/health", true)));
  // GOAWAY also ends this wait, so a connection closed too early fails on the payload below
  // instead of going unnoticed.
  auto answer = read_until(s, [](const H2Frame& f) { return f.type == kData || f.type == kGoaway; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "GET /health len=0");
  auto goaway = read_until(s, [](const H2Frame& f) { return f.type == kGoaway; });
  ASSERT_TRUE(goaway);
  EXPECT_EQ(error_code_of(*goaway), kNoError);
  EXPECT_TRUE(s.closed_by_peer());
}

class Http2FailureTest : public ::testing::Test {
 protected:
  Gates gates;
  TestServer server{service(gates)};
};

TEST_F(Http2FailureTest, HandlerExceptionIsLoggedOnceOnOneLine) {
  // Opened before the request is sent, so the failure cannot be logged ahead of the capture.
  ServerLogCapture capture;
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_request(1, "GET", "/throw", true) +
                     h2_request(3, "GET", "/health", true)));
  auto reset = read_until(s, [](const H2Frame& f) { return f.type == kRstStream; });
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, 1u);
  EXPECT_EQ(error_code_of(*reset), kInternalError);
  // Stream 3 still gets its answer on the same connection after the reset of stream 1.
  ASSERT_TRUE(read_until(s, [](const H2Frame& f) { return f.type == kData && f.stream == 3; }));
  std::vector<std::string> failures;
  for (const auto& line : capture.lines()) {
    if (line.find("handler failed") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u);
  // The line break arrives as a backslash and an n, which keeps one failure on one log line.
  EXPECT_EQ(failures[0], "error HTTP/2 stream 1 failed: handler failed\\non two lines; stream reset");
}

TEST_F(Http2FailureTest, AnswerFieldWithControlCharacterBecomes502AndOtherStreamsGoOn) {
  ServerLogCapture capture;
  for (const char* which : {"cr", "lf", "nul"}) {
    auto r = run_curl({"--http2-prior-knowledge", "-i", server.url(std::string("/bad-field?") + which)});
    ASSERT_EQ(r.exit_code, 0) << which << ": " << r.output;
    // With -i the status line comes first in the output, and rfind from position 0 tests for
    // exactly that prefix.
    EXPECT_EQ(r.output.rfind("HTTP/2 502", 0), 0u) << which << ": " << r.output;
    EXPECT_EQ(r.output.find("Injected"), std::string::npos) << which;
    EXPECT_EQ(r.output.find("should not be seen"), std::string::npos) << which;
  }
  // On one connection: the bad answer's stream gets its 502, the stream beside it its answer.
  RawSocket s(server.port());
  ASSERT_TRUE(s.send(h2_client_start(false) + h2_request(1, "GET", "/bad-field?cr", true) +
                     h2_request(3, "GET", "/health", true)));
  bool ended1 = false, answered3 = false;
  while (!(ended1 && answered3)) {
    auto f = read_h2_frame(s);
    ASSERT_TRUE(f);
    ASSERT_NE(f->type, kRstStream);
    ASSERT_NE(f->type, kGoaway);
    // END_STREAM may come on HEADERS or DATA, so the frame's type is not checked.
    if (f->stream == 1 && (f->flags & kEndStream)) ended1 = true;
    if (f->type == kData && f->stream == 3) answered3 = f->payload == "GET /health len=0";
  }
  int logged = 0;
  for (const auto& line : capture.lines()) logged += line.find("cannot be sent; answered 502") != std::string::npos;
  // Three requests through curl and one over the raw socket, each logged once.
  EXPECT_EQ(logged, 4);
}

}  // namespace
}  // namespace kestorin::transport::test
