#pragma once
// One chat request as the metrics and the route header see it: when it arrived, its plan,
// each upstream exchange, how it ended. A front door makes one when a request arrives,
// hands it to the chat service with the plan, and ends it with finish() on the answer it
// sends: one call that records the request, adds x-kestorin-route when configured, and,
// for a streamed answer, leaves the end of the request to the body.
//
// Not shared between threads: it lives in the front door's coroutine and the chat
// service's coroutines it awaits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "policy/chat_route.h"
#include "policy/client_identity.h"
#include "policy/exchange_failures.h"
#include "policy/route_explain.h"
#include "policy/route_plan.h"
#include "policy/upstream_failure.h"
#include "service/app_state.h"
#include "transport/http_types.h"

namespace kestorin {

// Adds x-kestorin-route with `explanation`, and names it in access-control-expose-headers so
// that pages of other origins may read it too.
void add_route_header(transport::Response& response, std::string explanation);

class ChatTrace {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Target { Local, Remote };

  // Lent: `state` outlives the trace (the route table holds it).
  explicit ChatTrace(const AppState& state, Clock::time_point arrived = Clock::now());
  ChatTrace(const ChatTrace&) = delete;
  ChatTrace& operator=(const ChatTrace&) = delete;
  // A planned request that is never finished (its handler failed) still leaves the
  // requests in flight.
  ~ChatTrace();

  // Accepted and planned: in flight from here.
  void planned(const RoutePlan& plan, const ClientIdentity& identity);
  // An exchange with the target begins now, its request built; the last one begun answers.
  // Gives the time it began (one clock reading for whoever else times the exchange).
  Clock::time_point exchange(Target target);
  // The exchange under way brought no answer, or its body broke off.
  void failed(FailureKind kind);
  // The exchange under way answered with this status; outside 200..299 its upstream failed.
  void answered(unsigned status);
  // The local attempt gives way to the remote upstream.
  void fell_back(FallbackReason reason);

  ChatRoute route() const noexcept { return outcome_.route; }
  const RouteOutcome& outcome() const noexcept { return outcome_; }
  // The metric label of the target's upstream, valid while the registry lives.
  std::string_view target_label(Target target) const noexcept;

  transport::Response finish(transport::Response response);

 private:
  void record(Stats& s, bool ended, Clock::time_point now);

  const AppState* state_;
  Clock::time_point arrived_;
  bool planned_ = false;
  bool finished_ = false;
  bool stream_ = false;
  RouteSummary summary_;
  RouteOutcome outcome_;
  // Labels, views into the registry's MetricLabels (kept alive by state_).
  std::string_view local_model_;
  std::string_view requested_model_;
  std::string_view profile_;
  std::string_view remote_upstream_;
  std::optional<Clock::time_point> exchange_started_;
  ExchangeFailures failures_;
};

}  // namespace kestorin
