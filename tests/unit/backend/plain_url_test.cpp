/*
 * Table-driven checks of three URL helpers. parse_plain_url either splits a URL into authority,
 * port and target or returns an empty optional, which leaves that URL to curl. redirect_url turns
 * a Location value into an absolute URL using the request's own URL, and url_origin reduces a URL
 * to a form that can be compared as text.
 */
#include <gtest/gtest.h>

#include "backend/plain_url.h"

namespace kestorin::http {
namespace {

TEST(PlainUrl, AcceptsOnlyTargetsSentAsWritten) {
  struct Case {
    const char* url;
    bool plain;
    const char* authority;
    unsigned short port;
    // Never empty for an accepted URL: a missing path becomes "/", so "?q" gives "/?q". Doubled
    // slashes and percent escapes stay as written.
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, "127.0.0.1:8080", 8080, "/v1/chat/completions"},
      {"http://127.0.0.1/v1//chat?x=1&y=%20", true, "127.0.0.1", 80, "/v1//chat?x=1&y=%20"},
      {"http://127.0.0.1:80", true, "127.0.0.1", 80, "/"},
      {"http://127.0.0.1?q", true, "127.0.0.1", 80, "/?q"},
      {"http://localhost:11434/api", true, "localhost:11434", 11434, "/api"},
      {"http://[::1]:9000/x", true, "[::1]:9000", 9000, "/x"},
      {"http://[::1]/x", true, "[::1]", 80, "/x"},
      // Left to curl: TLS, names, user info, odd ports and addresses, paths curl rewrites.
      {"https://127.0.0.1/x", false, "", 0, ""},
      {"HTTP://127.0.0.1/x", false, "", 0, ""},
      {"http://api.example.test/x", false, "", 0, ""},
      {"http://LOCALHOST/x", false, "", 0, ""},
      {"http://user:pw@127.0.0.1/x", false, "", 0, ""},
      {"http://127.0.0.1:/x", false, "", 0, ""},
      {"http://127.0.0.1:0/x", false, "", 0, ""},
      {"http://127.0.0.1:08080/x", false, "", 0, ""},
      {"http://127.0.0.1:65536/x", false, "", 0, ""},
      {"http://010.0.0.1/x", false, "", 0, ""},
      {"http://127.0.0.256/x", false, "", 0, ""},
      {"http://127.1/x", false, "", 0, ""},
      {"http://[::1/x", false, "", 0, ""},
      {"http://[fe80::1%25eth0]/x", false, "", 0, ""},
      {"http://127.0.0.1/a/../b", false, "", 0, ""},
      {"http://127.0.0.1/a/.", false, "", 0, ""},
      {"http://127.0.0.1/a b", false, "", 0, ""},
      {"http://127.0.0.1/a#frag", false, "", 0, ""},
      {"http://127.0.0.1/a\\b", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_plain_url(c.url);
    // ASSERT ends the test on a mismatch, so a wrongly accepted URL is never compared with the
    // placeholder fields of its row.
    ASSERT_EQ(got.has_value(), c.plain) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->authority, c.authority) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

TEST(PlainUrl, RedirectLocationsResolveAgainstTheRequest) {
  // The base has both a path and a query, so the rows show what survives: "?y=2" keeps the path
  // and replaces the query, while "next" also replaces the last segment, "completions".
  const std::string base = "http://127.0.0.1:8080/v1/chat/completions?x=1";
  // Fragments are dropped and outer spaces trimmed, but dot segments are not resolved. An empty
  // location gives an empty result, not the base.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.test/v2", "https://api.test/v2"},
      {"HTTP://127.0.0.1:9/a#frag", "HTTP://127.0.0.1:9/a"},
      {"//other.test/p", "http://other.test/p"},
      {"/final", "http://127.0.0.1:8080/final"},
      {"?y=2", "http://127.0.0.1:8080/v1/chat/completions?y=2"},
      {"next", "http://127.0.0.1:8080/v1/chat/next"},
      {"../up", "http://127.0.0.1:8080/v1/chat/../up"},
      {"  /trimmed ", "http://127.0.0.1:8080/trimmed"},
      {"", ""},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(redirect_url(base, location), want) << location;
  // With no path in the base, a slash must be inserted, or the host would run into the relative
  // name.
  EXPECT_EQ(redirect_url("http://127.0.0.1", "a"), "http://127.0.0.1/a");
}

TEST(PlainUrl, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/a?b"), "http://127.0.0.1:8080");
  // Comparing two results checks that case and default port don't matter without fixing the
  // normalised spelling.
  EXPECT_EQ(url_origin("HTTP://LocalHost:80/x"), url_origin("http://localhost/y"));
  EXPECT_EQ(url_origin("https://api.test:443/"), url_origin("https://API.test"));
  EXPECT_NE(url_origin("http://127.0.0.1:8080/"), url_origin("http://127.0.0.1:8081/"));
  EXPECT_NE(url_origin("http://api.test/"), url_origin("https://api.test/"));
  EXPECT_EQ(url_origin("not a url"), "");
}

}  // namespace
}  // namespace kestorin::http
