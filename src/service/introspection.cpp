/*
 * Writes the JSON documents for the model list, health and statistics by appending text to one
 * string. The small append_ helpers each add one value or a run of members, and the build_
 * functions join them with literal braces, commas and keys. Literal keys are laid out by hand in
 * byte order and maps are sorted before writing, so the same data gives the same text. A new
 * member therefore has to go in its sorted place, with its comma on the right side.
 */
#include "service/introspection.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json_write.h"
#include "common/number_text.h"

namespace kestorin {

namespace {

constexpr std::string_view kLocalOwner = "kestorin-local";

// The creation time is a constant in the literal, so the list depends on the configuration alone.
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
  // The entries are not copied, so the map must stay unchanged while the result is in use. The
  // loop has to bind by reference, or the stored addresses would be those of a loop variable that
  // is gone.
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
  // Commas go between members, never at either end: two counters of 5 and 7 give
  // "input_tokens":5,"output_tokens":7. Callers supply the comma that joins a run to its
  // neighbours.
  bool first = true;
  for (const auto& c : counters) {
    if (!first) out += ',';
    first = false;
    json::append_key(out, c.key);
    json::append_uint(out, c.value);
  }
}

// The counters are split in two runs because "rate_limits" sorts between "output_tokens" and
// "requests". The literals around the nested object hold the commas that join the runs.
void append_model_stats(std::string& out, const ModelStats& m) {
  out += '{';
  append_counters(out, {{"input_tokens", m.input_tokens}, {"output_tokens", m.output_tokens}});
  out += ",\"rate_limits\":{";
  bool first = true;
  for (const auto& [name, latest] : m.rate_limits) {  // std::map: already in byte order
    if (!first) out += ',';
    first = false;
    json::append_key(out, name);
    json::append_string(out, latest.value);
  }
  out += "},";
  // The total is worked out here, not stored: 1200 input and 300 output tokens give 1500.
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

// Serves any map whose keys are strings. write_value must append exactly one complete JSON value,
// since the key is already written when it runs; an empty map gives {}.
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
  // An unset user agent is written as null, so the key is present for each upstream.
  if (u.user_agent) {
    json::append_string(out, *u.user_agent);
  } else {
    out += "null";
  }
  out += '}';
}

// Each array is walked by its own length, so the two need not be equally long. "count" stands
// between them because it sorts after "bounds" and before "counts".
void append_histogram(std::string& out, const Histogram& h) {
  out += "{\"bounds\":[";
  for (std::size_t i = 0; i < h.bounds().size(); ++i) {
    if (i) out += ',';
    append_double_g(out, h.bounds()[i]);
  }
  out += "],";
  append_counters(out, {{"count", h.count()}});
  out += ",\"counts\":[";
  for (std::size_t i = 0; i < h.counts().size(); ++i) {
    if (i) out += ',';
    json::append_uint(out, h.counts()[i]);
  }
  out += "],\"sum\":";
  append_double(out, h.sum_seconds());
  out += '}';
}

// An empty value means the figure is not known, which differs from a known zero: a remaining
// budget of 0 is written as a number, an absent one as null.
struct Figure {
  std::string_view key;
  std::optional<double> value;
};

// `{"key":number-or-null,...}`, the keys given in byte order.
void append_figures(std::string& out, std::initializer_list<Figure> figures) {
  out += '{';
  bool first = true;
  for (const auto& f : figures) {
    if (!first) out += ',';
    first = false;
    json::append_key(out, f.key);
    if (f.value) {
      append_double(out, *f.value);
    } else {
      out += "null";
    }
  }
  out += '}';
}

void append_budget(std::string& out, const RateLimitBudget& b) {
  append_figures(out, {{"limit", b.limit}, {"remaining", b.remaining}, {"reset_at", b.reset_at}});
}

void append_rate_limit_figures(std::string& out, const RateLimitFigures& f) {
  out += "{\"requests\":";
  append_budget(out, f.requests);
  out += ",\"tokens\":";
  append_budget(out, f.tokens);
  out += ",\"updated_at\":";
  append_double(out, f.updated_at);
  out += '}';
}

// The failure kinds by name, in byte order of the names.
constexpr FailureKind kFailureKindsByName[] = {
    FailureKind::Status4xx, FailureKind::Status5xx, FailureKind::Connect,     FailureKind::MidBody,
    FailureKind::MidStream, FailureKind::Other,     FailureKind::StatusOther, FailureKind::Timeout,
};
// Stops the build when a FailureKind is added without a place in the list above. It compares the
// sizes only, so the order of the names has to be kept by hand.
static_assert(std::size(kFailureKindsByName) == kFailureKinds);

// Walks the kinds by name but looks up each count by the enum's value, as the two orders differ.
// Kinds that never occurred are written as 0.
void append_failure_counts(std::string& out, const FailureCounts& counts) {
  out += '{';
  bool first = true;
  for (FailureKind kind : kFailureKindsByName) {
    if (!first) out += ',';
    first = false;
    json::append_key(out, failure_kind_name(kind));
    json::append_uint(out, counts[static_cast<std::size_t>(kind)]);
  }
  out += '}';
}

// What the dashboard draws beyond the counters above: requests and tokens by the route that
// answered, failures per upstream, fallbacks, requests in flight, the two histograms over all
// routes and the rate-limit figures per upstream.
void append_proxy(std::string& out, const Stats& s) {
  // Each helper below leaves its object closed, so the literals that follow start with the comma
  // and the next key.
  out += "{\"added_latency_seconds\":";
  append_histogram(out, s.added_latency.total());
  out += ",\"failures\":";
  append_sorted_object(out, s.upstream_failures, append_failure_counts);
  out += ",\"fallbacks\":{";
  // The first index is the reason, with 0 for LocalFailed and 1 for LocalOverflow. The second
  // splits a reason in two cells, which are added here: 3 and 2 are shown as 5.
  append_counters(out, {{fallback_reason_name(FallbackReason::LocalFailed),
                         s.fallbacks[0][0] + s.fallbacks[0][1]},
                        {fallback_reason_name(FallbackReason::LocalOverflow),
                         s.fallbacks[1][0] + s.fallbacks[1][1]}});
  out += "},";
  append_counters(out, {{"in_flight", s.in_flight()}});
  out += ",\"rate_limits\":";
  append_sorted_object(out, s.rate_limit_figures, append_rate_limit_figures);
  out += ",\"request_duration_seconds\":";
  append_histogram(out, s.request_duration.total());
  // Routes in byte order of their names.
  RouteCounts requests[kChatRoutes]{};
  RouteCounts streams[kChatRoutes]{};
  // Several entries can share a route, so they are added up by route, with streamed and whole
  // answers in separate arrays. Two entries of whole Remote answers with 4 and 6 requests leave 10
  // in requests[Remote]. The enum's value is the index, so each route must lie below kChatRoutes.
  for (const auto& [key, counts] : s.per_route) {
    RouteCounts& into = (key.streamed ? streams : requests)[static_cast<std::size_t>(key.route)];
    into.requests += counts.requests;
    into.input_tokens += counts.input_tokens;
    into.output_tokens += counts.output_tokens;
  }
  out += ",\"routes\":{";
  bool first = true;
  // A fixed list, so a route without traffic still appears, with zeros. A new ChatRoute has to be
  // added here by hand, at the place its name sorts to.
  for (ChatRoute route : {ChatRoute::Bypass, ChatRoute::Fallback, ChatRoute::Local, ChatRoute::Remote}) {
    const auto i = static_cast<std::size_t>(route);
    if (!first) out += ',';
    first = false;
    json::append_key(out, route_name(route));
    out += '{';
    // Tokens are summed over both arrays while requests stay apart: 800 input tokens in whole
    // answers and 200 in streams give 1000, but 10 and 4 requests stay "requests":10 and
    // "stream_requests":4.
    append_counters(out, {{"input_tokens", requests[i].input_tokens + streams[i].input_tokens},
                          {"output_tokens", requests[i].output_tokens + streams[i].output_tokens},
                          {"requests", requests[i].requests},
                          {"stream_requests", streams[i].requests}});
    out += '}';
  }
  // Closes "routes" and then the proxy object itself.
  out += "}}";
}

}  // namespace

