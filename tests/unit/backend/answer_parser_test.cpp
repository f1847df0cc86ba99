#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "wire_mutations.h"
#include "backend/answer_parser.h"
#include "common/ascii.h"
#include "wire/field_lines.h"

namespace kestorin::http::detail {
namespace {

constexpr std::uint32_t kLimit = 1024;

struct Outcome {
  bool failed = false;
  bool header_done = false;
  bool done = false;
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;
  std::optional<std::uint64_t> length;
};

// Feeds `wire` in pieces of `step` bytes the way the exchange does (unconsumed bytes stay
// buffered), then the end of the stream when `eof`.
Outcome run(const std::string& wire, std::size_t step, bool eof) {
  Outcome o;
  AnswerParser parser(o.headers, o.body, kLimit);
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
  o.status = parser.status();
  o.keep_alive = parser.keep_alive();
  o.length = parser.content_length();
  return o;
}

// Beast's own response parser over the whole of `wire`, then the end of the stream when `eof`.
Outcome plain(const std::string& wire, bool eof) {
  Outcome o;
  boost::beast::http::response_parser<boost::beast::http::dynamic_body> parser;
  parser.header_limit(kLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < wire.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if (ec && ec != boost::beast::http::error::need_more) {
    o.failed = true;
  } else if (eof && !parser.is_done()) {
    parser.put_eof(ec);
    o.failed = static_cast<bool>(ec);
  }
  o.header_done = parser.is_header_done();
  o.done = parser.is_done();
  o.body = boost::beast::buffers_to_string(parser.get().body().data());
  if (o.header_done) {
    o.status = parser.get().result_int();
    for (const auto& f : parser.get()) o.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    o.keep_alive = parser.keep_alive();
    if (auto length = parser.content_length()) o.length = *length;
  }
  return o;
}

// Beast's field list keeps the fields of one name together; ours keeps wire order.
HeaderList by_name(HeaderList h) {
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) {
    return to_lower_ascii(a.first) < to_lower_ascii(b.first);
  });
  return h;
}

// Whether a field is one of our own refusals: a value holding CR, LF or NUL (it would break
// the head it is written into again), or a transfer coding other than chunked alone.
bool refused_by_us(const Header& h) {
  return !wire::one_line(h.second) || (iequals_ascii(h.first, "transfer-encoding") && !iequals_ascii(trim_ows(h.second), "chunked"));
}

// Whether the head folds a line (a line of it begins with SP or HTAB): our refusal too.
bool folds_a_line(std::string_view wire) {
  const std::string_view head = wire.substr(0, wire.find("\r\n\r\n"));
  return head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos;
}

// Our reading of one answer agrees with Beast's own (what a head that never ended leaves
// unset aside), but for our own refusals.
void expect_alike(const Outcome& ours, const Outcome& beast, std::string_view wire) {
  if (beast.header_done &&
      (std::any_of(beast.headers.begin(), beast.headers.end(), refused_by_us) || folds_a_line(wire))) {
    EXPECT_TRUE(ours.failed);
    return;
  }
  EXPECT_EQ(ours.failed, beast.failed);
  EXPECT_EQ(ours.header_done, beast.header_done);
  EXPECT_EQ(ours.done, beast.done);
  EXPECT_EQ(ours.body, beast.body);
  if (!beast.header_done) return;
  EXPECT_EQ(ours.status, beast.status);
  EXPECT_EQ(by_name(ours.headers), by_name(beast.headers));
  EXPECT_EQ(ours.keep_alive, beast.keep_alive);
  EXPECT_EQ(ours.length, beast.length);
}

// Every answer read exactly as Beast's own parser reads it, however the bytes arrive.
TEST(AnswerParser, ReadsAnswersAsBeastsParserDoes) {
  struct Case {
    const char* name;
    std::string wire;
    bool eof;    // the server closes after these bytes
  };
  const std::string body = R"({"id":"x","usage":{"prompt_tokens":1}})";
  const std::string len = std::to_string(body.size());
  const Case cases[] = {
      {"typical", "HTTP/1.1 200 OK\r\nServer: mock\r\nContent-Type: application/json\r\nContent-Length: " + len +
                      "\r\nConnection: keep-alive\r\nx-request-id: r1\r\n\r\n" + body, false},
      {"blanks around values, empty value, obs-text",
       "HTTP/1.1 429 Too Many\r\nX-A:   padded \t \r\nX-Empty:\r\nX-Tab:\ta\tb\r\nX-Latin: caf\xE9\r\nContent-Length: " +
           len + "\r\n\r\n" + body, false},
      {"no reason phrase", "HTTP/1.1 500 \r\nContent-Length: 2\r\n\r\nok", false},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"connection close", "HTTP/1.1 200 OK\r\nCONNECTION: Close\r\ncontent-length: 2\r\n\r\nok", false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 002\r\n\r\nok", false},
      // Declined: Beast reads these (or refuses them) by its own rules.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
      // The last chunk first, its blank line in pieces (Beast asserts on some of them).
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      // Closed between the CR and LF that end the trailer section: cut short, as at any close
      // before that line has ended (curl takes such a body whole).
      {"chunked, closed before the last LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r", true},
      {"chunked, trailer, closed before the last LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n\r", true},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", true},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", false},
      {"connection token list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false},
      {"proxy-connection", "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 2\r\n\r\nok", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", false},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok", false},
      {"folded line behind an empty one", "HTTP/1.1 200 OK\r\nX-A:\r\n b\r\nContent-Length: 2\r\n\r\nok", false},
      {"folded length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 0\r\n\r\nok", false},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : a\r\nContent-Length: 2\r\n\r\nok", false},
      {"control byte in value", "HTTP/1.1 200 OK\r\nX-A: a\x01z\r\nContent-Length: 2\r\n\r\nok", false},
      {"bare LF", "HTTP/1.1 200 OK\r\nX-A: a\nContent-Length: 2\r\n\r\nok", false},
      {"bare CR", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok", false},
      {"status without reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false},
      {"status not digits", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"not http", "ICY 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kLimit, 'a') + "\r\nContent-Length: 2\r\n\r\nok", false},
  };
  for (const auto& c : cases) {
    // The status line alone first: Beast takes it before the rest of the head has come.
    const std::size_t status_line = std::min(c.wire.find('\n') + 1, c.wire.size());
    for (const std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}, status_line}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      expect_alike(run(c.wire, step, c.eof), plain(c.wire, c.eof), c.wire);
    }
  }
}

TEST(AnswerParser, StopsAtTheBodysEnd) {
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
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(headers, (HeaderList{{"Content-Length", "2"}}));
}

// A head whose first bytes cannot begin a status line is refused at once, not once its line
// (or the whole head) has come: an upstream that sends them and then stalls is a bad answer,
// never a time-out. What can still become "HTTP/" waits for more.
TEST(AnswerParser, RefusesAtOnceWhatCannotBeginAStatusLine) {
  struct Case {
    std::string start;
    bool refused;
  };
  const Case cases[] = {{"0H", true},      {"ICY 200", true}, {"\r\nHTTP/1.1", true}, {" HTTP/1.1", true},
                        {"HTTX", true},    {"H", false},      {"htTP", false},         {"HTTP/1.1 200 OK\r\n", false},
                        {"HTTP/x", false}};
  for (const auto& c : cases) {
    HeaderList headers;
    std::string body;
    AnswerParser parser(headers, body, kLimit);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(c.start), ec);
    EXPECT_EQ(ec != boost::beast::http::error::need_more, c.refused) << c.start << ": " << ec.message();
    EXPECT_TRUE(ec) << c.start;  // nothing here is a whole head
  }
}

// A chunk line or trailer with a line break other than CRLF is refused as soon as it is seen:
// Beast would wait for the blank line after a last chunk's trailers before judging them.
TEST(AnswerParser, RefusesAtOnceAChunkLineNotEndedByCRLF) {
  struct Case {
    std::string body;
    bool refused;
  };
  const Case cases[] = {{"0\r\nX: a\n", true},       {"0\r\nX: a\rb", true}, {"2\r\nok\r\n0\r\nX: a\n", true},
                        {"5\nab", true},              {"0\r\nX: a\r", false}, {"0\r\nX: a\r\n", false},
                        {"2\r\nok\r\n0\r\nX:", false}, {"5", false}};
  for (const auto& c : cases) {
    HeaderList headers;
    std::string body;
    AnswerParser parser(headers, body, kLimit);
    const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(wire), ec);
    EXPECT_EQ(ec != boost::beast::http::error::need_more, c.refused) << c.body << ": " << ec.message();
    EXPECT_TRUE(ec) << c.body;  // no body here is whole
    EXPECT_TRUE(parser.is_header_done()) << c.body;
  }
}

