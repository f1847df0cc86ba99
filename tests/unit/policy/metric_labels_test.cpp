// Label values come only from the configuration or a fixed set, whatever a client names.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "policy/metric_labels.h"

namespace kestorin {
namespace {

// One local model, one upstream that lists models, one that lists none, and two profiles. No name
// here equals a fixed label, which the shared_series test relies on.
Config sample() {
  Config c;
  c.llm.model = "local-m";
  c.upstreams = {{"openai", "https://a.example/v1", std::nullopt, std::nullopt, {"gpt-4o", "gpt-4o-mini"}},
                 {"other-up", "https://b.example/v1", std::nullopt, std::nullopt, {}}};
  c.api_key_profiles = {{"editor", "k1", {}}, {"ci", "k2", {}}};
  return c;
}

TEST(MetricLabels, ModelsProfilesAndUpstreams) {
  // The Config is a temporary that is gone after this line, so the labels must not refer back to
  // it.
  const MetricLabels labels(sample());
  struct Case {
    const char* name;
    // The views are read in the loop below, after the temporary optionals passed to profile() are
    // destroyed. A label therefore cannot point into its argument.
    std::string_view got;
    std::string_view expected;
  } cases[] = {
      {"the local model", labels.model("local-m"), "local-m"},
      {"an upstream's model", labels.model("gpt-4o-mini"), "gpt-4o-mini"},
      {"an unlisted model", labels.model("gpt-5"), "other"},
      {"model names are exact", labels.model("GPT-4o"), "other"},
      {"the empty model name", labels.model(""), "other"},
      {"a profile", labels.profile(std::optional<std::string>("ci")), "ci"},
      {"no profile", labels.profile(std::optional<std::string>()), ""},
      {"an unknown profile name", labels.profile(std::string_view("intruder")), "other"},
      {"a configured upstream", labels.upstream("openai"), "openai"},
      {"server.upstream_url", labels.upstream(""), "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(MetricLabels, ManyMadeUpModelNamesShareOneLabel) {
  const MetricLabels labels(sample());
  // The set keeps views after each name is destroyed, so this also needs labels whose storage
  // outlasts the argument. Odd numbers end in a quote, newline and backslash, even ones in a byte
  // that is not valid UTF-8.
  std::set<std::string_view> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "made-up-" + std::to_string(i) + (i % 2 ? "\"\n\\" : "\xff");
    seen.insert(labels.model(name));
  }
  EXPECT_EQ(seen, (std::set<std::string_view>{"other"}));
}

TEST(MetricLabels, WithoutConfigurationEverythingIsOther) {
  const MetricLabels labels;
  EXPECT_EQ(labels.model("qwen2-vl-7b-instruct-q4_k_m"), "other");
  EXPECT_EQ(labels.profile(std::optional<std::string>("p")), "other");
}

TEST(MetricLabels, ConfiguredNamesThatTakeAFixedLabelAreNamed) {
  EXPECT_TRUE(MetricLabels(sample()).shared_series().empty());
  Config c = sample();
  c.llm.model = "other";
  c.upstreams.push_back({"local", "https://c.example/v1", std::nullopt, std::nullopt, {}});
  c.upstreams.push_back({"default", "https://d.example/v1", std::nullopt, std::nullopt, {}});
  c.api_key_profiles.push_back({"other", "k3", {}});
  // The result lists the model first, then the profile, then the upstreams in configuration order.
  // An upstream collides on "local" or "default", while "other-up" only begins like a fixed label
  // and is not reported.
  EXPECT_EQ(MetricLabels(c).shared_series(),
            (std::vector<std::string>{R"(model "other")", R"(profile "other")", R"(upstream "local")", R"(upstream "default")"}));
}

}  // namespace
}  // namespace kestorin
