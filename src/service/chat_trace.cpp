#include "service/chat_trace.h"

#include <utility>

#include "policy/metric_labels.h"
#include "policy/stats.h"

namespace kestorin {

namespace {

using Clock = ChatTrace::Clock;

// A streamed answer's body: the request ends with it (its end, its failure, or the client
// leaving). A break of the upstream's stream is the tap's to count: behind a translation
// this body may end cleanly after one.
class TracedBody final : public BodySource {
 public:
  TracedBody(BodySourcePtr inner, std::shared_ptr<SharedStats> stats, ChatRoute route, bool streamed,
             Clock::time_point arrived)
      : inner_(std::move(inner)), stats_(std::move(stats)), route_(route), streamed_(streamed), arrived_(arrived) {}

  ~TracedBody() override { end(); }

  boost::asio::awaitable<BodyItem> next() override {
    BodyItem item = co_await inner_->next();
    observe(item);
    co_return item;
  }

  // What the inner source has at hand, passed on, so the consumer can still put a burst
  // into one write.
  std::optional<BodyItem> ready() override {
    auto item = inner_->ready();
    if (item) observe(*item);
    return item;
  }

 private:
  void observe(const BodyItem& item) {
    if (item.kind != BodyItem::Kind::Chunk) end();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    const auto duration = Clock::now() - arrived_;
    stats_->write([&](Stats& s) { s.request_finished(route_, streamed_, duration); });
  }

  BodySourcePtr inner_;
  std::shared_ptr<SharedStats> stats_;
  ChatRoute route_;
  bool streamed_;
  Clock::time_point arrived_;
  bool ended_ = false;
};

}  // namespace

void add_route_header(transport::Response& response, std::string explanation) {
  response.headers.emplace_back("x-kestorin-route", std::move(explanation));
  // Browsers show scripts only the response headers named here.
  response.headers.emplace_back("access-control-expose-headers", "x-kestorin-route");
}

ChatTrace::ChatTrace(const AppState& state, Clock::time_point arrived) : state_(&state), arrived_(arrived) {}

ChatTrace::~ChatTrace() {
  if (planned_ && !finished_) state_->stats->write([&](Stats& s) { record(s, true, Clock::now()); });
}

void ChatTrace::planned(const RoutePlan& plan, const ClientIdentity& identity) {
  const MetricLabels& labels = state_->stats->labels();
  planned_ = true;
  stream_ = plan.stream;
  summary_ = summarize(plan);
  outcome_.route = planned_route(plan);
  local_model_ = labels.model(state_->config.llm.model);
  requested_model_ = labels.model(plan.model);
  profile_ = labels.profile(identity.profile_name);
  remote_upstream_ = labels.upstream(plan.upstream_name);
  state_->stats->write([](Stats& s) { s.request_started(); });
}

std::string_view ChatTrace::target_label(Target target) const noexcept {
  return target == Target::Local ? MetricLabels::local_upstream : remote_upstream_;
}

ChatTrace::Clock::time_point ChatTrace::exchange(Target target) {
  const Clock::time_point now = Clock::now();
  exchange_started_ = now;
  failures_.begin(target_label(target));
  outcome_.failure.reset();
  return now;
}

void ChatTrace::failed(FailureKind kind) {
  outcome_.failure = kind;
  failures_.failed(kind);
}

void ChatTrace::answered(unsigned status) { failures_.answered(status); }

void ChatTrace::fell_back(FallbackReason reason) {
  outcome_.route = ChatRoute::Fallback;
  outcome_.fallback = reason;
}

// One write for the whole request, or for all of it but its end when a body carries that.
void ChatTrace::record(Stats& s, bool ended, Clock::time_point now) {
  const bool local = outcome_.route == ChatRoute::Local;
  const std::string_view model = local ? local_model_ : requested_model_;
  // The registry keeps a local answer read whole under no profile (its usage too), so the
  // request goes in the same series.
  const std::string_view profile = local && !stream_ ? std::string_view() : profile_;
  std::optional<std::chrono::nanoseconds> added;
  if (exchange_started_) added = *exchange_started_ - arrived_;
  s.record_answer(RouteSeries{outcome_.route, stream_, model, profile}, added);
  failures_.record(s);
  if (outcome_.fallback) s.record_fallback(*outcome_.fallback, stream_);
  if (ended) s.request_finished(outcome_.route, stream_, now - arrived_);
}

transport::Response ChatTrace::finish(transport::Response response) {
  const bool explain = state_->config.server.explain_route;
  if (!planned_) {
    if (explain) add_route_header(response, explain_refusal(response.status));
  } else if (!finished_) {
    finished_ = true;
    const bool body_ends_it = static_cast<bool>(response.stream);
    state_->stats->write([&](Stats& s) { record(s, !body_ends_it, Clock::now()); });
    if (body_ends_it) {
      response.stream =
          std::make_unique<TracedBody>(std::move(response.stream), state_->stats, outcome_.route, stream_, arrived_);
    }
    if (explain) add_route_header(response, explain_route(summary_, outcome_));
  }
  return response;
}

}  // namespace kestorin
