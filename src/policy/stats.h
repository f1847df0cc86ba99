#pragma once
// The in-memory usage registry: counters per route kind, per model and per API-key
// profile, and the latest rate-limit headers per model; and, for the metrics, requests and
// tokens by the route that answered, upstream failures, fallbacks, requests in flight, two
// histograms and the rate-limit figures per upstream, all under labels from MetricLabels.
// Record operations are plain additions; the caller holds the lock of the registry's shard
// it writes to (see SharedStats). Time comes in as durations and Unix seconds: the registry
// reads no clock.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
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

// Where a latest value stands in the order of the registry's records (from 1; 0: never), so
// that the latest of several shards can be told.
using RecordOrder = std::uint64_t;

// A header's latest value and when it was recorded.
struct LatestValue {
  std::string value;
  RecordOrder order = 0;
};

struct ModelStats {
  std::map<std::string, LatestValue, std::less<>> rate_limits;  // by header name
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

// When each figure of an upstream's RateLimitFigures was recorded: the six budget figures,
// then updated_at.
using FigureOrder = std::array<RecordOrder, 7>;

// An upstream's latest figures, each with when it was recorded; read as the figures alone.
struct RecordedFigures : RateLimitFigures {
  FigureOrder order{};
};

// A histogram per route and streamed-or-not.
class RouteHistograms {
 public:
  explicit RouteHistograms(std::span<const double> bounds);
  Histogram& at(ChatRoute route, bool streamed) { return all_[index(route, streamed)]; }
  const Histogram& at(ChatRoute route, bool streamed) const { return all_[index(route, streamed)]; }
  // All routes together.
  Histogram total() const;
  RouteHistograms& operator+=(const RouteHistograms& other);

 private:
  static std::size_t index(ChatRoute route, bool streamed) noexcept {
    return static_cast<std::size_t>(route) * 2 + (streamed ? 1 : 0);
  }
  std::vector<Histogram> all_;
};

// What the shards of one registry share: the model names given a row of per_model (the row
// limits hold for the registry as a whole) and the order of records that keep a latest value.
class StatsCommon {
 public:
  // True when `model` has a row: it had one already, or there is room for it now.
  bool admit_model(std::string_view model);
  RecordOrder next_order() noexcept { return order_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::mutex mutex_;  // taken only for a name a shard has not seen before
  // Set once every row is taken: the names never change again and are read without the lock,
  // so a client cycling made-up names past the limit does not make every worker queue on it.
  std::atomic<bool> rows_full_{false};
  std::unordered_set<std::string, TextHash, std::equal_to<>> model_names_;
  std::size_t model_name_bytes_ = 0;
  std::atomic<RecordOrder> order_{0};
};

struct Stats {
  // Knows no model or profile names: every one is labelled "other" in the metrics.
  Stats() : Stats(MetricLabels{}, 0) {}
  // `started_at`: when the process started, Unix seconds.
  Stats(MetricLabels labels, double started_at);

  // Another shard of this registry: the same labels, model rows and order of records.
  Stats shard() const;
  // The shards of one registry summed into one registry as it would have been recorded
  // whole: counts added, latest values by their order. `shards` is not empty.
  static Stats sum(std::span<const Stats* const> shards);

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
  // Accepted chat requests begun, and those whose answer has ended (a stream's: its last
  // byte). A request may end on another shard than it began on: only their sums say how many
  // are in flight.
  std::uint64_t requests_begun = 0;
  std::uint64_t requests_ended = 0;
  // Requests begun whose answer has not ended yet; never below zero.
  std::uint64_t in_flight() const noexcept {
    return requests_begun > requests_ended ? requests_begun - requests_ended : 0;
  }
  // From arrival to the start of the upstream exchange that answered.
  RouteHistograms added_latency{kAddedLatencyBounds};
  // From arrival to the end of the answer.
  RouteHistograms request_duration{kRequestDurationBounds};
  // Per upstream label; only upstreams that sent figures.
  std::map<std::string, RecordedFigures, std::less<>> rate_limit_figures;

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
  void request_started() { ++requests_begun; }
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
  // Both of the above, for an answer to `model` from `upstream`.
  void record_answer_rate_limits(std::string_view model, std::string_view upstream,
                                 const http::HeaderList& response_headers, double now) {
    record_rate_limits(model, response_headers);
    record_rate_limit_figures(upstream, response_headers, now);
  }

  // The per-profile step shared by the record operations; nothing without a profile.
  void bump_profile(const std::optional<std::string>& profile, ProfileBump kind,
                    std::uint64_t input_tokens, std::uint64_t output_tokens);

  // The entry for a name, created with zero counters the first time it is named; past the
  // row limits a new name gets a scratch entry that /stats never shows.
  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);

 private:
  Stats(std::shared_ptr<const MetricLabels> labels, double started_at, std::shared_ptr<StatsCommon> common);
  void add(const Stats& shard);

  std::shared_ptr<StatsCommon> common_;
  ModelStats unlisted_model_;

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

// A small number of the calling thread's own, given at its first record: the shard (or slot)
// it records into.
std::size_t recording_thread_slot() noexcept;

// The registry in shards, one for each thread that records (a worker's requests record into
// its own shard under that shard's lock, which no other worker takes), summed when it is read.
// A reader locks every shard at once, so it sees the registry as at one moment: a record
// either in whole or not at all, and none without the records made before it. The locks are
// held only while the callback runs or the shards are summed: never pass a callback that
// awaits or does I/O.
class SharedStats {
 public:
  // `shards`: how many threads record without sharing a shard (more threads share them).
  explicit SharedStats(std::size_t shards = default_shards()) : SharedStats(Stats{}, shards) {}
  SharedStats(MetricLabels labels, double started_at, std::size_t shards = default_shards())
      : SharedStats(Stats(std::move(labels), started_at), shards) {}

  // Never changes after construction, so it is read without a lock.
  const MetricLabels& labels() const noexcept { return *labels_; }

  // `f` records into the calling thread's shard.
  template <class F>
  decltype(auto) write(F&& f) {
    Shard& shard = *shards_[recording_thread_slot() % shards_.size()];
    std::lock_guard lock(shard.mutex);
    return std::forward<F>(f)(shard.stats);
  }

  // `f` reads the whole registry, summed at one moment; it runs on that copy, no lock held,
  // so what it returns must not point into it.
  template <class F>
  auto read(F&& f) const {
    static_assert(!std::is_reference_v<std::invoke_result_t<F, const Stats&>>, "the snapshot ends with read()");
    const Stats whole = snapshot();
    return std::forward<F>(f)(whole);
  }

  Stats snapshot() const;

  // The worker threads and the main thread.
  static std::size_t default_shards();

 private:
  SharedStats(Stats first, std::size_t shards);
  struct alignas(64) Shard {
    explicit Shard(Stats s) : stats(std::move(s)) {}
    std::mutex mutex;
    Stats stats;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
  std::shared_ptr<const MetricLabels> labels_;
};

// requests_processed: accepted chat-completion requests, counted apart from the registry (and
// never read together with it). A count per thread slot, each on a cache line of its own,
// summed when read: one count shared by the workers would move between their cores on every
// request. Each slot only grows, so a reader never sees the sum go down.
class RequestCounter {
 public:
  explicit RequestCounter(std::size_t slots = SharedStats::default_shards())
      : slots_(std::max<std::size_t>(slots, 1)) {}
  void increment() noexcept {
    slots_[recording_thread_slot() % slots_.size()].value.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::vector<Slot> slots_;
};

}  // namespace kestorin
