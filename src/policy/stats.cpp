/*
 * Counts requests, tokens, failures and latencies into one shard, and adds shards up for a reader.
 * A record call bumps plain fields, then the rows of its model, profile and route, which are
 * created on first use. Shards share one StatsCommon: it admits model names and numbers the
 * records that keep a latest value, so a sum can tell which shard saw a header or figure last.
 * Nothing here locks the counters themselves; SharedStats holds a shard's mutex while it is
 * written and all of them while they are summed.
 */
#include "policy/stats.h"

#include "common/cpu_count.h"
#include "common/limits.h"
#include "policy/rate_limit_headers.h"

namespace kestorin {

namespace {

// The figures of RateLimitFigures in the order of FigureOrder (updated_at, the last, apart).
template <class Figures>
auto figure_slots(Figures& f) {
  // The position in this array is the index into FigureOrder, so both must change together. A
  // const Figures gives pointers to const, which lets one function serve source and target.
  return std::array{&f.requests.limit, &f.requests.remaining, &f.requests.reset_at,
                    &f.tokens.limit,   &f.tokens.remaining,   &f.tokens.reset_at};
}

// Every global counter, summed as one table.
constexpr std::uint64_t Stats::*kCounters[] = {
    &Stats::local_requests,         &Stats::local_input_tokens_estimated, &Stats::remote_requests,
    &Stats::remote_input_tokens,    &Stats::remote_output_tokens,         &Stats::remote_stream_requests,
    &Stats::remote_stream_input_tokens, &Stats::remote_stream_output_tokens, &Stats::bypass_requests,
    &Stats::stream_mid_errors,      &Stats::llm_requests,                 &Stats::llm_input_tokens,
    &Stats::llm_output_tokens,      &Stats::llm_stream_requests,          &Stats::llm_stream_input_tokens,
    &Stats::llm_stream_output_tokens, &Stats::requests_begun,             &Stats::requests_ended,
};

// Takes each figure of `from` that is set and was recorded after `to`'s, and its updated_at
// when that is the later: a shard's figures summed, or an answer's figures recorded.
void merge_latest_figures(RecordedFigures& to, const RecordedFigures& from) {
  const auto from_slots = figure_slots(from);
  auto to_slots = figure_slots(to);
  for (std::size_t i = 0; i < to_slots.size(); ++i) {
    // An answer stamps all seven orders, even for figures it lacked, so the order alone is not
    // enough: without the first test an unset figure of order 5 would erase a value recorded at 3.
    if (*from_slots[i] && from.order[i] > to.order[i]) {
      *to_slots[i] = *from_slots[i];
      to.order[i] = from.order[i];
    }
  }
  if (from.order.back() > to.order.back()) {
    to.updated_at = from.updated_at;
    to.order.back() = from.order.back();
  }
}

template <class T, class... Fields>
void add_fields(T& to, const T& from, Fields... fields) {
  ((to.*fields += from.*fields), ...);
}

// Keeps `latest` under `name` when it was recorded after what `values` holds there.
void keep_latest(std::map<std::string, LatestValue, std::less<>>& values, const std::string& name,
                 const LatestValue& latest) {
  auto [at, created] = values.try_emplace(name, latest);
  // try_emplace leaves an existing entry alone, so only then are the orders compared; on equal
  // orders the held value stays.
  if (!created && at->second.order < latest.order) at->second = latest;
}

}  // namespace

// Once the rows are full the set no longer changes, so it is searched without the mutex. The
// acquire pairs with the release store below: a thread that sees the flag also sees each name
// inserted before it.
bool StatsCommon::admit_model(std::string_view model) {
  if (rows_full_.load(std::memory_order_acquire)) return model_names_.contains(model);
  std::lock_guard lock(mutex_);
  // Another shard may have admitted the name already; it then costs neither a row nor bytes again.
  if (model_names_.contains(model)) return true;
  // The bytes used never pass the limit, so the subtraction cannot wrap. With a limit of 100 and
  // 90 used, a name of 10 bytes fits and one of 11 is refused.
  if (model_names_.size() >= limits::stats_model_rows ||
      model.size() > limits::stats_model_name_bytes - model_name_bytes_) {
    return false;
  }
  model_name_bytes_ += model.size();
  model_names_.emplace(model);
  if (model_names_.size() >= limits::stats_model_rows) rows_full_.store(true, std::memory_order_release);
  return true;
}

RouteHistograms::RouteHistograms(std::span<const double> bounds) : all_(kChatRoutes * 2, Histogram(bounds)) {}

Histogram RouteHistograms::total() const {
  // Starting from a copy of the first histogram gives the sum its bounds; the loop then begins at
  // 1 so that the first is not counted twice.
  Histogram sum = all_.front();
  for (std::size_t i = 1; i < all_.size(); ++i) sum += all_[i];
  return sum;
}

RouteHistograms& RouteHistograms::operator+=(const RouteHistograms& other) {
  for (std::size_t i = 0; i < all_.size(); ++i) all_[i] += other.all_[i];
  return *this;
}

Stats::Stats(MetricLabels metric_labels, double started_at_unix)
    : Stats(std::make_shared<const MetricLabels>(std::move(metric_labels)), started_at_unix,
            std::make_shared<StatsCommon>()) {}

// Joins an existing registry by sharing its StatsCommon, whereas the public constructor makes a
// new one and so starts a separate registry.
Stats::Stats(std::shared_ptr<const MetricLabels> metric_labels, double started_at_unix,
             std::shared_ptr<StatsCommon> common)
    : labels(std::move(metric_labels)), started_at(started_at_unix), common_(std::move(common)) {}

Stats Stats::shard() const { return Stats(labels, started_at, common_); }

Stats Stats::sum(std::span<const Stats* const> shards) {
  // Begins with an empty shard, not a copy of the first, because the loop adds the first one too.
  Stats whole = shards.front()->shard();
  for (const Stats* s : shards) whole.add(*s);
  return whole;
}

void Stats::add(const Stats& shard) {
  // A global counter left out of kCounters would read zero in each snapshot, whatever the shards
  // hold.
  for (auto counter : kCounters) this->*counter += shard.*counter;
  for (const auto& [name, m] : shard.per_model) {
    // Needs no admit_model: the name was admitted when the shard made its row.
    ModelStats& mine = per_model[name];
    add_fields(mine, m, &ModelStats::requests, &ModelStats::input_tokens, &ModelStats::output_tokens,
               &ModelStats::stream_requests);
    for (const auto& [header, latest] : m.rate_limits) keep_latest(mine.rate_limits, header, latest);
  }
  for (const auto& [name, p] : shard.per_profile) {
    add_fields(per_profile[name], p, &ProfileStats::requests, &ProfileStats::stream_requests,
               &ProfileStats::input_tokens, &ProfileStats::output_tokens);
  }
  for (const auto& [key, counts] : shard.per_route) {
    add_fields(per_route[key], counts, &RouteCounts::requests, &RouteCounts::input_tokens, &RouteCounts::output_tokens);
  }
  for (const auto& [upstream, counts] : shard.upstream_failures) {
    FailureCounts& mine = upstream_failures.try_emplace(upstream).first->second;
    for (std::size_t i = 0; i < mine.size(); ++i) mine[i] += counts[i];
  }
  for (std::size_t r = 0; r < fallbacks.size(); ++r) {
    for (std::size_t k = 0; k < 2; ++k) fallbacks[r][k] += shard.fallbacks[r][k];
  }
  added_latency += shard.added_latency;
  request_duration += shard.request_duration;
  for (const auto& [upstream, theirs] : shard.rate_limit_figures) {
    // A new entry has order 0 throughout, so any figure recorded, numbered from 1, replaces it.
    merge_latest_figures(rate_limit_figures.try_emplace(upstream).first->second, theirs);
  }
}

// Rows are keyed by label, so names that share a label share a row. The lookup uses views, and the
// strings are copied only for a new row.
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

// Adds tokens only. The request of the series is counted by record_answer, so counting it here as
// well would double it.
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
  if (!common_->admit_model(model)) {
    // Cleared at each refusal, so counts from an earlier refused name do not carry over. The
    // reference is shared by all refused names of this shard, and add() does not read it, so these
    // counts reach no sum.
    unlisted_model_ = {};
    return unlisted_model_;
  }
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

// The caller picks the three global counters by reference, which lets a bypass raise its own
// request counter while its tokens join the remote sums.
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

// Tokens are not known when a stream begins; record_stream_usage adds them later without counting
// the request again.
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
  ModelStats& entry = model_entry(model);
  RecordOrder order = 0;
  for (const auto& [name, value] : response_headers) {
    if (!is_retained_rate_limit_header(name, value)) continue;
    // One number is taken per response, at its first retained header, and shared by the rest. Zero
    // can mean "not taken yet" because next_order starts at 1.
    if (order == 0) order = common_->next_order();
    if (auto it = entry.rate_limits.find(name); it != entry.rate_limits.end()) {
      // No order test is needed: under the shard's lock the new number is higher than any stored
      // here. If a header repeats in one response, the last one stays.
      it->second.value.assign(value);
      it->second.order = order;
    } else {
      entry.rate_limits.emplace(name, LatestValue{value, order});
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
  // bump_profile is not used here, since it would also raise a request counter.
  if (profile) {
    auto& p = profile_entry(*profile);
    p.input_tokens += input_tokens;
    p.output_tokens += output_tokens;
  }
}

void Stats::record_answer(const RouteSeries& series, std::optional<std::chrono::nanoseconds> added) {
  ++route_entry(series).requests;
  // Without a duration the request still counts, but the histogram gets no observation.
  if (added) added_latency.at(series.route, series.streamed).observe(*added);
}

void Stats::request_finished(ChatRoute route, bool streamed, std::chrono::nanoseconds duration) {
  ++requests_ended;
  request_duration.at(route, streamed).observe(duration);
}

void Stats::record_failure(std::string_view upstream, FailureKind kind) {
  auto it = upstream_failures.find(upstream);
  if (it == upstream_failures.end()) it = upstream_failures.emplace(std::string(upstream), FailureCounts{}).first;
  ++it->second[static_cast<std::size_t>(kind)];
}

void Stats::record_rate_limit_figures(std::string_view upstream, const http::HeaderList& response_headers,
                                      double now) {
  RecordedFigures read;
  // Returns before a row is made or an order number taken, so an upstream without figures stays
  // out of the map.
  if (!read_rate_limit_figures(response_headers, now, read)) return;
  read.order.fill(common_->next_order());
  auto it = rate_limit_figures.find(upstream);
  if (it == rate_limit_figures.end()) it = rate_limit_figures.emplace(std::string(upstream), RecordedFigures{}).first;
  // Merging keeps what this answer did not mention: if it carries only token figures at order 9,
  // request figures recorded at 4 stay with their order.
  merge_latest_figures(it->second, read);
}

SharedStats::SharedStats(Stats first, std::size_t shards) : labels_(first.labels) {
  // Zero shards still yields one, which write() needs for its modulo. Asking for 4 gives `first`
  // with its contents and three empty ones.
  shards_.reserve(std::max<std::size_t>(shards, 1));
  shards_.push_back(std::make_unique<Shard>(std::move(first)));
  while (shards_.size() < shards) shards_.push_back(std::make_unique<Shard>(shards_.front()->stats.shard()));
}

Stats SharedStats::snapshot() const {
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<const Stats*> parts;
  locks.reserve(shards_.size());
  parts.reserve(shards_.size());
  for (const auto& shard : shards_) {
    // Each snapshot locks in the same vector order, so two of them cannot wait on each other in a
    // circle.
    locks.emplace_back(shard->mutex);
    parts.push_back(&shard->stats);
  }
  // The sum is complete before the locks, being locals, are released.
  return Stats::sum(parts);
}

std::size_t SharedStats::default_shards() { return usable_cpu_count() + 1; }

std::size_t recording_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  // Runs once per thread. Relaxed order is enough because the numbers only have to differ. They
  // are not reused, so callers take them modulo their size: with 4 shards, slots 1 and 5 share
  // shard 1.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace kestorin
