#pragma once
// The in-memory usage registry: counters per route kind, per model and per API-key
// profile, and the latest rate-limit headers per model. Record operations are plain
// additions; the caller holds the registry's write lock (see SharedStats).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

struct Stats {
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

  void record_llm(std::string_view model, const std::optional<std::string>& profile,
                  std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_remote(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_bypass(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_stream(std::string_view model, const std::optional<std::string>& profile);
  void record_llm_stream(std::string_view model, const std::optional<std::string>& profile);
  // Keeps the latest value of each retained rate-limit header; creates the model's
  // entry even when no header qualifies.
  void record_rate_limits(std::string_view model, const http::HeaderList& response_headers);

  // Usage reported inside a stream (by the SSE tap): the stream token counters of its
  // kind plus the model's and the profile's token counts; no request is counted.
  void record_stream_usage(std::string_view model, const std::optional<std::string>& profile,
                           bool is_local, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A stream broken by a transport error after it had started.
  void record_stream_mid_error() { ++stream_mid_errors; }

  // The per-profile step shared by the record operations; nothing without a profile.
  void bump_profile(const std::optional<std::string>& profile, ProfileBump kind,
                    std::uint64_t input_tokens, std::uint64_t output_tokens);

  // The entry for a name, created with zero counters the first time it is named.
  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);

 private:
  // One whole answer: the route's own request counter and token sums, then its model's and
  // its profile's counts.
  void count_completion(std::uint64_t& route_requests, std::uint64_t& route_input,
                        std::uint64_t& route_output, std::string_view model,
                        const std::optional<std::string>& profile, std::uint64_t input_tokens,
                        std::uint64_t output_tokens);
  // One stream begun: the route's stream counter, its model's and its profile's.
  void count_stream(std::uint64_t& route_streams, std::string_view model,
                    const std::optional<std::string>& profile);
};

// The registry behind its reader-writer lock. The lock is held only while the
// callback runs: never pass a callback that awaits or does I/O.
class SharedStats {
 public:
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
