// The registry in shards, summed, reads as the same records made into one registry: /stats and
// /metrics byte for byte, whichever shard each record went to.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/limits.h"
#include "service/introspection.h"
#include "service/metrics.h"

namespace kestorin {
namespace {

using namespace std::chrono_literals;

Config labelled_config() {
  Config c;
  c.llm.model = "local-m";
  c.upstreams = {{"openai", "https://a.example/v1", std::nullopt, std::nullopt, {"gpt-4o"}},
                 {"keyed", "https://k.example/v1", std::string("sk"), std::nullopt, {"b-model"}}};
  c.api_key_profiles = {{"editor", "k", {}}};
  return c;
}

const std::optional<std::string> kEditor = std::string("editor");

// One record as a request makes it, into the shard of the thread that makes it.
struct Step {
  std::size_t shard;
  std::function<void(Stats&)> apply;
};

// Applies `steps` once to a registry recorded whole and once to `shard_count` shards of
// another, and returns both as /stats and /metrics show them.
std::array<std::string, 2> whole_and_summed(const std::vector<Step>& steps, std::size_t shard_count) {
  const Config config = labelled_config();
  Stats whole(MetricLabels(config), 1700000000);
  Stats first(MetricLabels(config), 1700000000);
  std::vector<Stats> shards;
  shards.push_back(std::move(first));
  while (shards.size() < shard_count) shards.push_back(shards.front().shard());
  for (const Step& step : steps) {
    step.apply(whole);
    step.apply(shards.at(step.shard));
  }
  std::vector<const Stats*> parts;
  for (const Stats& s : shards) parts.push_back(&s);
  const Stats summed = Stats::sum(parts);
  auto render = [&](const Stats& s) { return build_stats_document(config, 3, s) + build_metrics_exposition(3, s); };
  return {render(whole), render(summed)};
}

TEST(StatsShards, SummedShardsReadAsOneRegistry) {
  // Durations in whole seconds: their sums are exact in either order.
  const std::vector<Step> steps = {
      {0, [](Stats& s) { s.request_started(); }},
      {0, [](Stats& s) { s.record_stream("gpt-4o", kEditor); }},
      {1, [](Stats& s) { s.request_started(); }},
      {1, [](Stats& s) { s.record_llm_stream("local-m", std::nullopt); }},
      {0, [](Stats& s) { s.record_answer({ChatRoute::Remote, true, "gpt-4o", "editor"}, 1s); }},
      {1, [](Stats& s) { s.record_answer({ChatRoute::Local, true, "local-m", ""}, 2s); }},
      {2, [](Stats& s) { s.record_remote("gpt-4o", kEditor, 10, 4); }},
      {2, [](Stats& s) { s.record_bypass("b-model", std::nullopt, 3, 1); }},
      {1, [](Stats& s) { s.record_llm("local-m", std::nullopt, 5, 5); }},
      {0, [](Stats& s) { s.record_stream_usage("gpt-4o", kEditor, ChatRoute::Remote, 512, 39); }},
      {1, [](Stats& s) { s.record_stream_usage("local-m", std::nullopt, ChatRoute::Local, 7, 2); }},
      {2, [](Stats& s) { s.record_stream_mid_error(); }},
      {2, [](Stats& s) { s.record_failure("keyed", FailureKind::Status5xx); }},
      {0, [](Stats& s) { s.record_failure("keyed", FailureKind::MidStream); }},
      {1, [](Stats& s) { s.record_fallback(FallbackReason::LocalOverflow, true); }},
      {2, [](Stats& s) { s.record_fallback(FallbackReason::LocalOverflow, true); }},
      {0, [](Stats& s) { s.request_finished(ChatRoute::Remote, true, 3s); }},
      // A request that began on one thread and ended on another leaves nothing in flight.
      {2, [](Stats& s) { s.request_finished(ChatRoute::Local, true, 4s); }},
      {2, [](Stats& s) { s.request_started(); }},
  };
  for (std::size_t shard_count : {3u, 4u}) {
    SCOPED_TRACE(shard_count);
    const auto [whole, summed] = whole_and_summed(steps, shard_count);
    EXPECT_EQ(summed, whole);
    EXPECT_NE(whole.find("\"in_flight\":1"), std::string::npos);
  }
}

// The latest value of a header or a figure is the one recorded last, whichever shard holds
// it, and a shard's older value of one header does not hide another shard's newer one.
TEST(StatsShards, LatestValuesAcrossShards) {
  const http::HeaderList first = {{"x-ratelimit-remaining-requests", "99"}, {"x-ratelimit-limit-tokens", "1000"}};
  const http::HeaderList second = {{"x-ratelimit-remaining-requests", "98"}};
  const http::HeaderList third = {{"x-ratelimit-limit-tokens", "2000"}, {"x-ratelimit-reset-requests", "1s"}};
  struct Case {
    const char* name;
    std::array<std::size_t, 3> shards;  // where each of the three answers is recorded
  };
  const Case cases[] = {
      {"all in one", {0, 0, 0}},
      {"each its own", {0, 1, 2}},
      {"back to the first", {0, 1, 0}},
      {"later first", {2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    const http::HeaderList* answers[] = {&first, &second, &third};
    for (std::size_t i = 0; i < 3; ++i) {
      const http::HeaderList& headers = *answers[i];
      const double now = 1000.0 + static_cast<double>(i);
      steps.push_back({c.shards[i], [&headers](Stats& s) { s.record_rate_limits("gpt-4o", headers); }});
      steps.push_back({c.shards[i], [&headers, now](Stats& s) { s.record_rate_limit_figures("openai", headers, now); }});
    }
    const auto [whole, summed] = whole_and_summed(steps, 3);
    EXPECT_EQ(summed, whole);
    EXPECT_NE(whole.find(R"("x-ratelimit-limit-tokens":"2000","x-ratelimit-remaining-requests":"98")"),
              std::string::npos);
    EXPECT_NE(whole.find(R"("updated_at":1002)"), std::string::npos);
  }
}

// The row limits of per_model hold for the registry, not for each shard.
TEST(StatsShards, ModelRowsBoundedAcrossShards) {
  std::vector<Step> steps;
  steps.push_back({1, [](Stats& s) { s.record_remote("known", std::nullopt, 1, 1); }});
  for (std::size_t i = 0; i < limits::stats_model_rows + 50; ++i) {
    steps.push_back({i % 3, [i](Stats& s) { s.record_remote("made-up-" + std::to_string(i), std::nullopt, 1, 1); }});
  }
  // A name listed through one shard keeps counting through the others.
  steps.push_back({0, [](Stats& s) { s.record_remote("known", std::nullopt, 1, 1); }});
  steps.push_back({2, [](Stats& s) { s.record_remote("made-up-0", std::nullopt, 1, 1); }});
  const auto [whole, summed] = whole_and_summed(steps, 3);
  EXPECT_EQ(summed, whole);
  EXPECT_NE(whole.find(R"("known":{"input_tokens":2)"), std::string::npos);
}

// Writers on several threads, each its own shard; every snapshot is one moment of the whole:
// a request's records are either all in it or none.
TEST(StatsShards, SnapshotsNeverSplitARecord) {
  SharedStats shared(MetricLabels(labelled_config()), 0, 3);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        shared.write([](Stats& s) {
          s.request_started();
          s.record_stream("gpt-4o", kEditor);
        });
        shared.write([](Stats& s) {
          s.record_stream_usage("gpt-4o", kEditor, ChatRoute::Remote, 2, 1);
          s.request_finished(ChatRoute::Remote, true, 1s);
        });
        shared.read([](const Stats& s) {
          EXPECT_EQ(s.per_model.count("gpt-4o") ? s.per_model.at("gpt-4o").stream_requests : 0,
                    s.remote_stream_requests);
          EXPECT_EQ(s.remote_stream_input_tokens, 2 * s.request_duration.total().count());
          EXPECT_EQ(s.in_flight(), s.remote_stream_requests - s.request_duration.total().count());
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  shared.read([](const Stats& s) {
    EXPECT_EQ(s.remote_stream_requests, std::uint64_t{kThreads * kPerThread});
    EXPECT_EQ(s.per_profile.at("editor").output_tokens, std::uint64_t{kThreads * kPerThread});
    EXPECT_EQ(s.in_flight(), 0u);
  });
}

}  // namespace
}  // namespace kestorin
