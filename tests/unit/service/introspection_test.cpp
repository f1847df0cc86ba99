/*
 * Pins the JSON documents for health, the model list and statistics as exact strings, so field
 * names, key order, number format and escaping are all part of the contract. The statistics tests
 * fill a Stats registry through its record calls and pass the processed-request count separately,
 * as the builder takes both. A recursive walk over the parsed text then checks key order for names
 * that would sort differently by locale.
 */
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "service/introspection.h"

namespace kestorin {
namespace {

// Walks a parsed document and checks every object's keys are in ascending byte order.
void expect_sorted_keys(const boost::json::value& v) {
  if (v.is_object()) {
    std::string previous;
    bool first = true;
    // Boost.JSON objects iterate in insertion order, so the walk sees the keys as the text had
    // them. std::string compares chars as unsigned bytes, which puts names starting with a
    // non-ASCII UTF-8 character after ASCII ones.
    for (const auto& kv : v.as_object()) {
      std::string key(kv.key());
      if (!first) {
        EXPECT_LT(previous, key);
      }
      previous = key;
      first = false;
      expect_sorted_keys(kv.value());
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) expect_sorted_keys(e);
  }
}

// The version is written out, so a version change in the document must be repeated here.
TEST(Introspection, HealthDocument) {
  EXPECT_EQ(health_document(), R"({"service":"kestorin","status":"healthy","version":"0.1.0"})");
}

// Without upstreams the list still holds the local model. The created field is a fixed number, not
// the current time, which keeps the text comparable.
TEST(Introspection, ModelsListDefault) {
  Config config;
  EXPECT_EQ(build_models_list(config),
            R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"kestorin-local"}],"object":"list"})");
}

// The local model comes first and owns its name, so openai's local-m is dropped; gpt-a stays with
// openai, the first upstream to list it. Names are compared with their case, so Gpt-A is kept, and
// an upstream with no models adds nothing. One local plus six listed names minus two repeats gives
// five entries.
TEST(Introspection, ModelsListDeduplicatesInConfigurationOrder) {
  Config config;
  config.llm.model = "local-m";
  config.upstreams = {
      {"openai", "https://a.example/v1", std::nullopt, std::nullopt, {"gpt-b", "local-m", "gpt-a"}},
      {"empty", "https://b.example/v1", std::nullopt, std::nullopt, {}},
      {"other", "https://c.example/v1", std::nullopt, std::nullopt, {"gpt-a", "Gpt-A", "z\"q"}},
  };
  EXPECT_EQ(build_models_list(config),
            R"({"data":[)"
            R"({"created":1700000000,"id":"local-m","object":"model","owned_by":"kestorin-local"},)"
            R"({"created":1700000000,"id":"gpt-b","object":"model","owned_by":"openai"},)"
            R"({"created":1700000000,"id":"gpt-a","object":"model","owned_by":"openai"},)"
            R"({"created":1700000000,"id":"Gpt-A","object":"model","owned_by":"other"},)"
            R"({"created":1700000000,"id":"z\"q","object":"model","owned_by":"other"})"
            R"(],"object":"list"})");
}

// The dashboard's block of a fresh registry: the bounds, and nothing counted.
constexpr const char* kFreshProxy =
    R"("proxy":{"added_latency_seconds":{"bounds":[5e-05,0.0001,0.00025,0.0005,0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5,10],)"
    R"("count":0,"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sum":0},)"
    R"("failures":{},"fallbacks":{"local-failed":0,"local-overflow":0},"in_flight":0,"rate_limits":{},)"
    R"("request_duration_seconds":{"bounds":[0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5,10,30,60,120,300],)"
    R"("count":0,"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sum":0},)"
    R"("routes":{"bypass":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},)"
    R"("fallback":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},)"
    R"("local":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},)"
    R"("remote":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0}}},)";

