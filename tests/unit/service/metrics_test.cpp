// The Prometheus exposition of the registry: families, series, escaping, histograms.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/metrics.h"

namespace kestorin {
namespace {

using namespace std::chrono_literals;

// getline drops each newline and gives no empty entry for the final one. A raw newline left inside
// a label would split its sample in two and so break the match.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines: a plain substring search for a sample ending in 1 would also accept one
// ending in 12.
bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The names hold what label values must survive: a quote, a backslash, a newline and a byte that
// is not UTF-8. Being configured, they keep their own series.
Config sample() {
  Config c;
  c.llm.model = "local-m";
  c.upstreams = {{"open\"ai", "https://a.example/v1", std::nullopt, std::nullopt, {"we\"ird\\", "line\nbreak", "\xff"}}};
  c.api_key_profiles = {{"editor", "k", {}}};
  return c;
}

// Families whose labels depend on traffic print HELP and TYPE alone. The single-value ones and the
// fallbacks have samples from the start, the latter as all four pairs of two reasons and streamed
// or not, so a first increase shows as a change from 0.
TEST(Metrics, FreshRegistryListsEveryFamily) {
  // The temporary Config is gone after this line, so the labels need their own copies of its
  // names. The second argument comes back as process_start_time_seconds, fraction included.
  const Stats s(MetricLabels(sample()), 1700000000.25);
  // An exact comparison also fixes the order of the families and the HELP wording.
  // KESTORIN_VERSION is a string literal macro joined with its neighbours, so the expected text
  // follows the version of the build.
  EXPECT_EQ(build_metrics_exposition(0, s),
            "# HELP kestorin_build_info The proxy's version, as a label; always 1.\n"
            "# TYPE kestorin_build_info gauge\n"
            "kestorin_build_info{version=\"" KESTORIN_VERSION "\"} 1\n"
            "# HELP process_start_time_seconds Start time of the process since the Unix epoch, in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1700000000.25\n"
            "# HELP kestorin_requests_processed_total Chat requests accepted (key and origin checked), as /stats "
            "requests_processed.\n"
            "# TYPE kestorin_requests_processed_total counter\n"
            "kestorin_requests_processed_total 0\n"
            "# HELP kestorin_requests_in_flight Accepted chat requests whose answer has not ended (a stream's: its "
            "last byte).\n"
            "# TYPE kestorin_requests_in_flight gauge\n"
            "kestorin_requests_in_flight 0\n"
            "# HELP kestorin_requests_total Chat requests by the route that answered them (or failed), counted when "
            "the answer began.\n"
            "# TYPE kestorin_requests_total counter\n"
            "# HELP kestorin_input_tokens_total Prompt tokens the answers reported, by the route that answered.\n"
            "# TYPE kestorin_input_tokens_total counter\n"
            "# HELP kestorin_output_tokens_total Completion tokens the answers reported, by the route that "
            "answered.\n"
            "# TYPE kestorin_output_tokens_total counter\n"
            "# HELP kestorin_fallbacks_total Fast-local attempts replaced by the remote upstream, by reason.\n"
            "# TYPE kestorin_fallbacks_total counter\n"
            "kestorin_fallbacks_total{reason=\"local-failed\",streamed=\"false\"} 0\n"
            "kestorin_fallbacks_total{reason=\"local-failed\",streamed=\"true\"} 0\n"
            "kestorin_fallbacks_total{reason=\"local-overflow\",streamed=\"false\"} 0\n"
            "kestorin_fallbacks_total{reason=\"local-overflow\",streamed=\"true\"} 0\n"
            "# HELP kestorin_upstream_failures_total Failed exchanges with an upstream (\"local\" is the local LLM, "
            "\"default\" server.upstream_url), by kind.\n"
            "# TYPE kestorin_upstream_failures_total counter\n"
            "# HELP kestorin_added_latency_seconds Time from a chat request's arrival to the start of the upstream "
            "exchange that answered it.\n"
            "# TYPE kestorin_added_latency_seconds histogram\n"
            "# HELP kestorin_request_duration_seconds Time from a chat request's arrival to the end of its answer.\n"
            "# TYPE kestorin_request_duration_seconds histogram\n"
            "# HELP kestorin_upstream_rate_limit_limit The budget an upstream's rate-limit headers last announced.\n"
            "# TYPE kestorin_upstream_rate_limit_limit gauge\n"
            "# HELP kestorin_upstream_rate_limit_remaining What an upstream's rate-limit headers last said remains "
            "of the budget.\n"
            "# TYPE kestorin_upstream_rate_limit_remaining gauge\n"
            "# HELP kestorin_upstream_rate_limit_reset_timestamp_seconds When an upstream's budget resets, since "
            "the Unix epoch, in seconds.\n"
            "# TYPE kestorin_upstream_rate_limit_reset_timestamp_seconds gauge\n"
            "# HELP kestorin_upstream_rate_limit_updated_timestamp_seconds When an upstream's rate-limit figures "
            "were last read, since the Unix epoch, in seconds.\n"
            "# TYPE kestorin_upstream_rate_limit_updated_timestamp_seconds gauge\n");
}

TEST(Metrics, SeriesOfARegistryInUse) {
  Stats s(MetricLabels(sample()), 0);
  // Balanced by request_finished below, which is why in_flight is 0 again; the record_answer calls
  // do not touch it.
  s.request_started();
  // 80 µs exceeds the 5e-05 bound but not 0.0001. Buckets are cumulative, so each one from 0.0001
  // up to +Inf reads 1.
  s.record_answer({ChatRoute::Remote, false, "we\"ird\\", "editor"}, 80us);
  // Adds 12 and 30 tokens to the series of the answer above, same route, model and profile,
  // without raising its request count.
  s.record_remote("we\"ird\\", std::optional<std::string>("editor"), 12, 30);
  s.record_answer({ChatRoute::Local, true, "line\nbreak", ""}, 3ms);
  // With nullopt there is no latency to observe, so the bypass route gains a request but no
  // histogram series.
  s.record_answer({ChatRoute::Bypass, false, "\xff", ""}, std::nullopt);
  // This name is not in the configuration, so it is counted as other; otherwise clients could
  // create series without limit by inventing models. It shares the remote histogram, whose count
  // stays 1 because no latency is given.
  s.record_answer({ChatRoute::Remote, false, "client-made-up", ""}, std::nullopt);
  s.request_finished(ChatRoute::Remote, false, 40ms);
  s.record_failure("open\"ai", FailureKind::Status5xx);
  s.record_fallback(FallbackReason::LocalFailed, true);
  // The 2 s reset is added to the reading time: 100 + 2 = 102. No limit is sent and nothing about
  // requests, so those series must be absent.
  s.record_rate_limit_figures("open\"ai", {{"x-ratelimit-remaining-tokens", "900"}, {"x-ratelimit-reset-tokens", "2s"}},
                              100);
  const std::string text = build_metrics_exposition(4, s);
  // These literals are escaped for C++ on top of the exposition's own escaping: a quote in a name
  // is printed as a backslash and a quote, a newline as a backslash and the letter n.
  const char* expected[] = {
      "kestorin_requests_processed_total 4",
      "kestorin_requests_in_flight 0",
      // Label values escaped; a byte that is not UTF-8 repaired; an unlisted name under "other".
      "kestorin_requests_total{route=\"remote\",streamed=\"false\",model=\"we\\\"ird\\\\\",profile=\"editor\"} 1",
      "kestorin_requests_total{route=\"local\",streamed=\"true\",model=\"line\\nbreak\",profile=\"\"} 1",
      "kestorin_requests_total{route=\"bypass\",streamed=\"false\",model=\"\xEF\xBF\xBD\",profile=\"\"} 1",
      "kestorin_requests_total{route=\"remote\",streamed=\"false\",model=\"other\",profile=\"\"} 1",
      "kestorin_input_tokens_total{route=\"remote\",streamed=\"false\",model=\"we\\\"ird\\\\\",profile=\"editor\"} 12",
      "kestorin_output_tokens_total{route=\"remote\",streamed=\"false\",model=\"we\\\"ird\\\\\",profile=\"editor\"} 30",
      "kestorin_fallbacks_total{reason=\"local-failed\",streamed=\"true\"} 1",
      "kestorin_upstream_failures_total{upstream=\"open\\\"ai\",kind=\"5xx\"} 1",
      // Cumulative buckets, "le" as %g, then the sum and count.
      "kestorin_added_latency_seconds_bucket{route=\"remote\",streamed=\"false\",le=\"5e-05\"} 0",
      "kestorin_added_latency_seconds_bucket{route=\"remote\",streamed=\"false\",le=\"0.0001\"} 1",
      "kestorin_added_latency_seconds_bucket{route=\"remote\",streamed=\"false\",le=\"10\"} 1",
      "kestorin_added_latency_seconds_bucket{route=\"remote\",streamed=\"false\",le=\"+Inf\"} 1",
      "kestorin_added_latency_seconds_sum{route=\"remote\",streamed=\"false\"} 8e-05",
      "kestorin_added_latency_seconds_count{route=\"remote\",streamed=\"false\"} 1",
      "kestorin_added_latency_seconds_bucket{route=\"local\",streamed=\"true\",le=\"0.0025\"} 0",
      "kestorin_added_latency_seconds_bucket{route=\"local\",streamed=\"true\",le=\"0.005\"} 1",
      "kestorin_request_duration_seconds_bucket{route=\"remote\",streamed=\"false\",le=\"0.025\"} 0",
      "kestorin_request_duration_seconds_bucket{route=\"remote\",streamed=\"false\",le=\"0.05\"} 1",
      "kestorin_request_duration_seconds_count{route=\"remote\",streamed=\"false\"} 1",
      "kestorin_upstream_rate_limit_remaining{upstream=\"open\\\"ai\",resource=\"tokens\"} 900",
      "kestorin_upstream_rate_limit_reset_timestamp_seconds{upstream=\"open\\\"ai\",resource=\"tokens\"} 102",
      "kestorin_upstream_rate_limit_updated_timestamp_seconds{upstream=\"open\\\"ai\"} 100",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\nin:\n" << text;
  // Histograms without observations, and budgets without figures, have no series.
  EXPECT_EQ(text.find("route=\"bypass\",streamed=\"false\",le="), std::string::npos);
  // The brace limits the search to samples, since the bare name occurs in the HELP and TYPE lines.
  EXPECT_EQ(text.find("kestorin_upstream_rate_limit_limit{"), std::string::npos);
  EXPECT_EQ(text.find("resource=\"requests\""), std::string::npos);
  // The text format requires the last line to end in a newline; lines_of would not show its
  // absence.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace kestorin
