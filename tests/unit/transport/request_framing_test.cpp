/*
 * Tests how HTTP/1 requests are cut out of a byte stream: where one ends, what its body and
 * headers are, and which status a refused one gets. frame_request judges a whole buffer at once.
 * RequestFraming is fed step by step: the caller appends bytes, calls put, and erases as many from
 * the front as put reports consumed, until the phase is done or refused. Several tests run the
 * same bytes in pieces of different sizes, since the result must not depend on how they arrive.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/limits.h"
#include "transport/request_framing.h"

namespace kestorin::transport {
namespace {

using Outcome = Framing::Outcome;

// Small limits, so the cases stay short: head 256, body 64, chunk line 16.
const FramingLimits kSmall{256, 64, 16};

// Each field must bring its own CRLF; the last one here closes the head. Host is always there, so
// one extra field makes a header count of 2.
std::string head(const std::string& fields, const std::string& target = "/health") {
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
}
// body is the raw chunked text, with size lines, last chunk and trailer, so a case can break any
// part of it.
std::string chunked(const std::string& body, const std::string& more_fields = "") {
  return head("Transfer-Encoding: chunked\r\n" + more_fields) + body;
}

TEST(RequestFraming, ReadsWellFormedRequests) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
    bool keep_alive;
    std::size_t header_count;
  };
  const Case cases[] = {
      {"length", head("Content-Length: 2\r\n") + "ok", "ok", true, 2},
      {"chunked with extensions", chunked("2;a=b\r\nok\r\n1;c\r\n!\r\n0;d=\"e\"\r\n\r\n"), "ok!", true, 2},
      {"trailer fields are not headers",
       chunked("2\r\nok\r\n0\r\nContent-Type: text/plain\r\nHost: b\r\n\r\n"), "ok", true, 2},
      {"close in a second Connection field", head("Connection: keep-alive\r\nConnection: close\r\n"), "", false, 3},
      {"close among options", head("Connection: x-opt\r\nConnection: foo, Close\r\n"), "", false, 3},
      {"close in a trailer", chunked("0\r\nConnection: close\r\n\r\n"), "", false, 2},
      {"keep-alive fields only", head("Connection: keep-alive\r\nConnection: x-opt\r\n"), "", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request follows directly, so a size that reached too far or fell short would show.
    const Framing f = frame_request(c.wire + "GET /next HTTP/1.1\r\n\r\n", kSmall);
    ASSERT_EQ(f.outcome, Outcome::complete);
    EXPECT_EQ(f.size, c.wire.size());  // the pipelined request stays
    EXPECT_EQ(f.request.request.body, c.body);
    // A close in the trailer ends keep-alive although trailer fields stay out of the header list:
    // that case still counts 2 headers.
    EXPECT_EQ(f.request.keep_alive, c.keep_alive);
    ASSERT_EQ(f.request.request.headers.size(), c.header_count);
    // Names are stored in lower case; the wire says Host.
    EXPECT_EQ(f.request.request.headers[0], (std::pair<std::string, std::string>{"host", "a"}));
  }
}

TEST(RequestFraming, KeepsFieldsInWireOrder) {
  const Framing f = frame_request(head("X-A: 1\r\nX-B: 2\r\nX-A: 3\r\nTransfer-Encoding: chunked\r\n") +
                                  "0\r\nX-A: trailer\r\nX-B: trailer\r\n\r\n");
  ASSERT_EQ(f.outcome, Outcome::complete);
  // The repeated x-a stays as two entries in their places, neither merged nor grouped, and the
  // trailer's x-a and x-b are missing.
  const http::HeaderList expected{{"host", "a"}, {"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}, {"transfer-encoding", "chunked"}};
  EXPECT_EQ(f.request.request.headers, expected);
}

// For transfer codings, 501 is for a list that ends in chunked but has another coding before it;
// where chunked is missing, repeated or not last, the answer is 400.
TEST(RequestFraming, RefusesWithTheMatchingStatus) {
  struct Case {
    const char* name;
    std::string wire;
    Refusal refusal;
    unsigned status;
  };
  // Exactly the chunk line limit, so with "1;" before it the line is 18 bytes and already over.
  // The one-byte-over case has 2 + 15 = 17, which shows that the CRLF is not counted.
  const std::string line_limit(16, 'e');
  const Case cases[] = {
      {"chunked then identity", head("Transfer-Encoding: chunked, identity\r\n") + "0\r\n\r\n",
       Refusal::bad_transfer_coding, 400},
      {"gzip alone", head("Transfer-Encoding: gzip\r\n"), Refusal::bad_transfer_coding, 400},
      {"gzip with a length", head("Transfer-Encoding: gzip\r\nContent-Length: 2\r\n") + "ok",
       Refusal::bad_transfer_coding, 400},
      {"xchunked", head("Transfer-Encoding: xchunked\r\n"), Refusal::bad_transfer_coding, 400},
      {"chunked twice", head("Transfer-Encoding: chunked, chunked\r\n"), Refusal::bad_transfer_coding, 400},
      {"coding with a parameter", head("Transfer-Encoding: chunked;q=1\r\n"), Refusal::bad_transfer_coding, 400},
      {"empty coding list", head("Transfer-Encoding: ,\r\n"), Refusal::bad_transfer_coding, 400},
      {"gzip then chunked", head("Transfer-Encoding: gzip, chunked\r\n"), Refusal::coding_not_implemented, 501},
      {"codings over two fields", head("Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n"),
       Refusal::coding_not_implemented, 501},
      {"HTTP/1.0 with chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Refusal::bad_transfer_coding, 400},
      {"chunk line one byte over", chunked("1;" + std::string(15, 'e') + "\r\nx\r\n0\r\n\r\n"),
       Refusal::chunk_line_too_long, 400},
      {"incomplete chunk line already over", chunked("1;" + line_limit), Refusal::chunk_line_too_long, 400},
      {"last chunk line over", chunked("0;" + line_limit + "\r\n\r\n"), Refusal::chunk_line_too_long, 400},
      {"leading zeros", chunked(std::string(17, '0') + "1\r\nx\r\n0\r\n\r\n"), Refusal::chunk_line_too_long, 400},
      {"trailer over the budget", chunked("0\r\nX: " + std::string(256, 't') + "\r\n\r\n"),
       Refusal::trailer_too_large, 431},
      {"trailer still arriving over the budget", chunked("0\r\nX: " + std::string(256, 't')),
       Refusal::trailer_too_large, 431},
      {"head over the limit", head("X: " + std::string(256, 'h') + "\r\n"), Refusal::header_too_large, 431},
      {"bad chunk size", chunked("zz\r\n"), Refusal::malformed, 400},
      {"field in trailer that frames", chunked("0\r\nContent-Length: 5\r\n\r\n"), Refusal::malformed, 400},
      {"quoted extension left open", chunked("5;e=\"x\r\nabcde\r\n0\r\n\r\n"), Refusal::malformed, 400},
      {"quoted extension closed in the data", chunked("5;e=\"x\r\nab\"de\r\n0\r\n\r\n"), Refusal::malformed, 400},
      {"last chunk's quoted extension left open", chunked("0;e=\"x\r\n\r\n"), Refusal::malformed, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Framing f = frame_request(c.wire, kSmall);
    ASSERT_EQ(f.outcome, Outcome::refused);
    // Refusals can share a status, so the kind is compared as well: a line that is too long and a
    // malformed one both give 400.
    EXPECT_EQ(f.refusal, c.refusal);
    EXPECT_EQ(refusal_status(f.refusal), c.status);
  }
}

TEST(RequestFraming, HeadAndTrailerShareTheHeaderLimit) {
  // Sized so that head and trailer section together come to exactly the limit.
  const std::string start = chunked("0\r\n");
  // Takes off the 3 bytes of the last chunk's line, which do not count towards the header limit.
  // What remains is a head of 62 bytes.
  const std::size_t head_size = start.size() - 3;
  // 256 - 62 leaves 194 bytes for the trailer section.
  const std::size_t trailer = kSmall.header - head_size;  // "X: value\r\n" and the final CRLF
  // The 7 bytes are "X: " and two CRLFs, so the value takes 187 and the sum is exactly 256.
  const std::string at_limit = start + "X: " + std::string(trailer - 7, 'v') + "\r\n\r\n";
  EXPECT_EQ(frame_request(at_limit, kSmall).outcome, Outcome::complete);
  // One byte more in the value, 257 in all, is refused.
  const std::string over = start + "X: " + std::string(trailer - 6, 'v') + "\r\n\r\n";
  EXPECT_EQ(frame_request(over, kSmall).refusal, Refusal::trailer_too_large);
}

TEST(RequestFraming, BodyOverTheLimitIsFlaggedWithTheHeadRead) {
  // Both announce 65 bytes against a limit of 64, the second in hex: 0x41 is 65. No body byte
  // follows, so the announced size alone decides.
  for (const std::string& wire : {head("Content-Length: 65\r\n"), chunked("41\r\n")}) {
    SCOPED_TRACE(wire);
    const Framing f = frame_request(wire, kSmall);
    ASSERT_EQ(f.outcome, Outcome::complete);
    EXPECT_TRUE(f.request.request.body_too_large);
    // The body is left unread, so what follows on the connection could not be told from a next
    // request.
    EXPECT_FALSE(f.request.keep_alive);
  }
}

// Fed a piece at a time as a connection feeds it: what stays buffered unconsumed never
// grows past the limits, however long the client keeps sending.
TEST(RequestFraming, NeverNeedsMoreThanTheLimitsBuffered) {
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
    Refusal refusal;
  };
  const Case cases[] = {
      {"endless extension", chunked("2;ext="), "e", Refusal::chunk_line_too_long},
      {"endless trailer", chunked("2\r\nok\r\n0\r\n"), "X: trailer\r\n", Refusal::trailer_too_large},
      {"endless head", "GET / HTTP/1.1\r\n", "X-Pad: pad\r\n", Refusal::header_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFraming framing;  // the service's own limits
    std::string buffer;
    std::size_t sent = 0;
    std::size_t most_buffered = 0;
    std::string wire = c.start;
    // The second condition ends the loop if no refusal comes; the check of the refusal then fails
    // instead of the test running for ever.
    while (framing.phase() != RequestFraming::Phase::refused && sent < 4 * limits::max_request_header) {
      buffer += wire;
      sent += wire.size();
      wire = c.filler;
      // put reports how many leading bytes it is finished with. The rest stays and is offered
      // again with the next piece.
      buffer.erase(0, framing.put(buffer));
      most_buffered = std::max(most_buffered, buffer.size());
    }
    EXPECT_EQ(framing.refusal(), c.refusal);
    // One filler piece is allowed on top, because the buffer is measured after a piece was added.
    EXPECT_LE(most_buffered, limits::max_request_header + c.filler.size());
  }
}

TEST(RequestFraming, PiecesReadAsTheWhole) {
  const std::string wire = chunked("4;x=y\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: 1\r\n\r\n", "Connection: close\r\n");
  const Framing whole = frame_request(wire);
  ASSERT_EQ(whole.outcome, Outcome::complete);
  // Pieces of 1 to 8 bytes put the cuts inside CRLFs, size lines, chunk data and the trailer.
  for (std::size_t piece = 1; piece < 9; ++piece) {
    SCOPED_TRACE(piece);
    RequestFraming framing;
    std::string buffer;
    // substr shortens the last piece by itself when the length is no multiple of piece.
    for (std::size_t at = 0; at < wire.size() && framing.phase() != RequestFraming::Phase::done; at += piece) {
      buffer += wire.substr(at, piece);
      buffer.erase(0, framing.put(buffer));
    }
    ASSERT_EQ(framing.phase(), RequestFraming::Phase::done);
    EXPECT_EQ(framing.consumed(), wire.size());
    // Taken only once the phase is done, when body and headers are complete.
    const FramedRequest got = framing.take();
    EXPECT_EQ(got.request.body, whole.request.request.body);
    EXPECT_EQ(got.request.headers, whole.request.request.headers);
    EXPECT_FALSE(got.keep_alive);
  }
}

// Beast reads a quoted extension on past its line and, on each retry, counts the chunk
// against the body limit again: fed in pieces such a line once came out as an over-limit
// body instead of a malformed one.
TEST(RequestFraming, OpenQuotedExtensionIsMalformedWhateverThePieces) {
  // The first line has 14 bytes, under the limit of 16, and 0x24 is 36, under the body limit of
  // 64. Only the open quote is left to refuse. Counted twice, the chunk would make 72 and look
  // like a body over the limit.
  const std::string wire = chunked("24;ext=\"TP/1.1\r\nSTd: ann\r\nC \\\\\\");
  for (std::size_t piece = 1; piece < 40; ++piece) {
    SCOPED_TRACE(piece);
    RequestFraming framing(kSmall);
    std::string buffer;
    for (std::size_t at = 0; at < wire.size() && framing.phase() != RequestFraming::Phase::refused; at += piece) {
      buffer += wire.substr(at, piece);
      buffer.erase(0, framing.put(buffer));
    }
    // If the loop ran out of bytes without a refusal, this comparison would fail too, so each
    // piece size must reach the verdict.
    EXPECT_EQ(framing.refusal(), Refusal::malformed);
  }
}

TEST(RequestFraming, ExpectsContinueOnlyWhileTheBodyIsAwaited) {
  RequestFraming framing;
  const std::string wire = head("Expect: 100-continue\r\nContent-Length: 2\r\n");
  // The head is consumed whole although its body is still missing, which is the state in which a
  // client waits for 100 Continue.
  EXPECT_EQ(framing.put(wire), wire.size());
  EXPECT_TRUE(framing.expects_continue());
  framing.put("ok");
  // Once the two bytes are in, an interim answer has no purpose.
  EXPECT_FALSE(framing.expects_continue());
  EXPECT_EQ(framing.phase(), RequestFraming::Phase::done);
}

// Query and fragment are cut off, the scheme's case does not matter, and an authority without a
// path gives "/". Whatever has no valid scheme and no leading slash comes back unchanged: 1http is
// none, as a scheme starts with a letter.
TEST(TargetPath, AbsoluteFormIsRoutedByItsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/health", "/health"},
      {"/v1/models?x=1#f", "/v1/models"},
      {"http://127.0.0.1:8080/health", "/health"},
      {"HTTPS://example.test/v1/chat/completions?stream=1", "/v1/chat/completions"},
      {"http://[::1]:8080/health", "/health"},
      {"http://example.test", "/"},
      {"http://example.test?x", "/"},
      {"*", "*"},
      {"health", "health"},
      {"1http://x/health", "1http://x/health"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(target_path(target), path) << target;
}

}  // namespace
}  // namespace kestorin::transport
