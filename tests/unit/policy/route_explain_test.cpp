// The x-kestorin-route value for each way a plan can run.

#include <string>

#include <gtest/gtest.h>

#include "policy/route_explain.h"

namespace kestorin {
namespace {

using Path = RoutePlan::Path;

const IntentClassification kShell{Intent::Shell, 0.92f, {}};
const IntentClassification kDebug{Intent::Debug, 0.4f, {}};

// Builds what happened when a plan ran. The defaults stand for a run with neither a fallback nor a
// failure, so a case names only what went wrong.
RouteOutcome outcome(ChatRoute route, std::optional<FallbackReason> fallback = std::nullopt,
                     std::optional<FailureKind> failure = std::nullopt) {
  return RouteOutcome{route, fallback, failure};
}

// The parts come in a fixed order: where it ran, upstream, fallback, intent, confidence,
// local=over-budget, failed. The route taken decides the first word, not the planned path, so a
// FastLocal plan that fell back reads "remote". An explicit local model hides the classification
// and the upstream even though the plan holds both. Confidence has two decimals, so 0.4f prints as
// 0.40.
TEST(RouteExplain, EachWayAPlanRuns) {
  struct Case {
    const char* name;
    // In order: the planned path, the classification, whether nothing fitted the local budget, and
    // the upstream's name. An empty name is written as "default" on remote routes.
    RouteSummary plan;
    RouteOutcome outcome;
    // Semicolons, spaces and equals signs separate the parts of the value, so in an upstream name
    // they are percent-encoded, as are bytes outside ASCII: the two bytes C3 A9 become %C3%A9.
    const char* expected;
  } cases[] = {
      {"fast local", {Path::FastLocal, kShell, false, "openai"}, outcome(ChatRoute::Local),
       "local; intent=SHELL; confidence=0.92"},
      {"explicit local", {Path::ExplicitLocal, kDebug, false, "openai"}, outcome(ChatRoute::Local), "local; model=explicit"},
      {"explicit local, down", {Path::ExplicitLocal, kDebug, false, ""},
       outcome(ChatRoute::Local, std::nullopt, FailureKind::Connect), "local; model=explicit; failed=connect"},
      {"remote by intent", {Path::Remote, kDebug, false, "openai"}, outcome(ChatRoute::Remote),
       "remote; upstream=openai; intent=DEBUG; confidence=0.40"},
      {"remote, nothing fits the local budget", {Path::Remote, kShell, true, "openai"}, outcome(ChatRoute::Remote),
       "remote; upstream=openai; intent=SHELL; confidence=0.92; local=over-budget"},
      {"bypass to the default upstream", {Path::Bypass, std::nullopt, false, ""}, outcome(ChatRoute::Bypass),
       "remote; upstream=default; bypass=header"},
      {"fallback after a failed local attempt", {Path::FastLocal, kShell, false, "openai"},
       outcome(ChatRoute::Fallback, FallbackReason::LocalFailed), "remote; upstream=openai; fallback=local-failed; intent=SHELL; confidence=0.92"},
      {"fallback after an overflow, then a time-out", {Path::FastLocal, kShell, false, "openai"},
       outcome(ChatRoute::Fallback, FallbackReason::LocalOverflow, FailureKind::Timeout),
       "remote; upstream=openai; fallback=local-overflow; intent=SHELL; confidence=0.92; failed=timeout"},
      {"an upstream name is kept one token", {Path::Remote, kDebug, false, "my upstream;x=\xC3\xA9"},
       outcome(ChatRoute::Remote), "remote; upstream=my%20upstream%3Bx%3D%C3%A9; intent=DEBUG; confidence=0.40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explain_route(c.plan, c.outcome), c.expected);
  }
}

TEST(RouteExplain, FromAPlan) {
  // A whole RoutePlan must give the same text as the short summary used in the table above.
  RoutePlan plan;
  plan.path = Path::FastLocal;
  plan.classification = kShell;
  plan.upstream_name = "alpha";
  // Both local paths map to ChatRoute::Local. A fallback cannot be foreseen from the plan; it
  // enters only through the outcome, as in the next check.
  EXPECT_EQ(planned_route(plan), ChatRoute::Local);
  EXPECT_EQ(explain_route(plan, outcome(ChatRoute::Fallback, FallbackReason::LocalFailed)),
            "remote; upstream=alpha; fallback=local-failed; intent=SHELL; confidence=0.92");
  plan.path = Path::Bypass;
  EXPECT_EQ(planned_route(plan), ChatRoute::Bypass);
  plan.path = Path::Remote;
  EXPECT_EQ(planned_route(plan), ChatRoute::Remote);
  plan.path = Path::ExplicitLocal;
  EXPECT_EQ(planned_route(plan), ChatRoute::Local);
}

TEST(RouteExplain, RefusalsAndEndpoints) {
  // The refusal reason is drawn from the HTTP status: 401 is the key, 403 the origin, while 415
  // and 422 share one word.
  EXPECT_EQ(explain_refusal(401), "none; refused=key");
  EXPECT_EQ(explain_refusal(403), "none; refused=origin");
  EXPECT_EQ(explain_refusal(415), "none; refused=request");
  EXPECT_EQ(explain_refusal(422), "none; refused=request");
  // Leaving the upstream out differs from passing an empty one. Without it the proxy itself
  // answered; with an empty name the request went to the default upstream.
  EXPECT_EQ(explain_endpoint("metrics"), "proxy; endpoint=metrics");
  EXPECT_EQ(explain_endpoint("count_tokens", "anthropic"), "remote; upstream=anthropic; endpoint=count_tokens");
  EXPECT_EQ(explain_endpoint("count_tokens", ""), "remote; upstream=default; endpoint=count_tokens");
  EXPECT_EQ(explain_endpoint("count_tokens", "anthropic", FailureKind::Timeout),
            "remote; upstream=anthropic; endpoint=count_tokens; failed=timeout");
}

}  // namespace
}  // namespace kestorin
