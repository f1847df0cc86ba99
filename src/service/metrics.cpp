/*
 * Renders one Stats as text in the Prometheus exposition format. Counters, histograms and gauges
 * are walked in a fixed order and fed to a single Exposition, which appends to one string that is
 * taken at the end. The samples of a family must directly follow its HELP and TYPE lines, so each
 * helper opens the family first and then loops over its samples. A family with nothing recorded
 * still gets those two lines.
 */
#include "service/metrics.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "common/number_text.h"
#include "common/utf8_lossy.h"

namespace kestorin {

namespace {

// Holds views only: the texts behind them must last until sample() has copied them into the
// output.
struct Label {
  std::string_view name;
  std::string_view value;
};

// A label value in the exposition: valid UTF-8, with backslash, quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value) {
  const std::string text = utf8_lossy(value);
  for (char c : text) {
    // One pass over the original text, so a backslash added for a quote is not escaped again: a"b
    // becomes a\"b.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The format has its own spellings for NaN and the infinities, so append_double is left with
// finite values.
void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    append_double(out, value);
  }
}

// An append-only writer that checks nothing: the caller must call family() before that family's
// samples and must not mix two families. take() moves the text out and belongs at the very end.
class Exposition {
 public:
  // HELP texts are fixed here: no escaping needed.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // Writes one line, such as x{route="local"} 3 for the name x, one label and the value 3. The
  // suffix and the extra label let histogram() vary the name and add "le" without rebuilding the
  // caller's list, which cannot be extended. With neither labels nor extra the braces are left
  // out.
  void sample(std::string_view name, std::initializer_list<Label> labels, double value,
              std::string_view suffix = {}, const Label* extra = nullptr) {
    out_ += name;
    out_ += suffix;
    if (labels.size() != 0 || extra) {
      out_ += '{';
      bool first = true;
      // Both loops below share the flag first, so a comma separates extra from the last label, yet
      // none leads when the list is empty.
      auto put = [&](const Label& l) {
        if (!first) out_ += ',';
        first = false;
        out_ += l.name;
        out_ += "=\"";
        append_label_value(out_, l.value);
        out_ += '"';
      };
      for (const auto& l : labels) put(l);
      if (extra) put(*extra);
      out_ += '}';
    }
    out_ += ' ';
    append_value(out_, value);
    out_ += '\n';
  }