// A chunk line or a last chunk's trailers are held until they end, and Beast sets no bound on
// them: one longer than a head may be is refused, rather than buffered for as long as the
// upstream keeps sending it.
TEST(AnswerParser, RefusesAChunkLineOrTrailersLongerThanAHead) {
  struct Case {
    std::string body;
    bool refused;
  };
  const std::string filler(kLimit, 'a');
  const Case cases[] = {{"1;" + filler, true},
                        {"2\r\nok\r\n1;" + filler, true},
                        {"0\r\nX: " + filler, true},
                        {"0\r\nX: a\r\nY: " + filler, true},
                        {"1;" + filler.substr(0, kLimit / 2), false},
                        {"0\r\nX: " + filler.substr(0, kLimit / 2), false}};
  for (const auto& c : cases) {
    for (const std::size_t step : {c.body.size(), std::size_t{7}}) {
      const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
      const Outcome o = run(wire, step, false);
      EXPECT_EQ(o.failed, c.refused) << c.body.substr(0, 16) << " in steps of " << step;
      EXPECT_FALSE(o.done) << c.body.substr(0, 16);
    }
  }
}

// A body in a transfer coding other than chunked could only be relayed still coded: refused.
TEST(AnswerParser, TakesNoTransferCodingButChunked) {
  struct Case {
    const char* coding;
    bool refused;
  };
  const Case cases[] = {{"chunked", false}, {"Chunked ", false}, {"gzip", true},    {"gzip, chunked", true},
                        {"identity", true}, {"chunked, chunked", true}, {"", true}};
  for (const auto& c : cases) {
    const std::string wire =
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") + c.coding + "\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    const Outcome o = run(wire, wire.size(), true);
    EXPECT_EQ(o.failed, c.refused) << c.coding;
    if (!c.refused) {
      EXPECT_EQ(o.body, "ok") << c.coding;
    }
  }
}

