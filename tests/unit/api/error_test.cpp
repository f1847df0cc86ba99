/*
 * Pins down how an Error looks from outside: its kind, HTTP status, machine-readable code, display
 * and debug text, cause, and the JSON response that to_response builds from it. A table drives one
 * pass over the variants, and narrower tests then cover JSON escaping, the causes of wrapped
 * errors, OS error codes, the debug fallback and error_chain. The tests share no mutable state and
 * can run in any order. Several expected strings contain Linux errno numbers and messages, so they
 * hold only on a platform that uses the same ones.
 */
#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "api/error.h"

namespace kestorin {
namespace {

struct VariantCase {
  Error error;
  Error::Kind kind;
  unsigned status;
  const char* code;
  const char* display;
  const char* debug;
  // True for Config, Http, Json and Io. Json counts as having a cause even though it is built from
  // plain text, while the other text-only variants report none.
  bool has_cause;
};

// Fills every field the tests read. The causes run from the outermost to the innermost, the order
// in which error_chain prints them, and debug appears unquoted inside "Http(...)".
http::HttpError sample_http_error() {
  http::HttpError e;
  e.message = "error sending request";
  e.causes = {"client error (Connect)", "Connection refused (os error 111)"};
  e.connect = true;
  e.debug = "Curl { code: 7 }";
  return e;
}

TEST(Error, EveryVariantStatusCodeDisplayAndDebug) {
  // Rows must stay in the order of the Error::Kind enumerators, because the loop compares each
  // kind's numeric value with the row's position. A new variant's row belongs at the index equal
  // to its enumerator value.
  const VariantCase cases[] = {
      {Error::config(ConfigError::validation("Invalid bind address: x")), Error::Kind::Config, 500,
       "CONFIG_ERROR", "Configuration error: Invalid configuration: Invalid bind address: x",
       "Config(Validation(\"Invalid bind address: x\"))", true},
      {Error::http(sample_http_error()), Error::Kind::Http, 502, "HTTP_ERROR",
       "HTTP request error: error sending request", "Http(Curl { code: 7 })", true},
      {Error::json("expected value at line 1 column 1"), Error::Kind::Json, 400, "JSON_ERROR",
       "JSON error: expected value at line 1 column 1",
       "Json(\"expected value at line 1 column 1\")", true},
      {Error::llm("t"), Error::Kind::Llm, 502, "LLM_ERROR", "LLM inference error: t", "Llm(\"t\")",
       false},
      {Error::intent("t"), Error::Kind::Intent, 500, "INTENT_ERROR",
       "Intent classification error: t", "Intent(\"t\")", false},
      {Error::image("t"), Error::Kind::Image, 422, "IMAGE_ERROR", "Image processing error: t",
       "Image(\"t\")", false},
      {Error::io(EADDRINUSE), Error::Kind::Io, 500, "IO_ERROR",
       "IO error: Address already in use (os error 98)",
       "Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })", true},
      {Error::timeout("t"), Error::Kind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: t",
       "Timeout(\"t\")", false},
      {Error::invalid_request("t"), Error::Kind::InvalidRequest, 400, "INVALID_REQUEST",
       "Invalid request: t", "InvalidRequest(\"t\")", false},
      {Error::upstream("Failed to call upstream: boom"), Error::Kind::Upstream, 502,
       "UPSTREAM_ERROR", "Upstream error: Failed to call upstream: boom",
       "Upstream(\"Failed to call upstream: boom\")", false},
      {Error::unauthorized("Invalid or missing API key"), Error::Kind::Unauthorized, 401,
       "UNAUTHORIZED", "Unauthorized: Invalid or missing API key",
       "Unauthorized(\"Invalid or missing API key\")", false},
      {Error::routing("t"), Error::Kind::Routing, 500, "ROUTING_ERROR", "Routing error: t",
       "Routing(\"t\")", false},
      {Error::tool_execution("t"), Error::Kind::ToolExecution, 500, "TOOL_EXECUTION_ERROR",
       "Tool execution error: t", "ToolExecution(\"t\")", false},
      {Error::forbidden("t"), Error::Kind::Forbidden, 403, "FORBIDDEN", "Forbidden: t",
       "Forbidden(\"t\")", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // EXPECT_EQ evaluates its arguments once and does not stop the test on failure, so index
    // advances exactly one step per row even after a mismatch.
    EXPECT_EQ(static_cast<int>(c.error.kind()), index++) << "declaration order";
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.status(), c.status);
    // Both sides are C strings, so STREQ is needed to compare characters instead of pointers.
    EXPECT_STREQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause().has_value(), c.has_cause);

    const auto resp = to_response(c.error);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.content_type, "application/json");
    // The display text is pasted in unescaped, which works only while no row's display contains a
    // quote, backslash or control character. Text that needs escaping belongs in
    // ResponseEscapesMessageText.
    EXPECT_EQ(resp.body, std::string("{\"error\":{\"code\":\"") + c.code + "\",\"message\":\"" +
                             c.display + "\"}}");
  }
}

