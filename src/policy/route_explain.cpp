/*
 * Builds the one-line text that tells how a request was answered: a leading word or route, then ";
 * key=value" pairs in a fixed order. For a chat answer it combines a summary taken from the plan
 * with the outcome of running it, while refusals and the proxy's own endpoints are described
 * without a plan. Upstream names are percent-encoded; the other values are appended as they come.
 */
#include "policy/route_explain.h"

#include <charconv>

#include "policy/metric_labels.h"

namespace kestorin {

namespace {

using Path = RoutePlan::Path;

// Writes its separator first, so `out` must already hold the leading word. The value is not
// escaped here: configured names go through append_name instead.
void append_pair(std::string& out, std::string_view key, std::string_view value) {
  out += "; ";
  out += key;
  out += '=';
  out += value;
}

// A configured name may hold any byte: what is not unreserved URI text is percent-encoded,
// so the value stays one visible-ASCII token.
void append_name(std::string& out, std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : name) {
    // Plain char may be signed; without the cast a byte above 0x7F could give a negative index
    // into `hex`. Byte 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

void append_classification(std::string& out, const IntentClassification& c) {
  append_pair(out, "intent", intent_name(c.intent));
  // Two fixed decimals, so 0.916 reads "0.92". to_chars adds no terminator, hence the view built
  // from `end`; a number too long for the buffer gives "?".
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c.confidence, std::chars_format::fixed, 2);
  append_pair(out, "confidence", ec == std::errc() ? std::string_view(buf, end - buf) : "?");
}

}  // namespace

// Never yields a fallback route, since only running the plan can bring one about.
ChatRoute planned_route(const RoutePlan& plan) noexcept {
  switch (plan.path) {
    case Path::ExplicitLocal:
    case Path::FastLocal:
      return ChatRoute::Local;
    case Path::Bypass:
      return ChatRoute::Bypass;
    case Path::Remote:
      break;
  }
  return ChatRoute::Remote;
}

// Copies the small fields, but the upstream name stays a view into the configuration, which must
// outlive the summary.
RouteSummary summarize(const RoutePlan& plan) {
  return RouteSummary{plan.path, plan.classification, plan.nothing_fits, plan.upstream_name};
}

std::string explain_route(const RouteSummary& plan, const RouteOutcome& outcome) {
  std::string out;
  out.reserve(96);
  if (outcome.route == ChatRoute::Local) {
    out += "local";
    if (plan.path == Path::ExplicitLocal) append_pair(out, "model", "explicit");
  } else {
    // Every route other than Local is worded as remote, a fallback included; the pairs that follow
    // tell them apart.
    out += "remote; upstream=";
    append_name(out, plan.upstream.empty() ? MetricLabels::default_upstream : plan.upstream);
    if (outcome.fallback) append_pair(out, "fallback", fallback_reason_name(*outcome.fallback));
    if (plan.path == Path::Bypass) append_pair(out, "bypass", "header");
  }
  // An explicit local request is classified too, but its model name decided the path, so showing
  // the intent would mislead.
  if (plan.classification && plan.path != Path::ExplicitLocal) append_classification(out, *plan.classification);
  if (plan.nothing_fits) append_pair(out, "local", "over-budget");
  if (outcome.failure) append_pair(out, "failed", failure_kind_name(*outcome.failure));
  return out;
}

std::string explain_route(const RoutePlan& plan, const RouteOutcome& outcome) {
  return explain_route(summarize(plan), outcome);
}

std::string explain_refusal(unsigned status) {
  std::string out = "none";
  append_pair(out, "refused", status == 401 ? "key" : status == 403 ? "origin" : "request");
  return out;
}

std::string explain_endpoint(std::string_view endpoint) {
  std::string out = "proxy";
  append_pair(out, "endpoint", endpoint);
  return out;
}

std::string explain_endpoint(std::string_view endpoint, std::string_view upstream,
                             std::optional<FailureKind> failure) {
  std::string out = "remote; upstream=";
  append_name(out, upstream.empty() ? MetricLabels::default_upstream : upstream);
  append_pair(out, "endpoint", endpoint);
  if (failure) append_pair(out, "failed", failure_kind_name(*failure));
  return out;
}

}  // namespace kestorin
