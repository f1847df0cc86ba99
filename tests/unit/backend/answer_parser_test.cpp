#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/beast/http/error.hpp>

#include "wire_mutations.h"
#include "backend/answer_parser.h"

namespace kestorin::http::detail {
namespace {

constexpr std::uint32_t kLimit = 1024;

struct Outcome {
  bool failed = false;
  bool header_done = false;
  bool done = false;
  bool quick = false;
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;
  std::optional<std::uint64_t> length;
};

// Feeds `wire` in pieces of `step` bytes the way the exchange does (unconsumed bytes stay
// buffered), then the end of the stream when `eof`.
Outcome run(const std::string& wire, bool quick, std::size_t step, bool eof) {
  Outcome o;
  AnswerParser parser(o.headers, o.body, kLimit, quick);
  std::string buffered;
  std::size_t next = 0;
  boost::system::error_code ec;
  while (!parser.is_done() && !o.failed) {
    if (next < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - next);
      buffered.append(wire, next, n);
      next += n;
    } else if (buffered.empty() || ec == boost::beast::http::error::need_more) {
      if (eof) {
        parser.put_eof(ec);
        o.failed = static_cast<bool>(ec);
      }
      break;
    }
    while (!buffered.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        o.failed = true;
        break;
      }
      if (used == 0) break;
    }
  }
  o.header_done = parser.is_header_done();
  o.done = parser.is_done();
  o.quick = parser.took_quick_path();
  o.status = parser.status();
  o.keep_alive = parser.keep_alive();
  o.length = parser.content_length();
  return o;
}

// Both readings of one answer agree (what a head that never ended leaves unset aside).
void expect_alike(const Outcome& quick, const Outcome& general) {
  EXPECT_EQ(quick.failed, general.failed);
  EXPECT_EQ(quick.header_done, general.header_done);
  EXPECT_EQ(quick.done, general.done);
  EXPECT_EQ(quick.body, general.body);
  if (!general.header_done) return;
  EXPECT_EQ(quick.status, general.status);
  EXPECT_EQ(quick.headers, general.headers);
  EXPECT_EQ(quick.keep_alive, general.keep_alive);
  EXPECT_EQ(quick.length, general.length);
}

// The quick path must read every answer exactly as Beast's parser reads it, and take only
// the answers it is meant for.
TEST(AnswerParser, ReadsAnswersAsTheGeneralParserDoes) {
  struct Case {
    const char* name;
    std::string wire;
    bool quick;  // whether the quick path takes it
    bool eof;    // the server closes after these bytes
  };
  const std::string body = R"({"id":"x","usage":{"prompt_tokens":1}})";
  const std::string len = std::to_string(body.size());
  const Case cases[] = {
      {"typical", "HTTP/1.1 200 OK\r\nServer: mock\r\nContent-Type: application/json\r\nContent-Length: " + len +
                      "\r\nConnection: keep-alive\r\nx-request-id: r1\r\n\r\n" + body,
       true, false},
      {"blanks around values, empty value, obs-text",
       "HTTP/1.1 429 Too Many\r\nX-A:   padded \t \r\nX-Empty:\r\nX-Tab:\ta\tb\r\nX-Latin: caf\xE9\r\nContent-Length: " +
           len + "\r\n\r\n" + body,
       true, false},
      {"no reason phrase", "HTTP/1.1 500 \r\nContent-Length: 2\r\n\r\nok", true, false},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, false},
      {"connection close", "HTTP/1.1 200 OK\r\nCONNECTION: Close\r\ncontent-length: 2\r\n\r\nok", true, false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, true},
      {"leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 002\r\n\r\nok", true, false},
      // Declined: Beast reads these (or refuses them) by its own rules.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, false},
      // The last chunk first, its blank line in pieces (Beast asserts on some of them).
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, false},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", false, true},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, false},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, false},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", false, false},
      {"connection token list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok",
       false, false},
      {"proxy-connection", "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", false, false},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, false},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : a\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"control byte in value", "HTTP/1.1 200 OK\r\nX-A: a\x01z\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"bare LF", "HTTP/1.1 200 OK\r\nX-A: a\nContent-Length: 2\r\n\r\nok", false, false},
      {"bare CR", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"status without reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"status not digits", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"not http", "ICY 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kLimit, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       false, false},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Outcome quick = run(c.wire, true, step, c.eof);
      const Outcome general = run(c.wire, false, step, c.eof);
      EXPECT_EQ(quick.quick, c.quick);
      EXPECT_FALSE(general.quick);
      expect_alike(quick, general);
    }
  }
}

TEST(AnswerParser, QuickPathStopsAtTheBodysEnd) {
  // Bytes past the declared length are not this answer's: they stay with the caller.
  HeaderList headers;
  std::string body;
  AnswerParser parser(headers, body, kLimit);
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1";
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(wire), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(used, wire.size() - 8);
  EXPECT_TRUE(parser.is_done());
  EXPECT_TRUE(parser.took_quick_path());
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(headers, (HeaderList{{"Content-Length", "2"}}));
}


TEST(AnswerParser, NeverTakesWhatTheGeneralParserReadsOtherwise) {
  // Small changes to a well-formed answer, drawn from the bytes that matter to HTTP
  // framing: any the quick path still takes must read exactly as Beast reads them.
  const std::string base =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Pad: \t a \r\nContent-Length: 9\r\n"
      "Connection: keep-alive\r\n\r\n{\"a\":12}";
  std::mt19937 rng(5);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string wire = testing::mutate_wire(base, rng);
    const Outcome quick = run(wire, true, wire.size(), true);
    if (!quick.quick) continue;
    ++taken;
    const Outcome general = run(wire, false, wire.size(), true);
    SCOPED_TRACE(wire);
    expect_alike(quick, general);
    if (HasFailure()) break;
  }
  EXPECT_GT(taken, 1000);  // the edits left many answers for the quick path to read
}

}  // namespace
}  // namespace kestorin::http::detail
