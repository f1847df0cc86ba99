#include "policy/stats.h"

#include "common/limits.h"
#include "policy/rate_limit_headers.h"

namespace kestorin {

RouteHistograms::RouteHistograms(std::span<const double> bounds) : all_(kChatRoutes * 2, Histogram(bounds)) {}

Histogram RouteHistograms::total() const {
  Histogram sum = all_.front();
  for (std::size_t i = 1; i < all_.size(); ++i) sum += all_[i];
  return sum;
}

Stats::Stats(MetricLabels metric_labels, double started_at_unix)
    : labels(std::make_shared<const MetricLabels>(std::move(metric_labels))), started_at(started_at_unix) {}

RouteCounts& Stats::route_entry(const RouteSeries& series) {
  const RouteSeries key{series.route, series.streamed, labels->model(series.model), labels->profile(series.profile)};
  auto it = per_route.find(key);
  if (it == per_route.end()) {
    it = per_route.emplace(RouteKey{key.route, key.streamed, std::string(key.model), std::string(key.profile)},
                           RouteCounts{})
             .first;
  }
  return it->second;
}

void Stats::count_route_tokens(ChatRoute route, bool streamed, std::string_view model,
                               const std::optional<std::string>& profile, std::uint64_t input_tokens,
                               std::uint64_t output_tokens) {
  auto& r = route_entry({route, streamed, model, profile ? std::string_view(*profile) : std::string_view()});
  r.input_tokens += input_tokens;
  r.output_tokens += output_tokens;
}

ModelStats& Stats::model_entry(std::string_view model) {
  auto it = per_model.find(model);
  if (it != per_model.end()) return it->second;
  if (per_model.size() >= limits::stats_model_rows ||
      model.size() > limits::stats_model_name_bytes - model_name_bytes_) {
    unlisted_model_ = {};
    return unlisted_model_;
  }
  model_name_bytes_ += model.size();
  return per_model.emplace(std::string(model), ModelStats{}).first->second;
}

ProfileStats& Stats::profile_entry(std::string_view profile) {
  auto it = per_profile.find(profile);
  if (it == per_profile.end()) it = per_profile.emplace(std::string(profile), ProfileStats{}).first;
  return it->second;
}

void Stats::bump_profile(const std::optional<std::string>& profile, ProfileBump kind,
                         std::uint64_t input_tokens, std::uint64_t output_tokens) {
  if (!profile) return;
  auto& entry = profile_entry(*profile);
  if (kind == ProfileBump::Request) {
    ++entry.requests;
  } else {
    ++entry.stream_requests;
  }
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

void Stats::count_completion(std::uint64_t& route_requests, std::uint64_t& route_input,
                             std::uint64_t& route_output, std::string_view model,
                             const std::optional<std::string>& profile, std::uint64_t input_tokens,
                             std::uint64_t output_tokens) {
  ++route_requests;
  route_input += input_tokens;
  route_output += output_tokens;
  auto& m = model_entry(model);
  ++m.requests;
  m.input_tokens += input_tokens;
  m.output_tokens += output_tokens;
  bump_profile(profile, ProfileBump::Request, input_tokens, output_tokens);
}

void Stats::count_stream(std::uint64_t& route_streams, std::string_view model,
                         const std::optional<std::string>& profile) {
  ++route_streams;
  ++model_entry(model).stream_requests;
  bump_profile(profile, ProfileBump::Stream, 0, 0);
}

void Stats::record_llm(std::string_view model, const std::optional<std::string>& profile,
                       std::uint64_t input_tokens, std::uint64_t output_tokens) {
  count_completion(llm_requests, llm_input_tokens, llm_output_tokens, model, profile, input_tokens, output_tokens);
  count_route_tokens(ChatRoute::Local, false, model, profile, input_tokens, output_tokens);
}

void Stats::record_remote(std::string_view model, const std::optional<std::string>& profile,
                          std::uint64_t input_tokens, std::uint64_t output_tokens, ChatRoute route) {
  count_completion(remote_requests, remote_input_tokens, remote_output_tokens, model, profile, input_tokens,
                   output_tokens);
  count_route_tokens(route, false, model, profile, input_tokens, output_tokens);
}

// A bypass is a remote answer counted apart: its tokens go to the remote sums.
void Stats::record_bypass(std::string_view model, const std::optional<std::string>& profile,
                          std::uint64_t input_tokens, std::uint64_t output_tokens) {
  count_completion(bypass_requests, remote_input_tokens, remote_output_tokens, model, profile, input_tokens,
                   output_tokens);
  count_route_tokens(ChatRoute::Bypass, false, model, profile, input_tokens, output_tokens);
}

void Stats::record_stream(std::string_view model, const std::optional<std::string>& profile) {
  count_stream(remote_stream_requests, model, profile);
}

void Stats::record_llm_stream(std::string_view model, const std::optional<std::string>& profile) {
  count_stream(llm_stream_requests, model, profile);
}

void Stats::record_rate_limits(std::string_view model, const http::HeaderList& response_headers) {
  auto& limits = model_entry(model).rate_limits;
  for (const auto& [name, value] : response_headers) {
    if (!is_retained_rate_limit_header(name, value)) continue;
    auto it = limits.find(name);
    if (it == limits.end()) {
      limits.emplace(name, value);
    } else {
      it->second.assign(value);
    }
  }
}

void Stats::record_stream_usage(std::string_view model, const std::optional<std::string>& profile,
                                ChatRoute route, std::uint64_t input_tokens,
                                std::uint64_t output_tokens) {
  count_route_tokens(route, true, model, profile, input_tokens, output_tokens);
  if (route == ChatRoute::Local) {
    llm_stream_input_tokens += input_tokens;
    llm_stream_output_tokens += output_tokens;
  } else {
    remote_stream_input_tokens += input_tokens;
    remote_stream_output_tokens += output_tokens;
  }
  auto& m = model_entry(model);
  m.input_tokens += input_tokens;
  m.output_tokens += output_tokens;
  if (profile) {
    auto& p = profile_entry(*profile);
    p.input_tokens += input_tokens;
    p.output_tokens += output_tokens;
  }
}

void Stats::record_answer(const RouteSeries& series, std::optional<std::chrono::nanoseconds> added) {
  ++route_entry(series).requests;
  if (added) added_latency.at(series.route, series.streamed).observe(*added);
}

void Stats::request_finished(ChatRoute route, bool streamed, std::chrono::nanoseconds duration) {
  if (in_flight > 0) --in_flight;
  request_duration.at(route, streamed).observe(duration);
}

void Stats::record_failure(std::string_view upstream, FailureKind kind) {
  auto it = upstream_failures.find(upstream);
  if (it == upstream_failures.end()) it = upstream_failures.emplace(std::string(upstream), FailureCounts{}).first;
  ++it->second[static_cast<std::size_t>(kind)];
}

void Stats::record_rate_limit_figures(std::string_view upstream, const http::HeaderList& response_headers,
                                      double now) {
  if (auto it = rate_limit_figures.find(upstream); it != rate_limit_figures.end()) {
    read_rate_limit_figures(response_headers, now, it->second);
    return;
  }
  RateLimitFigures figures;
  if (read_rate_limit_figures(response_headers, now, figures)) rate_limit_figures.emplace(std::string(upstream), figures);
}

}  // namespace kestorin