TEST(Error, UnauthorizedResponseByteForByte) {
  const auto resp = to_response(Error::unauthorized("Invalid or missing API key"));
  EXPECT_EQ(resp.status, 401u);
  EXPECT_EQ(resp.content_type, "application/json");
  EXPECT_EQ(resp.body,
            R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
}

TEST(Error, ResponseEscapesMessageText) {
  struct Case {
    std::string text;
    std::string expected_message_json;
  };
  const Case cases[] = {
      {"say \"hi\"\nnext", R"("Upstream error: say \"hi\"\nnext")"},
      {"back\\slash\ttab\r", R"("Upstream error: back\\slash\ttab\r")"},
      {std::string("nul\0bell\x07", 9), R"("Upstream error: nul\u0000bell\u0007")"},
      {"caf\xC3\xA9 \xE2\x86\x92 ok", "\"Upstream error: caf\xC3\xA9 \xE2\x86\x92 ok\""},
      {"bad \xFF byte", "\"Upstream error: bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    const auto resp = to_response(Error::upstream(c.text));
    EXPECT_EQ(resp.status, 502u);
    EXPECT_EQ(resp.body,
              "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":" + c.expected_message_json + "}}");
  }
}

TEST(Error, CauseOfWrappedErrors) {
  auto cfg = Error::config(ConfigError::file_read_errno(EACCES));
  // The cause is the inner error's own text, without the "Configuration error: " prefix that
  // display adds.
  EXPECT_EQ(cfg.cause(), "Failed to read configuration file: Permission denied (os error 13)");
  // ASSERT leaves the test here on null, so the dereference below is never reached with a null
  // pointer.
  ASSERT_NE(cfg.config_error(), nullptr);
  EXPECT_EQ(cfg.config_error()->kind(), ConfigError::Kind::FileRead);

  auto http = Error::http(sample_http_error());
  // The cause is the HttpError's top-level message, not the first entry of its causes list.
  EXPECT_EQ(http.cause(), "error sending request");
  ASSERT_NE(http.http_error(), nullptr);
  EXPECT_TRUE(http.http_error()->connect);

  EXPECT_FALSE(Error::upstream("x").cause().has_value());
  EXPECT_EQ(Error::upstream("x").text(), "x");
}

TEST(Error, IoFromErrorCode) {
  // Enters through the std::error_code overload, whereas the table passes a bare errno value. Both
  // must end up with the same OS code and text format.
  auto e = Error::io(std::make_error_code(std::errc::connection_refused));
  ASSERT_NE(e.os_error(), nullptr);
  EXPECT_EQ(e.os_error()->code, ECONNREFUSED);
  EXPECT_EQ(e.display(), "IO error: Connection refused (os error 111)");
  EXPECT_EQ(e.debug(), "Io(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })");
  EXPECT_EQ(e.cause(), "Connection refused (os error 111)");
}

TEST(Error, HttpDebugFallsBackToQuotedMessage) {
  // With debug left unset, the message is used instead, wrapped in quotes and with its inner
  // quotes escaped, giving Http("timed \"out\"").
  http::HttpError h;
  h.message = "timed \"out\"";
  EXPECT_EQ(Error::http(h).debug(), "Http(\"timed \\\"out\\\"\")");
}

TEST(ErrorChain, JoinsCausesWithArrows) {
  // With no causes, the result is the message alone, with no trailing arrow.
  http::HttpError none;
  none.message = "error sending request";
  EXPECT_EQ(error_chain(none), "error sending request");

  const auto two = error_chain(sample_http_error());
  // The bytes E2 86 92 are the UTF-8 arrow U+2192. It stands between entries, so a message with
  // two causes gives three texts and two arrows.
  EXPECT_EQ(two,
            "error sending request \xE2\x86\x92 client error (Connect) \xE2\x86\x92 Connection "
            "refused (os error 111)");

  // Repeated texts are kept, not merged.
  http::HttpError repeated;
  repeated.message = "a";
  repeated.causes = {"a", "a"};
  EXPECT_EQ(error_chain(repeated), "a \xE2\x86\x92 a \xE2\x86\x92 a");
}

}  // namespace
}  // namespace kestorin
