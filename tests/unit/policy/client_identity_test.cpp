/*
 * Checks how request headers become a client identity (the authorization text, the token in it and
 * the matching key profile) and how that identity decides access. Table-driven cases feed header
 * lists to derive_client_identity together with a Config that holds a few key profiles. The result
 * is compared field by field, and also with what the separate token and profile lookups give. A
 * last table covers the header that asks for a bypass.
 */
#include <string>

#include <gtest/gtest.h>

#include "policy/client_identity.h"

namespace kestorin {
namespace {

// The key " k2" keeps its leading blank on purpose: "Bearer  k2" loses only the seven characters
// of "Bearer ", which leaves " k2" and finds the profile "spaced". A lookup that trimmed the token
// would miss it.
Config config_with_profiles() {
  Config c;
  c.api_key_profiles = {
      {"first", "k1", {}},
      {"dup", "k1", {}},  // never reached: the first match wins
      {"empty", "", {}},
      {"spaced", " k2", {}},
  };
  return c;
}

TEST(ClientIdentity, DerivationTable) {
  struct Case {
    const char* label;
    http::HeaderList headers;
    std::optional<std::string> auth, token, profile;
  };
  const std::optional<std::string> none;
  // The rows fail at different stages. A control or non-ASCII byte makes the whole header count as
  // absent, so even client_auth is unset. A wrong prefix, as in "BEARER k1" or "Bearerk1", keeps
  // client_auth but yields no token. An unknown key such as "nope" yields a token but no profile.
  const Case cases[] = {
      {"no header", {}, none, none, none},
      {"Bearer prefix", {{"authorization", "Bearer k1"}}, "Bearer k1", "k1", "first"},
      {"bearer prefix", {{"authorization", "bearer k1"}}, "bearer k1", "k1", "first"},
      {"name case ignored", {{"Authorization", "Bearer k1"}}, "Bearer k1", "k1", "first"},
      {"all-caps prefix", {{"authorization", "BEARER k1"}}, "BEARER k1", none, none},
      {"no space", {{"authorization", "Bearerk1"}}, "Bearerk1", none, none},
      {"prefix alone", {{"authorization", "Bearer "}}, "Bearer ", "", "empty"},
      {"word alone", {{"authorization", "Bearer"}}, "Bearer", none, none},
      {"two spaces", {{"authorization", "Bearer  k2"}}, "Bearer  k2", " k2", "spaced"},
      {"unknown key", {{"authorization", "Bearer nope"}}, "Bearer nope", "nope", none},
      {"raw key", {{"authorization", "k1"}}, "k1", none, none},
      {"tab allowed", {{"authorization", "Bearer k\t1"}}, "Bearer k\t1", "k\t1", none},
      {"non-visible byte", {{"authorization", "Bearer k1\x01"}}, none, none, none},
      {"non-ASCII byte", {{"authorization", "Bearer k\xC3\xA9"}}, none, none, none},
      {"first header wins",
       {{"authorization", "Bearer k1"}, {"authorization", "Bearer nope"}},
       "Bearer k1", "k1", "first"},
  };
  const Config config = config_with_profiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto id = derive_client_identity(c.headers, config);
    EXPECT_EQ(id.client_auth, c.auth);
    EXPECT_EQ(id.client_token, c.token);
    EXPECT_EQ(id.profile_name, c.profile);
    // The paths that receive client_auth only must reach the same result.
    EXPECT_EQ(client_token_from(id.client_auth), id.client_token);
    EXPECT_EQ(profile_for_token(config, client_token_from(id.client_auth)), id.profile_name);
  }
}

TEST(ClientIdentity, Authorization) {
  // No key profiles are set here, and then every request passes, even one whose header is "junk".
  // Once profiles exist, as in closed below, the token has to match one of them.
  Config open;
  EXPECT_TRUE(is_authorized(open, derive_client_identity({}, open)));
  EXPECT_TRUE(is_authorized(open, derive_client_identity({{"authorization", "junk"}}, open)));

  const Config closed = config_with_profiles();
  EXPECT_FALSE(is_authorized(closed, derive_client_identity({}, closed)));
  EXPECT_FALSE(is_authorized(closed, derive_client_identity({{"authorization", "Bearer x"}}, closed)));
  EXPECT_TRUE(is_authorized(closed, derive_client_identity({{"authorization", "bearer k1"}}, closed)));
}

// A front door whose key may come in a header of its own (the Messages API's x-api-key).
TEST(ClientIdentity, AKeyInTheDoorsOwnHeader) {
  const Config config = config_with_profiles();
  struct Case {
    const char* name;
    http::HeaderList headers;
    ClientIdentity expected;
  };
  // A key from x-api-key is reported in the same form as a bearer header: "k1" becomes client_auth
  // "Bearer k1" and token "k1". If its value holds a byte that is not visible, as in "k\x01", the
  // authorization header is used instead.
  const Case cases[] = {
      {"x-api-key", {{"x-api-key", "k1"}}, {"Bearer k1", "k1", "first", "x-api-key"}},
      {"x-api-key wins over authorization", {{"authorization", "Bearer k2"}, {"x-api-key", "k1"}},
       {"Bearer k1", "k1", "first", "x-api-key"}},
      {"authorization alone, as on the chat route", {{"authorization", "Bearer  k2"}}, {"Bearer  k2", " k2", "spaced", ""}},
      {"a key that is not visible ASCII is not a key", {{"x-api-key", "k\x01"}, {"authorization", "bearer k1"}},
       {"bearer k1", "k1", "first", ""}},
      {"an unknown key has no profile", {{"x-api-key", "nope"}}, {"Bearer nope", "nope", std::nullopt, "x-api-key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientIdentity id = derive_client_identity(c.headers, config, "x-api-key");
    EXPECT_EQ(id.client_auth, c.expected.client_auth);
    EXPECT_EQ(id.client_token, c.expected.client_token);
    EXPECT_EQ(id.profile_name, c.expected.profile_name);
    EXPECT_EQ(id.key_header, c.expected.key_header);
  }
}

TEST(ClientIdentity, BypassHeader) {
  struct Case {
    http::HeaderList headers;
    bool bypass;
  };
  // Header name and value both ignore case, but the value must otherwise be exactly "true":
  // surrounding blanks are not trimmed, and "1" or "yes" do not count. The name must match in
  // full, so a longer name with the same beginning is ignored.
  const Case cases[] = {
      {{}, false},
      {{{"x-kestorin-bypass", "true"}}, true},
      {{{"X-Kestorin-Bypass", "TRUE"}}, true},
      {{{"x-kestorin-bypass", "tRuE"}}, true},
      {{{"x-kestorin-bypass", " true"}}, false},
      {{{"x-kestorin-bypass", "true "}}, false},
      {{{"x-kestorin-bypass", "1"}}, false},
      {{{"x-kestorin-bypass", "yes"}}, false},
      {{{"x-kestorin-bypass", ""}}, false},
      {{{"x-kestorin-bypass", "tru\xC3\xA9"}}, false},
      {{{"x-kestorin-bypassed", "true"}}, false},
  };
  for (const auto& c : cases) {
    // The first row has no headers, so the failure text must test for that before it reads
    // headers[0].
    EXPECT_EQ(bypass_requested(c.headers), c.bypass)
        << (c.headers.empty() ? "<none>" : c.headers[0].second);
  }
}

}  // namespace
}  // namespace kestorin