// The zero request count comes from the argument, not from the registry. Routes, fallback reasons
// and histogram buckets appear with zeros from the start, whereas models, profiles and failures
// are empty objects until something is recorded.
TEST(Introspection, FreshStatsWithDefaultConfig) {
  Config config;
  Stats stats;
  // Adjacent literals join at compile time; the std::string around kFreshProxy is needed because
  // two char pointers cannot be added.
  EXPECT_EQ(
      build_stats_document(config, 0, stats),
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{},"per_profile":{},)" +
          std::string(kFreshProxy) +
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1","upstreams":[]})");
}

// Recording is split: the usage calls fill token counts, while record_answer fills the request
// counts of the routes. Hence the local route shows 5 input tokens (1 + 4) but no requests.
TEST(Introspection, StatsAfterTraffic) {
  Config config;
  config.image_pipeline.enabled = false;
  config.upstreams = {
      {"keyed", "https://k.example/v1", std::string("sk-secret-value"), std::nullopt, {"b-model"}},
      {"agent", "https://a.example/v1", std::string(""), std::string("kestorin/1"), {}},
      {"open", "https://o.example/v1", std::nullopt, std::nullopt, {}},
  };
  Stats s;
  const std::optional<std::string> team = "team";
  // A streamed request is counted first and its tokens arrive separately. They join the unstreamed
  // ones in the remote totals: 30 + 5 = 35 input, 12 + 2 = 14 output, 49 together.
  s.record_stream("b-model", team);
  s.record_stream_usage("b-model", team, ChatRoute::Remote, 30, 12);
  s.record_remote("a-model", std::nullopt, 5, 2);
  s.record_rate_limits("a-model", {{"x-ratelimit-remaining-tokens", "900"},
                                   {"x-ratelimit-limit-requests", "100"}});
  // This call and the streamed one below meet in one model entry: 1 + 4 input and 1 + 6 output
  // make 12, while the alpha profile gets just its own 4 and 6.
  s.record_llm("local", std::nullopt, 1, 1);
  s.record_llm_stream("local", std::optional<std::string>("alpha"));
  s.record_stream_usage("local", std::optional<std::string>("alpha"), ChatRoute::Local, 4, 6);
  s.record_stream_mid_error();
  // What the trace of each request adds, with durations and times given.
  s.request_started();
  // 80 µs lies above 0.00005 and within 0.0001, so it lands in the second bucket; the 3 ms below
  // falls within 0.005, the seventh. Their sum prints as 0.0030800000000000003 because doubles are
  // added and written in full.
  s.record_answer({ChatRoute::Remote, true, "b-model", "team"}, std::chrono::microseconds(80));
  s.record_answer({ChatRoute::Fallback, false, "a-model", ""}, std::chrono::milliseconds(3));
  // Closes the one started request, bringing in_flight back to 0; 40 ms falls in the sixth bucket,
  // up to 0.05.
  s.request_finished(ChatRoute::Remote, true, std::chrono::milliseconds(40));
  s.record_failure("local", FailureKind::Connect);
  s.record_failure("keyed", FailureKind::Status5xx);
  s.record_failure("keyed", FailureKind::Status5xx);
  s.record_fallback(FallbackReason::LocalFailed, false);
  // The reset is a duration, turned into a point in time: 1m30s is 90 s, and 1000.5 + 90 = 1090.5.
  // Figures the headers did not carry are null.
  s.record_rate_limit_figures(
      "keyed", {{"x-ratelimit-remaining-requests", "99"}, {"x-ratelimit-reset-requests", "1m30s"}}, 1000.5);

  const std::string doc = build_stats_document(config, 7, s);
  EXPECT_EQ(
      doc,
      R"({"image_pipeline_enabled":false,)"
      R"("llm":{"input_tokens":1,"output_tokens":1,"requests":1,"stream_input_tokens":4,"stream_output_tokens":6,"stream_requests":1,"total_tokens":12},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{)"
      R"("a-model":{"input_tokens":5,"output_tokens":2,"rate_limits":{"x-ratelimit-limit-requests":"100","x-ratelimit-remaining-tokens":"900"},"requests":1,"stream_requests":0,"total_tokens":7},)"
      R"("b-model":{"input_tokens":30,"output_tokens":12,"rate_limits":{},"requests":0,"stream_requests":1,"total_tokens":42},)"
      R"("local":{"input_tokens":5,"output_tokens":7,"rate_limits":{},"requests":1,"stream_requests":1,"total_tokens":12}},)"
      R"("per_profile":{)"
      R"("alpha":{"input_tokens":4,"output_tokens":6,"requests":0,"stream_requests":1,"total_tokens":10},)"
      R"("team":{"input_tokens":30,"output_tokens":12,"requests":0,"stream_requests":1,"total_tokens":42}},)"
      R"("proxy":{"added_latency_seconds":{"bounds":[5e-05,0.0001,0.00025,0.0005,0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5,10],)"
      R"("count":2,"counts":[0,1,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0],"sum":0.0030800000000000003},)"
      R"("failures":{"keyed":{"4xx":0,"5xx":2,"connect":0,"mid-body":0,"mid-stream":0,"other":0,"status":0,"timeout":0},)"
      R"("local":{"4xx":0,"5xx":0,"connect":1,"mid-body":0,"mid-stream":0,"other":0,"status":0,"timeout":0}},)"
      R"("fallbacks":{"local-failed":1,"local-overflow":0},"in_flight":0,)"
      R"("rate_limits":{"keyed":{"requests":{"limit":null,"remaining":99,"reset_at":1090.5},)"
      R"("tokens":{"limit":null,"remaining":null,"reset_at":null},"updated_at":1000.5}},)"
      R"("request_duration_seconds":{"bounds":[0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5,10,30,60,120,300],)"
      R"("count":1,"counts":[0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0],"sum":0.04},)"
      R"("routes":{"bypass":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},)"
      R"("fallback":{"input_tokens":0,"output_tokens":0,"requests":1,"stream_requests":0},)"
      R"("local":{"input_tokens":5,"output_tokens":7,"requests":0,"stream_requests":0},)"
      R"("remote":{"input_tokens":35,"output_tokens":14,"requests":0,"stream_requests":1}}},)"
      R"("remote":{"bypass_requests":0,"input_tokens":5,"output_tokens":2,"requests":1,"stream_input_tokens":30,"stream_mid_errors":1,"stream_output_tokens":12,"stream_requests":1,"total_input_tokens":35,"total_output_tokens":14,"total_tokens":49},)"
      R"("requests_processed":7,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1","upstreams":[)"
      R"({"has_api_key":true,"models":["b-model"],"name":"keyed","url":"https://k.example/v1","user_agent":null},)"
      R"({"has_api_key":true,"models":[],"name":"agent","url":"https://a.example/v1","user_agent":"kestorin/1"},)"
      R"({"has_api_key":false,"models":[],"name":"open","url":"https://o.example/v1","user_agent":null}]})");
  // Upstreams report a has_api_key flag; the key text itself must not reach the document in any
  // field.
  EXPECT_EQ(doc.find("sk-secret-value"), std::string::npos);
}

TEST(Introspection, KeysSortedByByteAtEveryLevel) {
  Config config;
  config.upstreams = {{"u", "https://u.example", std::nullopt, std::nullopt, {"m"}}};
  Stats s;
  // Names whose byte order differs from case-insensitive or locale order.
  for (const char* model : {"b-model", "a-model", "B-model", "_x", "\xC3\xA9t\xC3\xA9", "a"}) {
    // Byte order here is B-model, _x, a, a-model, b-model, then the accented name, whose first
    // byte is 0xC3.
    s.record_remote(model, std::optional<std::string>(std::string("p-") + model), 1, 1);
  }
  s.record_rate_limits("a", {{"x-ratelimit-z", "1"}, {"X-RateLimit-A", "2"}, {"x-ratelimit-a", "3"}});
  const std::string doc = build_stats_document(config, 1, s);
  const auto parsed = boost::json::parse(doc);
  expect_sorted_keys(parsed);
  // Guards against a walk that passes because models were lost or merged.
  EXPECT_EQ(parsed.at("per_model").as_object().size(), 6u);
  expect_sorted_keys(boost::json::parse(build_models_list(config)));
  expect_sorted_keys(boost::json::parse(health_document()));
}

}  // namespace
}  // namespace kestorin
