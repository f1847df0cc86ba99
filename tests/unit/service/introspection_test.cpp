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

TEST(Introspection, HealthDocument) {
  EXPECT_EQ(health_document(), R"({"service":"kestorin","status":"healthy","version":"0.1.0"})");
}

TEST(Introspection, ModelsListDefault) {
  Config config;
  EXPECT_EQ(build_models_list(config),
            R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"kestorin-local"}],"object":"list"})");
}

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

TEST(Introspection, FreshStatsWithDefaultConfig) {
  Config config;
  Stats stats;
  EXPECT_EQ(
      build_stats_document(config, 0, stats),
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{},"per_profile":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1","upstreams":[]})");
}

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
  s.record_stream("b-model", team);
  s.record_stream_usage("b-model", team, false, 30, 12);
  s.record_remote("a-model", std::nullopt, 5, 2);
  s.record_rate_limits("a-model", {{"x-ratelimit-remaining-tokens", "900"},
                                   {"x-ratelimit-limit-requests", "100"}});
  s.record_llm("local", std::nullopt, 1, 1);
  s.record_llm_stream("local", std::optional<std::string>("alpha"));
  s.record_stream_usage("local", std::optional<std::string>("alpha"), true, 4, 6);
  s.record_stream_mid_error();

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
      R"("remote":{"bypass_requests":0,"input_tokens":5,"output_tokens":2,"requests":1,"stream_input_tokens":30,"stream_mid_errors":1,"stream_output_tokens":12,"stream_requests":1,"total_input_tokens":35,"total_output_tokens":14,"total_tokens":49},)"
      R"("requests_processed":7,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1","upstreams":[)"
      R"({"has_api_key":true,"models":["b-model"],"name":"keyed","url":"https://k.example/v1","user_agent":null},)"
      R"({"has_api_key":true,"models":[],"name":"agent","url":"https://a.example/v1","user_agent":"kestorin/1"},)"
      R"({"has_api_key":false,"models":[],"name":"open","url":"https://o.example/v1","user_agent":null}]})");
  EXPECT_EQ(doc.find("sk-secret-value"), std::string::npos);
}

TEST(Introspection, KeysSortedByByteAtEveryLevel) {
  Config config;
  config.upstreams = {{"u", "https://u.example", std::nullopt, std::nullopt, {"m"}}};
  Stats s;
  // Names whose byte order differs from case-insensitive or locale order.
  for (const char* model : {"b-model", "a-model", "B-model", "_x", "\xC3\xA9t\xC3\xA9", "a"}) {
    s.record_remote(model, std::optional<std::string>(std::string("p-") + model), 1, 1);
  }
  s.record_rate_limits("a", {{"x-ratelimit-z", "1"}, {"X-RateLimit-A", "2"}, {"x-ratelimit-a", "3"}});
  const std::string doc = build_stats_document(config, 1, s);
  const auto parsed = boost::json::parse(doc);
  expect_sorted_keys(parsed);
  EXPECT_EQ(parsed.at("per_model").as_object().size(), 6u);
  expect_sorted_keys(boost::json::parse(build_models_list(config)));
  expect_sorted_keys(boost::json::parse(health_document()));
}

}  // namespace
}  // namespace kestorin
