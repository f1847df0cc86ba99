/*
 * Checks two separate translations: an HTTP status code into its status-line text, and a failed
 * curl transfer into the client's error value. The failure tests fill in a CurlFailure by hand and
 * classify it, so they need no network. The curl code, whether the connection was made and whether
 * the response head had arrived together settle the message and flags, while the detail text and
 * errno feed the chain of causes.
 */
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "backend/curl_error.h"
#include "wire/status_line.h"

namespace kestorin::http {
namespace {

TEST(StatusLine, CanonicalReasonPhrases) {
  struct Case {
    unsigned status;
    const char* text;
  };
  // 299 and 599 have no standard phrase and must still render, with a placeholder after the
  // number.
  const Case cases[] = {{200, "200 OK"},
                        {201, "201 Created"},
                        {307, "307 Temporary Redirect"},
                        {400, "400 Bad Request"},
                        {413, "413 Payload Too Large"},
                        {418, "418 I'm a teapot"},
                        {429, "429 Too Many Requests"},
                        {502, "502 Bad Gateway"},
                        {511, "511 Network Authentication Required"},
                        {299, "299 <unknown status code>"},
                        {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_line(c.status), c.text);
}

TEST(CurlError, ClassifiesByCodeAndPhase) {
  const std::string url = "http://127.0.0.1:9/v1/chat/completions";
  const std::string sending = "error sending request for url (" + url + ")";
  struct Case {
    const char* name;
    CURLcode code;
    long os_errno;
    // The phase changes what one code means: CURLE_OPERATION_TIMEDOUT is a connect error while
    // this is false, a plain timeout once it is true, and a body timeout when after_head is true
    // as well.
    bool connected;
    bool after_head;
    std::string message;
    // Flags can combine: a connect timeout sets connect and timeout, a bad encoding sets body and
    // decode.
    bool connect, timeout, body, decode;
    // Outermost first: a phase label where the case has one, then the detail, then the OS error if
    // it is reported.
    std::vector<std::string> causes;
  };
  // A TLS handshake failure has connected true yet still counts as a connect error. A nonzero
  // errno does not always become a cause: the connect timeout carries 115 but its chain ends at
  // the detail.
  const Case cases[] = {
      {"refused", CURLE_COULDNT_CONNECT, 111, false, false, sending, true, false, false, false,
       {"client error (Connect)", "detail", "Connection refused (os error 111)"}},
      {"resolve", CURLE_COULDNT_RESOLVE_HOST, 0, false, false, sending, true, false, false, false,
       {"client error (Connect)", "detail"}},
      {"tls handshake", CURLE_SSL_CONNECT_ERROR, 104, true, false, sending, true, false, false, false,
       {"client error (Connect)", "detail", "Connection reset by peer (os error 104)"}},
      {"connect timeout", CURLE_OPERATION_TIMEDOUT, 115, false, false, sending, true, true, false, false,
       {"client error (Connect)", "detail"}},
      {"answer timeout", CURLE_OPERATION_TIMEDOUT, 0, true, false, sending, false, true, false, false, {"detail"}},
      {"body timeout", CURLE_OPERATION_TIMEDOUT, 0, true, true, "error reading a body from connection", false, true,
       true, false, {"detail"}},
      {"body cut", CURLE_PARTIAL_FILE, 0, true, true, "error reading a body from connection", false, false, true,
       false, {"detail"}},
      {"body reset", CURLE_RECV_ERROR, 104, true, true, "error reading a body from connection", false, false, true,
       false, {"detail", "Connection reset by peer (os error 104)"}},
      {"bad encoding", CURLE_BAD_CONTENT_ENCODING, 0, true, true, "error decoding response body", false, false, true,
       true, {"detail"}},
      {"empty reply", CURLE_GOT_NOTHING, 0, true, false, sending, false, false, false, false,
       {"client error (SendRequest)", "detail"}},
      {"malformed url", CURLE_URL_MALFORMAT, 0, false, false, "builder error for url (" + url + ")", false, false,
       false, false, {"detail"}},
      {"redirect loop", CURLE_TOO_MANY_REDIRECTS, 0, true, false, "error following redirect for url (" + url + ")",
       false, false, false, false, {"detail"}},
  };
  for (const auto& c : cases) {
    CurlFailure f;
    f.code = c.code;
    f.url = url;
    f.detail = "detail";
    f.os_errno = c.os_errno;
    f.connected = c.connected;
    f.after_head = c.after_head;
    HttpError e = classify_curl_failure(f);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.causes, c.causes) << c.name;
    EXPECT_EQ(e.connect, c.connect) << c.name;
    EXPECT_EQ(e.timeout, c.timeout) << c.name;
    EXPECT_EQ(e.body, c.body) << c.name;
    EXPECT_EQ(e.decode, c.decode) << c.name;
    // Just the code is looked for here; the next test pins the whole string.
    EXPECT_NE(e.debug.find("curl_code: " + std::to_string(static_cast<int>(c.code))), std::string::npos) << c.name;
  }
}

TEST(CurlError, DebugRenderingQuotesAndFallsBackToCurlText) {
  // detail stays unset, so curl's own text for the code must take its place in both the debug
  // string and the causes.
  CurlFailure f;
  f.code = CURLE_COULDNT_CONNECT;
  // The quotes in the URL must come out backslash-escaped, or they would end the quoted url field
  // early.
  f.url = "http://h/\"q\"";
  f.os_errno = 111;
  HttpError e = classify_curl_failure(f);
  EXPECT_EQ(e.debug,
            "HttpError { kind: Connect, curl_code: 7, url: \"http://h/\\\"q\\\"\", detail: \"Couldn't connect to "
            "server\", os_errno: 111 }");
  // Phase label, curl's text and the OS error for 111; the count is asserted before indexing.
  ASSERT_EQ(e.causes.size(), 3u);
  EXPECT_EQ(e.causes[1], "Couldn't connect to server");
}

}  // namespace
}  // namespace kestorin::http
