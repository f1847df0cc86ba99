#pragma once
// The in-memory usage registry: counters per route kind, per model and per API-key
// profile, and the latest rate-limit headers per model; and, for the metrics, requests and
// tokens by the route that answered, upstream failures, fallbacks, requests in flight, two
// histograms and the rate-limit figures per upstream, all under labels from MetricLabels.
// Record operations are plain additions; the caller holds the registry's write lock (see
// SharedStats). Time comes in as durations and Unix seconds: the registry reads no clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "policy/chat_route.h"
#include "policy/histogram.h"
#include "policy/metric_labels.h"
#include "policy/rate_limit_figures.h"
#include "policy/upstream_failure.h"
#include "wire/headers.h"

namespace kestorin {

// Lets the maps be searched with a string_view, so recording into an existing entry
// allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ModelStats {
  std::map<std::string, std::string, std::less<>> rate_limits;  // header name -> latest value
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

enum class ProfileBump { Request, Stream };

// One series of the requests and tokens by route. Looked up by a key of views (no
// allocation), stored with its own copies of the labels.
struct RouteSeries {
  ChatRoute route;
  bool streamed;
  std::string_view model;    // a model name or its label
  std::string_view profile;  // a profile name or its label, "" without a profile
};

struct RouteKey {
  ChatRoute route;
  bool streamed;
  std::string model;
  std::string profile;
};

struct RouteKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) < view(b);
  }
  template <class K>
  static std::tuple<ChatRoute, bool, std::string_view, std::string_view> view(const K& k) noexcept {
    return {k.route, k.streamed, k.model, k.profile};
  }
};

struct RouteCounts {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// Failures of one upstream, by FailureKind.
using FailureCounts = std::array<std::uint64_t, kFailureKinds>;

// A histogram per route and streamed-or-not.
class RouteHistograms {
 public:
  explicit RouteHistograms(std::span<const double> bounds);
  Histogram& at(ChatRoute route, bool streamed) { return all_[index(route, streamed)]; }
  const Histogram& at(ChatRoute route, bool streamed) const { return all_[index(route, streamed)]; }
  // All routes together.
  Histogram total() const;

 private:
  static std::size_t index(ChatRoute route, bool streamed) noexcept {
    return static_cast<std::size_t>(route) * 2 + (streamed ? 1 : 0);
  }
  std::vector<Histogram> all_;
};

struct Stats {
  // Knows no model or profile names: every one is labelled "other" in the metrics.
  Stats() : Stats(MetricLabels{}, 0) {}
  // `started_at`: when the process started, Unix seconds.
  Stats(MetricLabels labels, double started_at);

  std::uint64_t local_requests = 0;                // reported, never changed
  std::uint64_t local_input_tokens_estimated = 0;  // reported, never changed
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;

  std::unordered_map<std::string, ModelStats, TextHash, std::equal_to<>> per_model;
  std::unordered_map<std::string, ProfileStats, TextHash, std::equal_to<>> per_profile;

  // ---- for the metrics; every label from `labels` ----
  std::shared_ptr<const MetricLabels> labels;
  double started_at = 0;
  // Requests counted when their answer begins (or fails), by the route that gave it; tokens
  // by the route whose answer reported them.
  std::map<RouteKey, RouteCounts, RouteKeyLess> per_route;
  // Per upstream label; only upstreams that failed.
  std::map<std::string, FailureCounts, std::less<>> upstream_failures;
  // [reason][streamed]
  std::array<std::array<std::uint64_t, 2>, kFallbackReasons> fallbacks{};
  // Accepted chat requests whose answer has not ended yet (a stream's: its last byte).
  std::uint64_t in_flight = 0;
  // From arrival to the start of the upstream exchange that answered.
  RouteHistograms added_latency{kAddedLatencyBounds};
  // From arrival to the end of the answer.
  RouteHistograms request_duration{kRequestDurationBounds};
  // Per upstream label; only upstreams that sent figures.
  std::map<std::string, RateLimitFigures, std::less<>> rate_limit_figures;

