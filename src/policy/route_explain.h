#pragma once
// The x-kestorin-route header: the route a request took and why, from its plan and from
// what happened when the plan ran. It says only what this system decided (fixed words,
// the intent, the confidence, the configured upstream's name), never what the client sent.
//
//   local; intent=SHELL; confidence=0.92
//   local; model=explicit
//   remote; upstream=openai; intent=DEBUG; confidence=0.40
//   remote; upstream=openai; intent=SHELL; confidence=0.92; local=over-budget
//   remote; upstream=default; bypass=header
//   remote; upstream=openai; fallback=local-failed; intent=SHELL; confidence=0.92
//   local; model=explicit; failed=connect
//   none; refused=key            proxy; endpoint=stats
//   remote; upstream=anthropic; endpoint=count_tokens; failed=timeout

#include <optional>
#include <string>
#include <string_view>

#include "policy/chat_route.h"
#include "policy/intent.h"
#include "policy/route_plan.h"
#include "policy/upstream_failure.h"

namespace kestorin {

// What happened when a plan ran.
struct RouteOutcome {
  ChatRoute route = ChatRoute::Remote;      // who answered (or was asked last)
  std::optional<FallbackReason> fallback;   // set with route Fallback
  std::optional<FailureKind> failure;       // the answer is the proxy's own error, for this reason
};

// The route a plan starts on, before anything has run.
ChatRoute planned_route(const RoutePlan& plan) noexcept;

// What the explanation needs of a plan, in a few bytes: taken when the plan is made, since
// the plan itself is spent as it runs.
struct RouteSummary {
  RoutePlan::Path path = RoutePlan::Path::Remote;
  std::optional<IntentClassification> classification;
  bool nothing_fits = false;
  std::string_view upstream;  // RoutePlan::upstream_name
};

RouteSummary summarize(const RoutePlan& plan);

std::string explain_route(const RouteSummary& plan, const RouteOutcome& outcome);
std::string explain_route(const RoutePlan& plan, const RouteOutcome& outcome);

// A chat answer given before any plan: the key or the origin refused (401, 403), or a body
// that is not a chat request (any other status).
std::string explain_refusal(unsigned status);

// An answer of one of the proxy's own routes ("stats", "models", ...), given here or, with
// `upstream` (a configured name, "" for server.upstream_url), by a remote upstream; with
// `failure`, the proxy's own error after that upstream failed.
std::string explain_endpoint(std::string_view endpoint);
std::string explain_endpoint(std::string_view endpoint, std::string_view upstream,
                             std::optional<FailureKind> failure = std::nullopt);

}  // namespace kestorin