TEST(AnswerParser, NeverReadsWhatBeastsParserReadsOtherwise) {
  // Small changes to a well-formed answer, drawn from the bytes that matter to HTTP
  // framing: each must read exactly as Beast's own parser reads it.
  const std::string base =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Pad: \t a \r\nContent-Length: 9\r\n"
      "Connection: keep-alive\r\n\r\n{\"a\":12}";
  std::mt19937 rng(5);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string wire = testing::mutate_wire(base, rng);
    const Outcome ours = run(wire, wire.size(), true);
    if (ours.done && !ours.failed) ++taken;
    SCOPED_TRACE(wire);
    expect_alike(ours, plain(wire, true), wire);
    if (HasFailure()) break;
  }
  EXPECT_GT(taken, 1000);  // the edits left many answers whole
}

// The word-at-a-time check against the plain reading of "no CR, LF or NUL": each byte at each
// position of texts longer and shorter than a word, beside bytes one bit away from them.
TEST(FieldLines, OneLineFindsABreakAtAnyPosition) {
  for (const unsigned char c : {'\r', '\n', '\0', '\x0c', '\x0e', '\x0b', '\x8d', '\x8a', '\x80', '\xff', '\x01', 'a'}) {
    const bool breaks = c == '\r' || c == '\n' || c == '\0';
    for (std::size_t size = 1; size <= 25; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const char fill : {'x', '\xff', '\x80', '\x01'}) {
          std::string text(size, fill);
          text[at] = static_cast<char>(c);
          EXPECT_EQ(wire::one_line(text), !breaks) << int(c) << " at " << at << " of " << size << " fill " << int(fill);
        }
      }
    }
  }
  EXPECT_TRUE(wire::one_line(""));
  EXPECT_TRUE(wire::one_line("application/json; charset=utf-8"));
  EXPECT_FALSE(wire::one_line("Sun, 03 Jan 2027 17:00:00 GMT\r\nX-Injected: 1"));
}

}  // namespace
}  // namespace kestorin::http::detail