std::string build_models_list(const Config& config) {
  std::string out;
  out.reserve(128);
  out += "{\"data\":[";
  // Holds views into the configuration's own strings, so nothing is copied and `config` must not
  // change during the call.
  std::unordered_set<std::string_view> listed;
  // The local model goes in first, so an upstream that lists the same name adds no second entry
  // and the local owner is the one shown.
  listed.insert(config.llm.model);
  append_model_entry(out, config.llm.model, kLocalOwner);
  for (const auto& upstream : config.upstreams) {
    for (const auto& model : upstream.models) {
      // insert() reports false for a name already seen. A model offered by two upstreams is thus
      // listed once, under the upstream that comes first in the configuration.
      if (!listed.insert(model).second) continue;
      // Needs no test for a first element, because the local entry has already been written.
      out += ',';
      append_model_entry(out, model, upstream.name);
    }
  }
  out += "],\"object\":\"list\"}";
  return out;
}

// A fixed text that consults no state: it shows that the process answers, not that the local model
// or an upstream can be reached.
const std::string& health_document() {
  static const std::string doc = R"({"service":"kestorin","status":"healthy","version":"0.1.0"})";
  return doc;
}

// Reads `s` many times and takes no lock itself, so the caller must keep it unchanged until this
// returns; otherwise a total could disagree with its parts.
std::string build_stats_document(const Config& config, std::uint64_t requests_processed,
                                 const Stats& s) {
  std::string out;
  // An estimate that saves reallocations as models and profiles grow in number: two models and one
  // profile reserve 1792 bytes. The string still grows if that is too little.
  out.reserve(1024 + 256 * (s.per_model.size() + s.per_profile.size()));

  out += "{\"image_pipeline_enabled\":";
  json::append_bool(out, config.image_pipeline.enabled);

  out += ",\"llm\":{";
  // Whole and streamed answers are counted apart, and total_tokens adds all four token counters.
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
  out += ",\"proxy\":";
  append_proxy(out, s);

  // Sums of whole and streamed answers: 100 and 40 input tokens give 140, 30 and 10 output tokens
  // give 40, and total_tokens is then 180.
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
  // Handed in by the caller, since this count is not taken from Stats.
  append_counters(out, {{"requests_processed", requests_processed}});
  out += ",\"tool_execution_enabled\":";
  json::append_bool(out, config.tool_execution.enabled);
  // "upstream" is the single URL from the server settings, while "upstreams" lists the configured
  // entries in their configured order, which is not sorted.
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
