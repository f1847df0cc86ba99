/*
 * Checks which Origin values count as loopback, when a chat request is refused for its origin, and
 * when startup should warn. A refusal needs a foreign Origin, a remote upstream with a configured
 * key and a caller without a profile. The refusal check takes the caller's identity as input, so
 * the table test derives it first from the same headers.
 */
#include <string>

#include <gtest/gtest.h>

#include "service/origin_guard.h"

namespace kestorin {
namespace {

TEST(OriginGuard, LoopbackOrigins) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  // The host is matched whole: localhost, names ending in .localhost, 127.x.x.x and the IPv6
  // loopback, also as a mapped IPv4 address. The scheme must be http or https, the port must fit
  // in 16 bits, and a trailing slash is tolerated, but a path, query, fragment or user part is
  // not.
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://LOCALHOST:8443", true},
      {"http://app.localhost:5173", true},
      {"http://127.0.0.1", true},
      {"http://127.1.2.3:8080", true},
      {"http://[::1]:5173", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://localhost:3000/", true},
      {"null", false},
      {"", false},
      {"localhost:3000", false},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://evillocalhost", false},
      {"http://.localhost", false},
      {"http://localhost.", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"http://evil.example@localhost", false},
      {"http://localhost/page", false},
      {"http://localhost?x=1", false},
      {"http://localhost#x", false},
      {"http://localhost:99999", false},
      {"ws://localhost", false},
      {"file://localhost", false},
      {"chrome-extension://abcdef", false},
      {"http://localhost\r\nX: y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;
  }
}

// One upstream holds a key and the other does not, so the model name alone selects whether a
// configured key would be spent.
Config keyed_config(bool with_profiles) {
  Config c;
  c.upstreams = {{"keyed", "http://127.0.0.1:1/v1", std::string("sk-conf"), std::nullopt, {"keyed-model"}},
                 {"plain", "http://127.0.0.1:2/v1", std::nullopt, std::nullopt, {"plain-model"}}};
  if (with_profiles) c.api_key_profiles = {{"team", "team-key", {"keyed"}}};
  return c;
}

ChatCompletionRequest request_for(std::string model) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  return r;
}

TEST(OriginGuard, RefusesOnlyForeignPagesSpendingAConfiguredKey) {
  const Config plain = keyed_config(false);
  const Config profiled = keyed_config(true);
  const std::string local = plain.llm.model;
  const http::HeaderList foreign = {{"Origin", "https://evil.example"}};
  // Written in lower case because header names are matched without regard to case.
  const http::HeaderList loopback = {{"origin", "http://localhost:3000"}};
  // The second Origin field is the foreign one, so stopping at the first would let the request
  // through.
  const http::HeaderList both = {{"Origin", "http://localhost:3000"}, {"Origin", "https://evil.example"}};
  struct Case {
    const char* label;
    const Config& config;
    http::HeaderList headers;
    std::string model;
    bool stream, bypass, refused;
  };
  const Case cases[] = {
      {"foreign, keyed upstream", plain, foreign, "keyed-model", false, false, true},
      {"foreign, keyed upstream, streaming", plain, foreign, "keyed-model", true, false, true},
      {"any foreign Origin field counts", plain, both, "keyed-model", false, false, true},
      {"loopback page", plain, loopback, "keyed-model", false, false, false},
      {"no Origin", plain, {}, "keyed-model", false, false, false},
      {"upstream without a key", plain, foreign, "plain-model", false, false, false},
      {"fallback upstream has no key", plain, foreign, "unknown-model", false, false, false},
      {"explicit local", plain, foreign, local, false, false, false},
      {"explicit local, streaming bypass stays local", plain, foreign, local, true, true, false},
      {"local model with bypass goes remote", plain, foreign, local, false, true, false},
  };
  for (const auto& c : cases) {
    const auto identity = derive_client_identity(c.headers, c.config);
    const auto refused =
        origin_to_refuse(c.config, c.headers, identity, request_for(c.model), c.stream, c.bypass);
    EXPECT_EQ(refused.has_value(), c.refused) << c.label;
  }
  // A profile key is the caller's own credential for the configured key.
  http::HeaderList with_key = foreign;
  // The Origin is still foreign, but team-key matches the team profile, which lifts the refusal.
  with_key.emplace_back("Authorization", "Bearer team-key");
  const auto identity = derive_client_identity(with_key, profiled);
  EXPECT_FALSE(origin_to_refuse(profiled, with_key, identity, request_for("keyed-model"), false, false));
  // Without a profile the same request yields the refused Origin itself, not merely a flag.
  EXPECT_EQ(*origin_to_refuse(plain, foreign, {}, request_for("keyed-model"), false, false), "https://evil.example");
}

TEST(OriginGuard, StartupWarningCondition) {
  EXPECT_TRUE(configured_keys_without_profiles(keyed_config(false)));
  EXPECT_FALSE(configured_keys_without_profiles(keyed_config(true)));
  Config no_keys = keyed_config(false);
  // This key is the sole one configured, so removing it clears the condition even without
  // profiles.
  no_keys.upstreams[0].api_key.reset();
  EXPECT_FALSE(configured_keys_without_profiles(no_keys));
  EXPECT_FALSE(configured_keys_without_profiles(Config{}));
}

}  // namespace
}  // namespace kestorin
