/*
 * Checks the bookkeeping behind the request statistics: global counters, rows per model and per
 * profile, series per route, and the rate-limit headers kept for a model. Most tests build a
 * Stats, call its record operations and compare the sums, with token amounts chosen so that a
 * value added in the wrong place shows up. Others cover the header filter that decides what is
 * retained, and SharedStats, whose write and read callbacks let several threads use one registry.
 * Row limits and configured labels keep client-chosen names from growing the maps.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/limits.h"
#include "policy/rate_limit_headers.h"
#include "policy/stats.h"

namespace kestorin {
namespace {

// An absent profile, as opposed to an empty name: operations given this add no profile row.
const std::optional<std::string> kNoProfile;

// Every global counter, in declaration order, for whole-registry comparisons.
std::vector<std::uint64_t> counters(const Stats& s) {
  // The expected rows below are compared by position, so a new counter needs a place here, in each
  // of those rows and in the size 16. Index 2 is remote_requests, 8 bypass_requests and 10
  // llm_requests.
  return {s.local_requests,         s.local_input_tokens_estimated,
          s.remote_requests,        s.remote_input_tokens,
          s.remote_output_tokens,   s.remote_stream_requests,
          s.remote_stream_input_tokens, s.remote_stream_output_tokens,
          s.bypass_requests,        s.stream_mid_errors,
          s.llm_requests,           s.llm_input_tokens,
          s.llm_output_tokens,      s.llm_stream_requests,
          s.llm_stream_input_tokens, s.llm_stream_output_tokens};
}

TEST(Stats, FreshRegistryIsEmpty) {
  Stats s;
  EXPECT_EQ(counters(s), std::vector<std::uint64_t>(16, 0));
  EXPECT_TRUE(s.per_model.empty());
  EXPECT_TRUE(s.per_profile.empty());
}

// Each operation's effect on the global counters, from a fresh registry.
TEST(Stats, RecordOperationsChangeTheirGlobalCounters) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kNoProfile is
    // reachable as a namespace-scope constant.
    void (*apply)(Stats&);
    std::vector<std::uint64_t> expected;
  };
  // A bypass adds its tokens to the remote sums (indexes 3 and 4) but its request to index 8.
  // Starting a stream counts a request and no tokens; those arrive through record_stream_usage,
  // whose route picks indexes 6 and 7 for Remote or 14 and 15 for Local.
  const Case cases[] = {
      {"llm", [](Stats& s) { s.record_llm("m", kNoProfile, 10, 3); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 10, 3, 0, 0, 0}},
      {"remote", [](Stats& s) { s.record_remote("m", kNoProfile, 10, 3); },
       {0, 0, 1, 10, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"bypass", [](Stats& s) { s.record_bypass("m", kNoProfile, 10, 3); },
       {0, 0, 0, 10, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"stream", [](Stats& s) { s.record_stream("m", kNoProfile); },
       {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"llm_stream", [](Stats& s) { s.record_llm_stream("m", kNoProfile); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"remote usage", [](Stats& s) { s.record_stream_usage("m", kNoProfile, ChatRoute::Remote, 7, 2); },
       {0, 0, 0, 0, 0, 0, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"local usage", [](Stats& s) { s.record_stream_usage("m", kNoProfile, ChatRoute::Local, 7, 2); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 2}},
      {"mid error", [](Stats& s) { s.record_stream_mid_error(); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry per case keeps one operation's counts out of the next comparison.
    Stats s;
    c.apply(s);
    EXPECT_EQ(counters(s), c.expected);
    EXPECT_TRUE(s.per_profile.empty()) << "no profile given";
  }
}

TEST(Stats, PerModelAndPerProfileEntries) {
  Stats s;
  const std::optional<std::string> team = "team";
  s.record_remote("m", kNoProfile, 5, 1);
  ASSERT_EQ(s.per_model.count("m"), 1u);
  EXPECT_EQ(s.per_model.at("m").requests, 1u);
  EXPECT_TRUE(s.per_profile.empty());

  s.record_bypass("m", team, 4, 2);
  s.record_llm("m", team, 3, 3);  // same name from a local path shares the entry
  s.record_stream("m", team);
  s.record_llm_stream("m", team);
  const auto& m = s.per_model.at("m");
  // Three calls that are not streams went to this row: remote, bypass and llm. Input is 5 + 4 + 3
  // = 12 and output 1 + 2 + 3 = 6; the two stream calls add no tokens.
  EXPECT_EQ(m.requests, 3u);
  EXPECT_EQ(m.stream_requests, 2u);
  EXPECT_EQ(m.input_tokens, 12u);
  EXPECT_EQ(m.output_tokens, 6u);
  EXPECT_EQ(s.per_model.size(), 1u);

  const auto& p = s.per_profile.at("team");
  // The first remote call named no profile, so this row lacks it: two requests, 4 + 3 = 7 input
  // and 2 + 3 = 5 output tokens.
  EXPECT_EQ(p.requests, 2u);
  EXPECT_EQ(p.stream_requests, 2u);
  EXPECT_EQ(p.input_tokens, 7u);
  EXPECT_EQ(p.output_tokens, 5u);

  // Keys are exact: no case folding or trimming.
  s.record_remote("M", std::optional<std::string>("Team "), 0, 0);
  // Records with zero tokens still create their rows, so "M" and "Team " now stand beside "m" and
  // "team".
  EXPECT_EQ(s.per_model.size(), 2u);
  EXPECT_EQ(s.per_profile.size(), 2u);
}

// Made-up model names cannot grow the registry without end: past the row or byte limit a new
// name is counted in the totals only, and the names already listed keep counting.
TEST(Stats, PerModelRowsAreBounded) {
  Stats s;
  s.record_remote("known", kNoProfile, 1, 1);
  // "known" takes one row, so the last 101 of these names find no room. The names together must
  // stay below the byte limit, or the row limit would not be the one reached.
  for (std::size_t i = 0; i < limits::stats_model_rows + 100; ++i) {
    s.record_remote("made-up-" + std::to_string(i), kNoProfile, 1, 1);
  }
  EXPECT_EQ(s.per_model.size(), limits::stats_model_rows);
  s.record_remote("known", kNoProfile, 2, 2);
  EXPECT_EQ(s.per_model.at("known").requests, 2u);
  EXPECT_EQ(s.per_model.at("known").input_tokens, 3u);
  // One call for "known", stats_model_rows + 100 made-up ones and one more for "known": refused
  // names are part of the total.
  EXPECT_EQ(s.remote_requests, limits::stats_model_rows + 102);

  Stats bytes;
  // One such name fits in the byte limit, two do not. The short name recorded afterwards still
  // gets a row, so a refusal does not close the registry to names that fit.
  const std::string huge(limits::stats_model_name_bytes / 2 + 1, 'x');
  bytes.record_remote(huge, kNoProfile, 1, 1);
  bytes.record_remote(huge + "y", kNoProfile, 1, 1);  // would pass the byte limit
  bytes.record_stream("short", kNoProfile);
  EXPECT_EQ(bytes.per_model.size(), 2u);
  EXPECT_FALSE(bytes.per_model.contains(huge + "y"));
  EXPECT_EQ(bytes.remote_requests, 2u);
}

TEST(Stats, StreamThenTapUsage) {
  Stats s;
  const std::optional<std::string> team = "team";
  s.record_stream("m", team);
  // Usage comes in after the stream was counted, so it adds tokens to the same rows without
  // another request, and on the global side touches just the stream token sums.
  s.record_stream_usage("m", team, ChatRoute::Remote, 11, 4);
  const auto& m = s.per_model.at("m");
  EXPECT_EQ(m.stream_requests, 1u);
  EXPECT_EQ(m.requests, 0u);
  EXPECT_EQ(m.input_tokens, 11u);
  EXPECT_EQ(m.output_tokens, 4u);
  const auto& p = s.per_profile.at("team");
  EXPECT_EQ(p.stream_requests, 1u);
  EXPECT_EQ(p.requests, 0u);
  EXPECT_EQ(p.input_tokens, 11u);
  EXPECT_EQ(p.output_tokens, 4u);
  EXPECT_EQ(s.remote_stream_input_tokens, 11u);
  EXPECT_EQ(s.remote_stream_output_tokens, 4u);
  EXPECT_EQ(s.remote_input_tokens, 0u);
}

TEST(Stats, BumpProfileKinds) {
  Stats s;
  // Without a profile the call has no effect, even with tokens given.
  s.bump_profile(kNoProfile, ProfileBump::Request, 1, 1);
  EXPECT_TRUE(s.per_profile.empty());
  const std::optional<std::string> p = "p";
  // The kind picks which request counter goes up by one; tokens of both kinds share the same sums,
  // 2 + 4 = 6 and 3 + 5 = 8.
  s.bump_profile(p, ProfileBump::Request, 2, 3);
  s.bump_profile(p, ProfileBump::Stream, 4, 5);
  const auto& e = s.per_profile.at("p");
  EXPECT_EQ(e.requests, 1u);
  EXPECT_EQ(e.stream_requests, 1u);
  EXPECT_EQ(e.input_tokens, 6u);
  EXPECT_EQ(e.output_tokens, 8u);
}

// Work on the local route is counted in the llm counters, so the two local ones stay at zero
// whichever of these operations runs.
TEST(Stats, LocalCountersNeverChange) {
  Stats s;
  const std::optional<std::string> p = "p";
  s.record_llm("m", p, 1, 1);
  s.record_llm_stream("m", p);
  s.record_stream_usage("m", p, ChatRoute::Local, 1, 1);
  s.record_remote("m", p, 1, 1);
  EXPECT_EQ(s.local_requests, 0u);
  EXPECT_EQ(s.local_input_tokens_estimated, 0u);
}

// Matching ignores case and looks at the start of the name only. The first prefix includes its
// closing hyphen, so "x-ratelimit" alone fails, while "x-request-limit" is complete without one.
TEST(RateLimitHeaders, NameRule) {
  struct Case {
    const char* name;
    bool qualifies;
  };
  const Case cases[] = {
      {"x-ratelimit-remaining-requests", true},
      {"x-ratelimit-", true},  // exactly 12 bytes
      {"X-RateLimit-Limit-Tokens", true},
      {"x-ratelimit", false},
      {"x-ratelimitremaining", false},
      {"x-request-limit", true},  // exactly 15 bytes
      {"x-request-limit-minute", true},
      {"x-request-limi", false},
      {"retry-after", false},
      {"", false},
      {"ratelimit-x-ratelimit-a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_rate_limit_header(c.name), c.qualifies) << c.name;
  }
}

// Tab is the one control character accepted here; line feed, NUL, DEL and bytes above 0x7F make
// the whole value fail. An empty value passes.
TEST(RateLimitHeaders, VisibleAsciiValues) {
  EXPECT_TRUE(is_visible_ascii(""));
  EXPECT_TRUE(is_visible_ascii("100 per\tminute ~"));
  EXPECT_FALSE(is_visible_ascii("caf\xC3\xA9"));
  EXPECT_FALSE(is_visible_ascii("a\x7F"));
  EXPECT_FALSE(is_visible_ascii("a\nb"));
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a", which passes.
  EXPECT_FALSE(is_visible_ascii(std::string("a\0b", 3)));
}

// The value ending in \xFF is dropped despite its good name. Kept headers retain their spelling,
// and the repeated name appears twice because nothing is merged. The input's content-type is not
// copied; the one in the result was there before.
TEST(RateLimitHeaders, FilterKeepsOrderRepeatsAndNames) {
  const http::HeaderList in = {
      {"content-type", "application/json"},
      {"x-ratelimit-remaining-requests", "99"},
      {"X-Request-Limit-Minute", "5"},
      {"x-ratelimit-reset", "1s\xFF"},
      {"x-ratelimit", "1"},
      {"x-ratelimit-remaining-requests", "98"},
  };
  // Appended after what the list already holds.
  const http::HeaderList expected = {
      {"content-type", "application/json"},
      {"x-ratelimit-remaining-requests", "99"},
      {"X-Request-Limit-Minute", "5"},
      {"x-ratelimit-remaining-requests", "98"},
  };
  http::HeaderList out{{"content-type", "application/json"}};
  append_rate_limit_headers(in, out);
  EXPECT_EQ(out, expected);
}

TEST(Stats, RecordRateLimitsKeepsLatestRetainedValues) {
  Stats s;
  // Even an empty header list creates the model's row, without counting a request.
  s.record_rate_limits("fresh", {});
  ASSERT_EQ(s.per_model.count("fresh"), 1u);
  EXPECT_EQ(s.per_model.at("fresh").requests, 0u);
  EXPECT_TRUE(s.per_model.at("fresh").rate_limits.empty());

  s.record_rate_limits("m", {{"x-ratelimit-remaining-requests", "99"},
                             {"x-request-limit-minute", "60"},
                             {"retry-after", "3"},
                             {"x-ratelimit", "1"}});
  // Merges into the values from the first call: 98 replaces 99, the limit is new, the value with a
  // byte above ASCII is ignored, and the minute limit stays because this response does not mention
  // it.
  s.record_rate_limits("m", {{"x-ratelimit-remaining-requests", "98"},
                             {"x-ratelimit-reset", "bad\x80value"},
                             {"x-ratelimit-limit", "100\t"}});
  const std::map<std::string, std::string, std::less<>> expected = {
      {"x-ratelimit-remaining-requests", "98"},
      {"x-request-limit-minute", "60"},
      {"x-ratelimit-limit", "100\t"},
  };
  std::map<std::string, std::string, std::less<>> values;
  // Only name and value are copied out, so the comparison does not depend on what else an entry
  // holds.
  for (const auto& [name, latest] : s.per_model.at("m").rate_limits) values.emplace(name, latest.value);
  EXPECT_EQ(values, expected);

  // Repeats within one response: the later value wins.
  s.record_rate_limits("m", {{"x-ratelimit-limit", "1"}, {"x-ratelimit-limit", "2"}});
  EXPECT_EQ(s.per_model.at("m").rate_limits.at("x-ratelimit-limit").value, "2");
}

TEST(SharedStats, ConcurrentWritersAddUp) {
  auto shared = std::make_shared<SharedStats>();
  RequestCounter requests;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference and has to live until the joins below.
    threads.emplace_back([&, t] {
      const std::optional<std::string> profile = std::string(t % 2 ? "p1" : "p0");
      for (int i = 0; i < kPerThread; ++i) {
        requests.increment();
        // All three records go into one write, so no reader may see some of them without the
        // others.
        shared->write([&](Stats& s) {
          s.record_remote("m", profile, 2, 1);
          s.record_stream("m", profile);
          // Even rounds count as Local and odd ones as Remote, so each route receives half of the
          // n stream tokens, and only the sum of both is checked.
          s.record_stream_usage("m", profile, i % 2 == 0 ? ChatRoute::Local : ChatRoute::Remote, 1, 1);
        });
        // Readers see a consistent snapshot: per-model requests match the global count.
        shared->read([](const Stats& s) {
          auto it = s.per_model.find("m");
          if (it != s.per_model.end()) {
            EXPECT_EQ(it->second.requests, s.remote_requests);
          }
        });
      }
    });
  }
  // The totals are final only once all writers have ended.
  for (auto& th : threads) th.join();

  constexpr std::uint64_t n = kThreads * kPerThread;
  EXPECT_EQ(requests.get(), n);
  shared->read([&](const Stats& s) {
    EXPECT_EQ(s.remote_requests, n);
    EXPECT_EQ(s.remote_input_tokens, 2 * n);
    EXPECT_EQ(s.remote_stream_requests, n);
    EXPECT_EQ(s.llm_stream_input_tokens + s.remote_stream_input_tokens, n);
    const auto& m = s.per_model.at("m");
    EXPECT_EQ(m.requests, n);
    EXPECT_EQ(m.stream_requests, n);
    // Each round adds 2 + 1 input and 1 + 1 output tokens to the model, which gives 24000 and
    // 16000 for the 8000 rounds.
    EXPECT_EQ(m.input_tokens, 3 * n);
    EXPECT_EQ(m.output_tokens, 2 * n);
    EXPECT_EQ(s.per_profile.at("p0").requests + s.per_profile.at("p1").requests, n);
  });
}

// Supplies the names that MetricLabels accepts as they are: a local model, one upstream model and
// one profile. Tests that use other model names expect them under "other".
Config labelled_config() {
  Config c;
  c.llm.model = "local-m";
  c.upstreams = {{"openai", "https://a.example/v1", std::nullopt, std::nullopt, {"gpt-4o"}}};
  c.api_key_profiles = {{"editor", "k", {}}};
  return c;
}

// A series that does not exist reads as all zeros, so callers also check the size of per_route to
// notice a missing or extra one.
RouteCounts route_counts(const Stats& s, ChatRoute route, bool streamed, std::string_view model,
                         std::string_view profile) {
  auto it = s.per_route.find(RouteSeries{route, streamed, model, profile});
  return it == s.per_route.end() ? RouteCounts{} : it->second;
}

// Each record's tokens count for its route too, under labels; answers count requests.
TEST(Stats, TokensAndAnswersByRoute) {
  Stats s(MetricLabels(labelled_config()), 0);
  const std::optional<std::string> editor = "editor";
  s.record_llm("local-m", kNoProfile, 3, 4);
  // The last argument files the tokens under Fallback instead of the Remote used when it is left
  // out; the global remote sums grow in both cases.
  s.record_remote("gpt-4o", editor, 5, 6, ChatRoute::Fallback);
  s.record_remote("gpt-4o", editor, 1, 2);
  s.record_bypass("gpt-4o", kNoProfile, 7, 8);
  s.record_stream_usage("gpt-4o", kNoProfile, ChatRoute::Remote, 2, 2);
  s.record_stream_usage("local-m", kNoProfile, ChatRoute::Local, 9, 9);
  // An answer adds one request to its series and no tokens. The duration goes into the latency
  // histogram, and nullopt leaves the histogram alone.
  s.record_answer({ChatRoute::Remote, true, "gpt-4o", ""}, std::chrono::milliseconds(1));
  s.record_answer({ChatRoute::Fallback, false, "gpt-4o", "editor"}, std::nullopt);

  // Requests are 0 wherever only tokens were recorded, since in per_route a request is counted by
  // record_answer alone. Streamed and plain traffic of one route are separate series.
  struct Case {
    ChatRoute route;
    bool streamed;
    const char* model;
    const char* profile;
    std::uint64_t requests, input, output;
  } cases[] = {
      {ChatRoute::Local, false, "local-m", "", 0, 3, 4},    {ChatRoute::Fallback, false, "gpt-4o", "editor", 1, 5, 6},
      {ChatRoute::Remote, false, "gpt-4o", "editor", 0, 1, 2}, {ChatRoute::Bypass, false, "gpt-4o", "", 0, 7, 8},
      {ChatRoute::Remote, true, "gpt-4o", "", 1, 2, 2},     {ChatRoute::Local, true, "local-m", "", 0, 9, 9},
  };
  // The exact size shows that no call opened a series beyond those listed.
  EXPECT_EQ(s.per_route.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(route_name(c.route)) + (c.streamed ? " streamed" : ""));
    const RouteCounts got = route_counts(s, c.route, c.streamed, c.model, c.profile);
    EXPECT_EQ(got.requests, c.requests);
    EXPECT_EQ(got.input_tokens, c.input);
    EXPECT_EQ(got.output_tokens, c.output);
  }
  // Only the answer with a measured exchange is in the histogram.
  EXPECT_EQ(s.added_latency.at(ChatRoute::Remote, true).count(), 1u);
  EXPECT_EQ(s.added_latency.total().count(), 1u);
  // The registry's own sums are the same as before.
  EXPECT_EQ(s.remote_input_tokens, 5u + 1u + 7u);
  EXPECT_EQ(s.remote_stream_input_tokens, 2u);
  EXPECT_EQ(s.llm_stream_input_tokens, 9u);
}

TEST(Stats, MadeUpModelNamesAddNoSeries) {
  Stats s(MetricLabels(labelled_config()), 0);
  // None of these names is in the configuration, so all 5000 fall into one series, and both its
  // requests and its tokens reach 5000.
  for (int i = 0; i < 5000; ++i) {
    const std::string model = "client-" + std::to_string(i);
    s.record_remote(model, kNoProfile, 1, 1);
    s.record_answer({ChatRoute::Remote, false, model, ""}, std::chrono::microseconds(i));
  }
  ASSERT_EQ(s.per_route.size(), 1u);
  const RouteCounts other = route_counts(s, ChatRoute::Remote, false, "other", "");
  EXPECT_EQ(other.requests, 5000u);
  EXPECT_EQ(other.input_tokens, 5000u);
}

TEST(Stats, RequestsInFlightFailuresFallbacksAndFigures) {
  Stats s(MetricLabels(labelled_config()), 1234.5);
  EXPECT_EQ(s.started_at, 1234.5);
  s.request_started();
  s.request_started();
  EXPECT_EQ(s.in_flight(), 2u);
  s.request_finished(ChatRoute::Local, false, std::chrono::milliseconds(3));
  EXPECT_EQ(s.in_flight(), 1u);
  EXPECT_EQ(s.request_duration.at(ChatRoute::Local, false).count(), 1u);
  s.request_finished(ChatRoute::Local, false, std::chrono::milliseconds(3));
  // A third finish for two started requests: the gauge stops at zero, where an unsigned count
  // would otherwise wrap around.
  s.request_finished(ChatRoute::Local, false, std::chrono::milliseconds(3));
  EXPECT_EQ(s.in_flight(), 0u) << "never below zero";

  s.record_failure("local", FailureKind::Connect);
  s.record_failure("local", FailureKind::Connect);
  s.record_failure("openai", FailureKind::MidStream);
  // Failures are kept per upstream name, then in an array indexed by the kind, so two Connect
  // failures share one cell.
  EXPECT_EQ(s.upstream_failures.at("local")[static_cast<std::size_t>(FailureKind::Connect)], 2u);
  EXPECT_EQ(s.upstream_failures.at("openai")[static_cast<std::size_t>(FailureKind::MidStream)], 1u);
  EXPECT_EQ(s.upstream_failures.size(), 2u);

  // The reason and the flag both select index 1 here, so one cell goes up and the other three must
  // stay zero.
  s.record_fallback(FallbackReason::LocalOverflow, true);
  EXPECT_EQ(s.fallbacks[1][1], 1u);
  EXPECT_EQ(s.fallbacks[0][0] + s.fallbacks[0][1] + s.fallbacks[1][0], 0u);

  s.record_rate_limit_figures("openai", {{"content-type", "application/json"}}, 10);
  EXPECT_TRUE(s.rate_limit_figures.empty()) << "no figure, no entry";
  // The header text is parsed into a number, and the last argument becomes the time of the update.
  s.record_rate_limit_figures("openai", {{"x-ratelimit-remaining-tokens", "77"}}, 10);
  EXPECT_EQ(s.rate_limit_figures.at("openai").tokens.remaining, 77.0);
  EXPECT_EQ(s.rate_limit_figures.at("openai").updated_at, 10.0);
}

}  // namespace
}  // namespace kestorin
