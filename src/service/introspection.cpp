#include "service/introspection.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json_write.h"

namespace kestorin {

namespace {

constexpr std::string_view kLocalOwner = "kestorin-local";

void append_model_entry(std::string& out, std::string_view id, std::string_view owner) {
  out += "{\"created\":1700000000,\"id\":";
  json::append_string(out, id);
  out += ",\"object\":\"model\",\"owned_by\":";
  json::append_string(out, owner);
  out += '}';
}

// Pointers to the map's entries ordered by key bytes (std::string compares as unsigned bytes).
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

struct Counter {
  std::string_view key;
  std::uint64_t value;
};

// Writes `"key":value` members separated by commas, without the braces, so a caller can
// place other members between two runs and keep every object's keys in byte order.
void append_counters(std::string& out, std::initializer_list<Counter> counters) {
  bool first = true;
  for (const auto& c : counters) {
    if (!first) out += ',';
    first = false;
    json::append_key(out, c.key);
    json::append_uint(out, c.value);
  }
}

void append_model_stats(std::string& out, const ModelStats& m) {
  out += '{';
  append_counters(out, {{"input_tokens", m.input_tokens}, {"output_tokens", m.output_tokens}});
  out += ",\"rate_limits\":{";
  bool first = true;
  for (const auto& [name, value] : m.rate_limits) {  // std::map: already in byte order
    if (!first) out += ',';
    first = false;
    json::append_key(out, name);
    json::append_string(out, value);
  }
  out += "},";
  append_counters(out, {{"requests", m.requests},
                        {"stream_requests", m.stream_requests},
                        {"total_tokens", m.input_tokens + m.output_tokens}});
  out += '}';
}

void append_profile_stats(std::string& out, const ProfileStats& p) {
  out += '{';
  append_counters(out, {{"input_tokens", p.input_tokens},
                        {"output_tokens", p.output_tokens},
                        {"requests", p.requests},
                        {"stream_requests", p.stream_requests},
                        {"total_tokens", p.input_tokens + p.output_tokens}});
  out += '}';
}

template <class Map, class Writer>
void append_sorted_object(std::string& out, const Map& map, Writer write_value) {
  out += '{';
  bool first = true;
  for (const auto* entry : sorted_entries(map)) {
    if (!first) out += ',';
    first = false;
    json::append_key(out, entry->first);
    write_value(out, entry->second);
  }
  out += '}';
}

void append_upstream(std::string& out, const UpstreamConfig& u) {
  out += "{\"has_api_key\":";
  json::append_bool(out, u.api_key.has_value());  // never the key itself
  out += ",\"models\":[";
  for (std::size_t i = 0; i < u.models.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, u.models[i]);
  }
  out += "],\"name\":";
  json::append_string(out, u.name);
  out += ",\"url\":";
  json::append_string(out, u.url);
  out += ",\"user_agent\":";
  if (u.user_agent) {
    json::append_string(out, *u.user_agent);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::string build_models_list(const Config& config) {
  std::string out;
  out.reserve(128);
  out += "{\"data\":[";
  std::unordered_set<std::string_view> listed;
  listed.insert(config.llm.model);
  append_model_entry(out, config.llm.model, kLocalOwner);
  for (const auto& upstream : config.upstreams) {
    for (const auto& model : upstream.models) {
      if (!listed.insert(model).second) continue;
      out += ',';
      append_model_entry(out, model, upstream.name);
    }
  }
  out += "],\"object\":\"list\"}";
  return out;
}

const std::string& health_document() {
  static const std::string doc = R"({"service":"kestorin","status":"healthy","version":"0.1.0"})";
  return doc;
}

std::string build_stats_document(const Config& config, std::uint64_t requests_processed,
                                 const Stats& s) {
  std::string out;
  out.reserve(1024 + 256 * (s.per_model.size() + s.per_profile.size()));

  out += "{\"image_pipeline_enabled\":";
  json::append_bool(out, config.image_pipeline.enabled);

  out += ",\"llm\":{";
  append_counters(out, {{"input_tokens", s.llm_input_tokens},
                        {"output_tokens", s.llm_output_tokens},
                        {"requests", s.llm_requests},
                        {"stream_input_tokens", s.llm_stream_input_tokens},
                        {"stream_output_tokens", s.llm_stream_output_tokens},
                        {"stream_requests", s.llm_stream_requests},
                        {"total_tokens", s.llm_input_tokens + s.llm_output_tokens +
                                             s.llm_stream_input_tokens +
                                             s.llm_stream_output_tokens}});

  out += "},\"local\":{";
  append_counters(out, {{"input_tokens_estimated", s.local_input_tokens_estimated},
                        {"requests", s.local_requests}});

  out += "},\"local_llm\":";
  json::append_string(out, config.llm.endpoint);

  out += ",\"per_model\":";
  append_sorted_object(out, s.per_model, append_model_stats);
  out += ",\"per_profile\":";
  append_sorted_object(out, s.per_profile, append_profile_stats);

  const std::uint64_t total_in = s.remote_input_tokens + s.remote_stream_input_tokens;
  const std::uint64_t total_out = s.remote_output_tokens + s.remote_stream_output_tokens;
  out += ",\"remote\":{";
  append_counters(out, {{"bypass_requests", s.bypass_requests},
                        {"input_tokens", s.remote_input_tokens},
                        {"output_tokens", s.remote_output_tokens},
                        {"requests", s.remote_requests},
                        {"stream_input_tokens", s.remote_stream_input_tokens},
                        {"stream_mid_errors", s.stream_mid_errors},
                        {"stream_output_tokens", s.remote_stream_output_tokens},
                        {"stream_requests", s.remote_stream_requests},
                        {"total_input_tokens", total_in},
                        {"total_output_tokens", total_out},
                        {"total_tokens", total_in + total_out}});

  out += "},";
  append_counters(out, {{"requests_processed", requests_processed}});
  out += ",\"tool_execution_enabled\":";
  json::append_bool(out, config.tool_execution.enabled);
  out += ",\"upstream\":";
  json::append_string(out, config.server.upstream_url);
  out += ",\"upstreams\":[";
  for (std::size_t i = 0; i < config.upstreams.size(); ++i) {
    if (i) out += ',';
    append_upstream(out, config.upstreams[i]);
  }
  out += "]}";
  return out;
}

}  // namespace kestorin