  void record_llm(std::string_view model, const std::optional<std::string>& profile,
                  std::uint64_t input_tokens, std::uint64_t output_tokens);
  // `route` is Remote, or Fallback for the remote answer after a local attempt.
  void record_remote(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input_tokens, std::uint64_t output_tokens,
                     ChatRoute route = ChatRoute::Remote);
  void record_bypass(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_stream(std::string_view model, const std::optional<std::string>& profile);
  void record_llm_stream(std::string_view model, const std::optional<std::string>& profile);
  // Keeps the latest value of each retained rate-limit header; creates the model's
  // entry even when no header qualifies.
  void record_rate_limits(std::string_view model, const http::HeaderList& response_headers);

  // Usage reported inside a stream (by the SSE tap): the stream token counters of its
  // kind (a Local route's or any other) plus the model's, the profile's and the route's
  // token counts; no request is counted.
  void record_stream_usage(std::string_view model, const std::optional<std::string>& profile,
                           ChatRoute route, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A stream broken by a transport error after it had started.
  void record_stream_mid_error() { ++stream_mid_errors; }

  // ---- the request as a whole (the chat service's trace records these) ----
  void request_started() { ++in_flight; }
  // The answer of a request began (or the request failed): one request of its series, and
  // the time from its arrival to the start of the exchange that answered.
  void record_answer(const RouteSeries& series, std::optional<std::chrono::nanoseconds> added_latency);
  // The answer ended: its last byte, or the client left.
  void request_finished(ChatRoute route, bool streamed, std::chrono::nanoseconds duration);
  // `upstream`: a MetricLabels upstream label.
  void record_failure(std::string_view upstream, FailureKind kind);
  void record_fallback(FallbackReason reason, bool streamed) {
    ++fallbacks[static_cast<std::size_t>(reason)][streamed ? 1 : 0];
  }
  // The figures of one answer of `upstream` (a label), received at `now` (Unix seconds).
  void record_rate_limit_figures(std::string_view upstream, const http::HeaderList& response_headers, double now);

  // The per-profile step shared by the record operations; nothing without a profile.
  void bump_profile(const std::optional<std::string>& profile, ProfileBump kind,
                    std::uint64_t input_tokens, std::uint64_t output_tokens);

  // The entry for a name, created with zero counters the first time it is named; past the
  // row limits a new name gets a scratch entry that /stats never shows.
  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);

 private:
  ModelStats unlisted_model_;
  std::size_t model_name_bytes_ = 0;

  // One whole answer: the route's own request counter and token sums, then its model's and
  // its profile's counts.
  void count_completion(std::uint64_t& route_requests, std::uint64_t& route_input,
                        std::uint64_t& route_output, std::string_view model,
                        const std::optional<std::string>& profile, std::uint64_t input_tokens,
                        std::uint64_t output_tokens);
  // One stream begun: the route's stream counter, its model's and its profile's.
  void count_stream(std::uint64_t& route_streams, std::string_view model,
                    const std::optional<std::string>& profile);
  RouteCounts& route_entry(const RouteSeries& series);
  void count_route_tokens(ChatRoute route, bool streamed, std::string_view model,
                          const std::optional<std::string>& profile, std::uint64_t input_tokens,
                          std::uint64_t output_tokens);
};

// The registry behind its reader-writer lock. The lock is held only while the
// callback runs: never pass a callback that awaits or does I/O.
class SharedStats {
 public:
  SharedStats() : labels_(stats_.labels) {}
  SharedStats(MetricLabels labels, double started_at)
      : stats_(std::move(labels), started_at), labels_(stats_.labels) {}

  // Never changes after construction, so it is read without the lock.
  const MetricLabels& labels() const noexcept { return *labels_; }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(stats_);
  }

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const Stats&>(stats_));
  }

 private:
  mutable std::shared_mutex mutex_;
  Stats stats_;
  std::shared_ptr<const MetricLabels> labels_;
};

// requests_processed: accepted chat-completion requests, behind its own lock
// (never held together with the registry's).
class RequestCounter {
 public:
  std::uint64_t increment() {
    std::unique_lock lock(mutex_);
    return ++value_;
  }
  std::uint64_t get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
};

}  // namespace kestorin
