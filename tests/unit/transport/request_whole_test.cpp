#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/beast/http.hpp>

#include "wire_mutations.h"
#include "common/ascii.h"
#include "common/limits.h"
#include "transport/request_framing.h"

namespace kestorin::transport {
namespace {

namespace bhttp = boost::beast::http;

struct Read {
  Request request;
  bool keep_alive = false;
  std::size_t size = 0;
};

// The request as Beast's parser reads a complete message from `wire`; nothing when it
// refuses it or wants more.
std::optional<Read> general(const std::string& wire) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits::max_request_header));
  parser.body_limit(limits::max_request_body);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < wire.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if (ec || !parser.is_done()) return std::nullopt;
  const auto& msg = parser.get();
  Read r;
  r.request.method = std::string(msg.method_string());
  r.request.target = std::string(msg.target());
  r.request.path = target_path(r.request.target);
  for (const auto& field : msg) r.request.headers.emplace_back(to_lower_ascii(field.name_string()), std::string(field.value()));
  r.request.body = msg.body();
  r.keep_alive = msg.keep_alive();
  r.size = used;
  return r;
}

// The request as the connection reads a buffer holding all of it; nothing when it is
// refused or incomplete.
std::optional<Read> framed(const std::string& wire) {
  Framing got = frame_request(wire);
  if (got.outcome != Framing::Outcome::complete) return std::nullopt;
  Read r;
  r.request = std::move(got.request.request);
  r.keep_alive = got.request.keep_alive;
  r.size = got.size;
  return r;
}

// Whatever the framing takes, Beast takes too and reads alike.
void expect_same(const std::string& wire, const Read& q) {
  const auto g = general(wire);
  ASSERT_TRUE(g.has_value()) << "taken by the framing but refused by the plain parser: " << wire;
  EXPECT_EQ(q.request.method, g->request.method);
  EXPECT_EQ(q.request.target, g->request.target);
  EXPECT_EQ(q.request.path, g->request.path);
  EXPECT_EQ(q.request.headers, g->request.headers);
  EXPECT_EQ(q.request.body, g->request.body);
  EXPECT_FALSE(q.request.body_too_large);
  EXPECT_EQ(q.keep_alive, g->keep_alive);
  EXPECT_EQ(q.size, g->size);
}

const std::string kChat =
    "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAuthorization: Bearer sk-test\r\n"
    "Content-Type: application/json\r\nX-Pad:  \tpadded\t \r\nX-Empty:\r\nContent-Length: 17\r\n\r\n"
    "{\"model\":\"gpt\"}\r\n";

TEST(WholeRequest, ReadsPlainRequestsAsThePlainParserDoes) {
  struct Case {
    const char* name;
    std::string wire;
    bool complete;  // read whole from the buffer; else refused or waiting for more
  };
  const Case cases[] = {
      {"chat request", kChat, true},
      {"no body", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"no fields", "GET / HTTP/1.1\r\n\r\n", true},
      {"connection close", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
      {"connection keep-alive", "GET / HTTP/1.1\r\nconnection: keep-alive\r\n\r\n", true},
      {"head", "HEAD /v1/models HTTP/1.1\r\n\r\n", true},
      {"unknown method", "BREW /pot HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"obs-text in a value", "GET / HTTP/1.1\r\nX-Name: caf\xE9\r\n\r\n", true},
      {"pipelined next request stays", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", true},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
      {"expect", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", true},
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", true},
      {"connection upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n\r\n", true},
      {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", true},
      {"folded line", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", true},
      {"non-ASCII target", "GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n", true},
      // Waiting for the rest, or refused as Beast refuses them.
      {"body still arriving", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
      {"head still arriving", "POST / HTTP/1.1\r\nContent-Length: 10\r\n", false},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nok", false},
      {"space before colon", "GET / HTTP/1.1\r\nX-A : a\r\n\r\n", false},
      {"bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", false},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", false},
      {"lower-case version", "GET / http/1.1\r\n\r\n", false},
      {"control byte in value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = framed(c.wire);
    EXPECT_EQ(f.has_value(), c.complete);
    if (f) expect_same(c.wire, *f);
    // Whatever Beast reads whole, the framing reads whole too.
    if (!f) EXPECT_FALSE(general(c.wire).has_value());
  }
}

TEST(WholeRequest, NeverReadsWhatThePlainParserReadsOtherwise) {
  // Small changes to a well-formed request, drawn from the bytes that matter to HTTP
  // framing: any the framing takes must read exactly as Beast reads them.
  std::mt19937 rng(11);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string wire = testing::mutate_wire(kChat, rng);
    if (const auto f = framed(wire)) {
      ++taken;
      expect_same(wire, *f);
      if (::testing::Test::HasFailure()) break;
    }
  }
  EXPECT_GT(taken, 1000);  // the edits left many requests to read
}

}  // namespace
}  // namespace kestorin::transport