  // _bucket series with cumulative counts (the last is le="+Inf"), then _sum and _count.
  void histogram(std::string_view name, std::initializer_list<Label> labels, const Histogram& h) {
    // Each bucket includes all the smaller ones, as the format demands. Counts of 2, 3 and 1 with
    // bounds 0.1 and 0.5 are written as 2 for le="0.1", 5 for le="0.5" and 6 for le="+Inf".
    std::uint64_t cumulative = 0;
    std::string le;
    const auto bounds = h.bounds();
    const auto counts = h.counts();
    // Needs counts to hold exactly one entry more than bounds. With fewer the +Inf bucket would be
    // missing; with more it would be written twice.
    for (std::size_t i = 0; i < counts.size(); ++i) {
      cumulative += counts[i];
      le.clear();
      if (i < bounds.size()) {
        append_double_g(le, bounds[i]);
      } else {
        le = "+Inf";
      }
      // The view is taken after le has its final text, and sample() copies it before the next
      // round clears the string.
      const Label bound{"le", le};
      sample(name, labels, static_cast<double>(cumulative), "_bucket", &bound);
    }
    sample(name, labels, h.sum_seconds(), "_sum");
    // Readers of the format expect this to equal the +Inf bucket, so count() has to agree with the
    // sum of the counts.
    sample(name, labels, static_cast<double>(h.count()), "_count");
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string_view streamed_label(bool streamed) { return streamed ? "true" : "false"; }

// Sets which routes have histograms written, and in which order. A new route has to be added here,
// whereas the per-route counters follow the keys in the stats.
constexpr ChatRoute kRoutes[] = {ChatRoute::Local, ChatRoute::Remote, ChatRoute::Bypass, ChatRoute::Fallback};
// A reason left out of this list would not show up among the fallbacks.
constexpr FallbackReason kReasons[] = {FallbackReason::LocalFailed, FallbackReason::LocalOverflow};

// The member pointer picks the figure, so the families made from RouteCounts carry the same label
// sets and can be set against each other, tokens per request for example.
void append_route_counts(Exposition& e, const Stats& s, std::string_view name, std::string_view help,
                         std::uint64_t RouteCounts::*field) {
  e.family(name, "counter", help);
  for (const auto& [key, counts] : s.per_route) {
    e.sample(name,
             {{"route", route_name(key.route)},
              {"streamed", streamed_label(key.streamed)},
              {"model", key.model},
              {"profile", key.profile}},
             static_cast<double>(counts.*field));
  }
}

void append_histograms(Exposition& e, std::string_view name, std::string_view help, const RouteHistograms& all) {
  e.family(name, "histogram", help);
  for (ChatRoute route : kRoutes) {
    for (bool streamed : {false, true}) {
      const Histogram& h = all.at(route, streamed);
      // A pair of route and streamed without observations writes no series, instead of a run of
      // zero buckets.
      if (h.count() == 0) continue;
      e.histogram(name, {{"route", route_name(route)}, {"streamed", streamed_label(streamed)}}, h);
    }
  }
}

// The member pointer chooses one figure of the budget, read for requests and for tokens alike, so
// an upstream gives at most two samples per family.
void append_budget_gauge(Exposition& e, const Stats& s, std::string_view name, std::string_view help,
                         std::optional<double> RateLimitBudget::*figure) {
  e.family(name, "gauge", help);
  for (const auto& [upstream, f] : s.rate_limit_figures) {
    const std::pair<std::string_view, const RateLimitBudget*> budgets[] = {{"requests", &f.requests},
                                                                          {"tokens", &f.tokens}};
    for (const auto& [resource, budget] : budgets) {
      // Tests presence, not value: a remaining budget of 0 is written, while a figure that is not
      // set is left out and cannot pass for an exhausted budget.
      if (const auto& value = budget->*figure) {
        e.sample(name, {{"upstream", upstream}, {"resource", resource}}, *value);
      }
    }
  }
}

}  // namespace

// Only reads the stats. The request count comes in separately, since it is not taken from them.
std::string build_metrics_exposition(std::uint64_t requests_processed, const Stats& s) {
  Exposition e;
  e.family("kestorin_build_info", "gauge", "The proxy's version, as a label; always 1.");
  e.sample("kestorin_build_info", {{"version", KESTORIN_VERSION}}, 1);
  e.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.");
  e.sample("process_start_time_seconds", {}, s.started_at);

  e.family("kestorin_requests_processed_total", "counter",
           "Chat requests accepted (key and origin checked), as /stats requests_processed.");
  // Samples are doubles, so an integer count is exact up to 2^53.
  e.sample("kestorin_requests_processed_total", {}, static_cast<double>(requests_processed));
  e.family("kestorin_requests_in_flight", "gauge",
           "Accepted chat requests whose answer has not ended (a stream's: its last byte).");
  e.sample("kestorin_requests_in_flight", {}, static_cast<double>(s.in_flight()));

  append_route_counts(e, s, "kestorin_requests_total",
                      "Chat requests by the route that answered them (or failed), counted when the answer began.",
                      &RouteCounts::requests);
  append_route_counts(e, s, "kestorin_input_tokens_total",
                      "Prompt tokens the answers reported, by the route that answered.", &RouteCounts::input_tokens);
  append_route_counts(e, s, "kestorin_output_tokens_total",
                      "Completion tokens the answers reported, by the route that answered.",
                      &RouteCounts::output_tokens);

  e.family("kestorin_fallbacks_total", "counter", "Fast-local attempts replaced by the remote upstream, by reason.");
  for (FallbackReason reason : kReasons) {
    for (bool streamed : {false, true}) {
      // Written even at zero, so all four series are there from the start and an increase can be
      // seen from the first fallback. The second index is 1 for streamed, 0 otherwise.
      e.sample("kestorin_fallbacks_total",
               {{"reason", fallback_reason_name(reason)}, {"streamed", streamed_label(streamed)}},
               static_cast<double>(s.fallbacks[static_cast<std::size_t>(reason)][streamed ? 1 : 0]));
    }
  }

  e.family("kestorin_upstream_failures_total", "counter",
           "Failed exchanges with an upstream (\"local\" is the local LLM, \"default\" server.upstream_url), by kind.");
  for (const auto& [upstream, counts] : s.upstream_failures) {
    // The position in the array is turned back into a FailureKind, so the array's order must
    // follow the enum's values.
    for (std::size_t k = 0; k < counts.size(); ++k) {
      // Kinds that have not occurred are skipped, unlike the fallbacks above, which keeps the
      // output short for each upstream.
      if (counts[k] == 0) continue;
      e.sample("kestorin_upstream_failures_total",
               {{"upstream", upstream}, {"kind", failure_kind_name(static_cast<FailureKind>(k))}},
               static_cast<double>(counts[k]));
    }
  }

  append_histograms(e, "kestorin_added_latency_seconds",
                    "Time from a chat request's arrival to the start of the upstream exchange that answered it.",
                    s.added_latency);
  append_histograms(e, "kestorin_request_duration_seconds",
                    "Time from a chat request's arrival to the end of its answer.", s.request_duration);

  append_budget_gauge(e, s, "kestorin_upstream_rate_limit_limit",
                      "The budget an upstream's rate-limit headers last announced.", &RateLimitBudget::limit);
  append_budget_gauge(e, s, "kestorin_upstream_rate_limit_remaining",
                      "What an upstream's rate-limit headers last said remains of the budget.",
                      &RateLimitBudget::remaining);
  append_budget_gauge(e, s, "kestorin_upstream_rate_limit_reset_timestamp_seconds",
                      "When an upstream's budget resets, since the Unix epoch, in seconds.",
                      &RateLimitBudget::reset_at);
  e.family("kestorin_upstream_rate_limit_updated_timestamp_seconds", "gauge",
           "When an upstream's rate-limit figures were last read, since the Unix epoch, in seconds.");
  for (const auto& [upstream, f] : s.rate_limit_figures) {
    // Written for each upstream in the map, even one whose budget figures are all unset.
    e.sample("kestorin_upstream_rate_limit_updated_timestamp_seconds", {{"upstream", upstream}}, f.updated_at);
  }
  return e.take();
}

}  // namespace kestorin
