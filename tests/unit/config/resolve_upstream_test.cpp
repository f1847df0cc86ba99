// Config::resolve_upstream over one configuration and a table of requests.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "apis/messages/messages_api.h"
#include "apis/table.h"
#include "config/config.h"

namespace kestorin {
namespace {

// The configuration is shaped so that a wrong lookup rule picks a visibly different upstream. Two
// entries are named beta with different models, gamma lists no models at all, two profiles share
// the key k-beta, and some chains name upstreams that do not exist.
Config sample() {
  auto r = Config::from_yaml(R"(
server:
  upstream_url: https://fallback.example/v1
upstreams:
  - name: alpha
    url: https://alpha.example/v1
    models: [a-model, shared-a]
  - name: beta
    url: https://beta.example/v1
    api_key: beta-key
    user_agent: beta-agent/1
    models: [b-model]
  - name: gamma
    url: https://gamma.example/v1
    api_key: gamma-key
    api: messages
  - name: beta
    url: https://second-beta.example/v1
    models: [late-model]
api_key_profiles:
  - {name: ghosts, key: k-ghost, chain: [nowhere, missing]}
  - {name: gamma-first, key: k-gamma, chain: [nowhere, gamma, beta]}
  - {name: beta-first, key: k-beta, chain: [beta, alpha]}
  - {name: duplicate-key, key: k-beta, chain: [alpha]}
  - {name: empty, key: k-empty, chain: []}
)", api_names());
  // The error is streamed only when the check fails, so r.error() is not evaluated on a parsed
  // configuration.
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  // A fatal assertion cannot be used in a function that returns a value, so a failed parse yields
  // a default Config and the table then reports mismatches.
  return r ? *r : Config{};
}

struct Case {
  const char* name;
  const char* model;
  // nullopt means the request carries no key, which is a different input from a key that matches
  // no profile.
  std::optional<std::string> key;
  UpstreamSelection expected;
};

TEST(ResolveUpstream, FollowsProfilesThenModelsThenFallback) {
  const UpstreamSelection alpha{"https://alpha.example/v1", std::nullopt, std::nullopt};
  const UpstreamSelection beta{"https://beta.example/v1", "beta-key", "beta-agent/1"};
  // The selection carries the API its upstream speaks.
  const UpstreamSelection gamma{"https://gamma.example/v1", "gamma-key", std::nullopt, row_of(messages_api)};
  const UpstreamSelection fallback{"https://fallback.example/v1", std::nullopt, std::nullopt};

  const Case cases[] = {
      {"no key, model of the first upstream", "a-model", std::nullopt, alpha},
      {"no key, model of the second upstream only", "b-model", std::nullopt, beta},
      {"no key, unlisted model", "unknown", std::nullopt, fallback},
      {"no key, model of the second upstream named beta", "late-model", std::nullopt,
       {"https://second-beta.example/v1", std::nullopt, std::nullopt}},
      {"model names are case-sensitive", "A-MODEL", std::nullopt, fallback},
      {"unknown key behaves like no key", "b-model", "k-unknown", beta},
      {"keys are compared exactly", "a-model", "K-BETA", alpha},
      {"chain of unconfigured names gives the fallback", "a-model", "k-ghost", fallback},
      {"empty chain gives the fallback", "b-model", "k-empty", fallback},
      {"chain upstream serving the model", "b-model", "k-gamma", beta},
      {"no chain upstream serves the model: first of the chain", "a-model", "k-gamma", gamma},
      {"unlisted model with a profile: first of the chain", "unknown", "k-gamma", gamma},
      {"chain name resolves to the first upstream of that name", "late-model", "k-beta", beta},
      {"later chain upstream serving the model", "a-model", "k-beta", alpha},
      {"first profile's first upstream when nothing serves", "zzz", "k-beta", beta},
  };
  // Worked example: a-model with k-gamma walks the chain nowhere, gamma, beta. The first name is
  // skipped as unconfigured and neither other entry lists a-model, so gamma wins as the first
  // configured one. Alpha serves the model but is outside the chain.
  const Config config = sample();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(config.resolve_upstream(tc.model, tc.key), tc.expected);
    // The entry behind the selection: none exactly when the base URL of server is used.
    const UpstreamConfig* entry = config.find_upstream(tc.model, tc.key);
    // Comparing with the fallback value is enough to tell the two outcomes apart, because no
    // configured upstream uses that URL.
    if (tc.expected == fallback) {
      EXPECT_EQ(entry, nullptr);
    } else {
      // Fatal, since the next check dereferences entry; a null here ends the whole test and skips
      // the remaining cases.
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ((UpstreamSelection{entry->url, entry->api_key, entry->user_agent, entry->wire_api}), tc.expected);
    }
  }
}

TEST(ResolveUpstream, WithoutUpstreamsEverythingFallsBack) {
  const Config config;
  const UpstreamSelection fallback{default_upstream_url(), std::nullopt, std::nullopt};
  EXPECT_EQ(config.resolve_upstream("gpt-4o", std::nullopt), fallback);
  // With no profiles a key matches nothing, and an empty model name is accepted like one that is
  // not listed.
  EXPECT_EQ(config.resolve_upstream("", std::string("any")), fallback);
  EXPECT_EQ(config.find_upstream("gpt-4o", std::nullopt), nullptr);
}

}  // namespace
}  // namespace kestorin
