"""GET /metrics seen from outside: after a mixed sequence of requests its figures are those the
traffic should leave and those /stats shows for it; a real Prometheus parser and promtool read
it; whatever model names clients send, the number of series stays bounded."""

import time
from collections import Counter

from kestorin_harness import HarnessTestCase, Json, Sse, base_config, chat_completion, sse_events, stream_deltas
from mixed_traffic import (CALLS, KEYS, LISTED_MODELS, MESSAGES_RATE_LIMIT_REQUESTS, RATE_LIMIT_REQUESTS,
                           UPSTREAM_KEYS, expected_series, quiet, send_all, start_fakes, traffic_config)
from prometheus_text import promtool_check, samples, scrape, series, total

ROUTES = ("local", "remote", "bypass", "fallback")

FAMILIES = {
    "kestorin_build_info": "gauge",
    "process_start_time_seconds": "gauge",
    "kestorin_requests_processed": "counter",
    "kestorin_requests_in_flight": "gauge",
    "kestorin_requests": "counter",
    "kestorin_input_tokens": "counter",
    "kestorin_output_tokens": "counter",
    "kestorin_fallbacks": "counter",
    "kestorin_upstream_failures": "counter",
    "kestorin_added_latency_seconds": "histogram",
    "kestorin_request_duration_seconds": "histogram",
    "kestorin_upstream_rate_limit_limit": "gauge",
    "kestorin_upstream_rate_limit_remaining": "gauge",
    "kestorin_upstream_rate_limit_reset_timestamp_seconds": "gauge",
    "kestorin_upstream_rate_limit_updated_timestamp_seconds": "gauge",
}


class MixedTraffic(HarnessTestCase):
    def setUp(self):
        self.fakes = start_fakes(self)
        self.proxy_ = self.proxy(traffic_config(self.fakes))
        send_all(self, self.proxy_)
        self.stats = quiet(self.proxy_)
        self.text, self.families = scrape(self, self.proxy_)

    def test_promtool_finds_nothing_to_say(self):
        # Its lint included: names, units, suffixes and help texts by Prometheus' conventions.
        self.assertEqual(promtool_check(self.text), (0, ""))

    def test_families_and_the_figures_the_traffic_should_leave(self):
        f = self.families
        self.assertEqual({x["name"]: x["type"] for x in f}, FAMILIES)
        self.assertTrue(all(x["documentation"] for x in f), "every family has its help text")
        counted = [c for c in CALLS if c.route]
        self.assertEqual(total(f, "kestorin_requests_processed_total"), len(counted))
        self.assertEqual(total(f, "kestorin_requests_in_flight"), 0)

        expected = expected_series()
        self.assertEqual(series(f, "kestorin_requests_total"), {k: v[0] for k, v in expected.items()})
        self.assertEqual(series(f, "kestorin_input_tokens_total"), {k: v[1] for k, v in expected.items()})
        self.assertEqual(series(f, "kestorin_output_tokens_total"), {k: v[2] for k, v in expected.items()})

        failures = Counter(fail for c in counted for fail in c.failures)
        self.assertEqual({(l["upstream"], l["kind"]): v for l, v in samples(f, "kestorin_upstream_failures_total")},
                         dict(failures))
        fallbacks = Counter((c.fallback, "true" if c.stream else "false") for c in counted if c.fallback)
        for (labels, value) in samples(f, "kestorin_fallbacks_total"):
            self.assertEqual(value, fallbacks[(labels["reason"], labels["streamed"])], labels)

        # Every request has one observation in both histograms, under its route.
        by_route = Counter((c.route, "true" if c.stream else "false") for c in counted)
        for name in ("kestorin_added_latency_seconds", "kestorin_request_duration_seconds"):
            counts = {(l["route"], l["streamed"]): v for l, v in samples(f, name + "_count")}
            self.assertEqual(counts, dict(by_route), name)
            for key, n in by_route.items():
                buckets = [(float(l["le"]), v) for l, v in samples(f, name + "_bucket")
                           if (l["route"], l["streamed"]) == key]
                values = [v for _, v in sorted(buckets)]
                self.assertEqual(values, sorted(values), "cumulative")
                self.assertEqual(values[-1], n, "+Inf holds them all")

        # The last answer of each remote upstream set its gauges, each read in its API's form.
        last = self.fakes.remote_answers.answers
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_remaining", upstream="openai", resource="requests"),
                         RATE_LIMIT_REQUESTS - last)
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_limit", upstream="openai", resource="requests"),
                         RATE_LIMIT_REQUESTS)
        updated = total(f, "kestorin_upstream_rate_limit_updated_timestamp_seconds", upstream="openai")
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_reset_timestamp_seconds", upstream="openai",
                               resource="tokens"), updated + 360)
        start = total(f, "process_start_time_seconds")
        self.assertTrue(1e9 < start <= updated <= time.time(), (start, updated))
        last = self.fakes.messages_answers.answers
        self.assertGreater(last, 0)
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_remaining", upstream="anthropic",
                               resource="requests"), MESSAGES_RATE_LIMIT_REQUESTS - last)
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_reset_timestamp_seconds", upstream="anthropic",
                               resource="requests"), self.fakes.messages_answers.requests_reset_at)
        # A reset already past resets when the answer came.
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_reset_timestamp_seconds", upstream="anthropic",
                               resource="tokens"),
                         total(f, "kestorin_upstream_rate_limit_updated_timestamp_seconds", upstream="anthropic"))

    def test_metrics_and_stats_show_one_registry(self):
        f, s = self.families, self.stats
        self.assertEqual(total(f, "kestorin_requests_processed_total"), s["requests_processed"])
        self.assertEqual(total(f, "kestorin_requests_total"), s["requests_processed"])
        for kind in ("input", "output"):
            name = f"kestorin_{kind}_tokens_total"
            self.assertEqual(total(f, name, route="local"),
                             s["llm"][f"{kind}_tokens"] + s["llm"][f"stream_{kind}_tokens"])
            self.assertEqual(sum(total(f, name, route=r) for r in ("remote", "bypass", "fallback")),
                             s["remote"][f"total_{kind}_tokens"])
            # A model nobody lists has its own row in /stats and shares "other" in the metrics.
            by_label = Counter()
            for model, m in s["per_model"].items():
                by_label[model if model in LISTED_MODELS else "other"] += m[f"{kind}_tokens"]
            self.assertIn("other", by_label)
            for label, n in by_label.items():
                self.assertEqual(total(f, name, model=label), n, label)
            for profile, p in s["per_profile"].items():
                self.assertEqual(total(f, name, profile=profile), p[f"{kind}_tokens"], profile)
        # Streams are counted when routed in /stats: a streamed fallback began as a local stream.
        self.assertEqual(total(f, "kestorin_requests_total", streamed="true", route="local")
                         + total(f, "kestorin_requests_total", streamed="true", route="fallback"),
                         s["llm"]["stream_requests"])
        self.assertEqual(total(f, "kestorin_requests_total", streamed="true", route="remote"),
                         s["remote"]["stream_requests"])
        self.assertEqual(total(f, "kestorin_requests_total", route="bypass"), s["remote"]["bypass_requests"])
        self.assertEqual(total(f, "kestorin_upstream_failures_total", kind="mid-stream"),
                         s["remote"]["stream_mid_errors"])

        # The dashboard's block of /stats is the same registry summed over labels.
        proxy = s["proxy"]
        for route in ROUTES:
            self.assertEqual(proxy["routes"][route], {
                "requests": total(f, "kestorin_requests_total", route=route, streamed="false"),
                "stream_requests": total(f, "kestorin_requests_total", route=route, streamed="true"),
                "input_tokens": total(f, "kestorin_input_tokens_total", route=route),
                "output_tokens": total(f, "kestorin_output_tokens_total", route=route)}, route)
        for reason, n in proxy["fallbacks"].items():
            self.assertEqual(total(f, "kestorin_fallbacks_total", reason=reason), n)
        for upstream, kinds in proxy["failures"].items():
            for kind, n in kinds.items():
                self.assertEqual(total(f, "kestorin_upstream_failures_total", upstream=upstream, kind=kind), n)
        for name, key in (("kestorin_added_latency_seconds", "added_latency_seconds"),
                          ("kestorin_request_duration_seconds", "request_duration_seconds")):
            self.assertEqual(total(f, name + "_count"), proxy[key]["count"])
            self.assertAlmostEqual(total(f, name + "_sum"), proxy[key]["sum"], places=12)
            buckets = Counter()
            for labels, v in samples(f, name + "_bucket"):
                buckets[float(labels["le"])] += v
            cumulative = 0
            for bound, n in zip(proxy[key]["bounds"] + [float("inf")], proxy[key]["counts"]):
                cumulative += n
                self.assertEqual(buckets[float(bound)], cumulative, (name, bound))
        figures = proxy["rate_limits"]["openai"]
        for budget in ("requests", "tokens"):
            self.assertEqual(total(f, "kestorin_upstream_rate_limit_remaining", upstream="openai", resource=budget),
                             figures[budget]["remaining"])
            self.assertEqual(total(f, "kestorin_upstream_rate_limit_reset_timestamp_seconds", upstream="openai",
                                   resource=budget), figures[budget]["reset_at"])
        self.assertEqual(total(f, "kestorin_upstream_rate_limit_updated_timestamp_seconds", upstream="openai"),
                         figures["updated_at"])
        # The header text /stats keeps per model says the same as the gauge.
        self.assertEqual(s["per_model"]["gpt-4o"]["rate_limits"]["x-ratelimit-remaining-requests"],
                         str(int(figures["requests"]["remaining"])))
        self.assertEqual(proxy["rate_limits"]["anthropic"]["requests"]["reset_at"],
                         self.fakes.messages_answers.requests_reset_at)

    def test_no_key_in_any_figure(self):
        stats = self.proxy_.request("GET", "/stats").body.decode()
        for key in UPSTREAM_KEYS + tuple(KEYS.values()):
            self.assertNotIn(key, self.text)
            self.assertNotIn(key, stats)


class LabelBounds(HarnessTestCase):
    def test_made_up_model_names_add_no_series(self):
        """Through either front door, streamed or not."""
        remote = self.upstream()
        remote.set_handler(lambda req: (
            Sse(sse_events(stream_deltas("m", ["x"]), with_usage=(1, 1)))
            if (req.json or {}).get("stream") else Json(200, chat_completion("m", "x", 1, 1))))
        p = self.proxy(base_config(remote=remote, upstreams=[
            {"name": "openai", "url": remote.url("/v1"), "models": ["gpt-4o"]}]))
        names = [f"made-up-{i}" for i in range(150)] + [
            'quo"te', "back\\slash", "new\nline", "\u00e9t\u00e9 \u2603", "", " ", "gpt-4o ", "GPT-4O",
            "{bad}", 'model="x"', "x" * 2000]
        design = [{"role": "user", "content": "design a new module for the cache"}]

        def send(batch, stream):
            for name in batch:
                body = {"model": name, "messages": design, "stream": stream}
                reply = p.stream_chat(body) if stream else p.chat(body)
                self.assertEqual(reply.status, 200, name)

        def send_messages(batch):
            for name in batch:
                body = {"model": name, "max_tokens": 8, "messages": design}
                self.assertEqual(p.request("POST", "/v1/messages", body).status, 200, name)

        send(names[:5], False)
        send(names[:5], True)
        quiet(p)
        text_before, before = scrape(self, p)
        send(names[5:], False)
        send(names[5:50], True)
        send_messages(names[50:80])
        p.chat({"model": "gpt-4o", "messages": design})
        quiet(p)
        text_after, after = scrape(self, p)

        models = {l["model"] for f in after for _, l, _ in f["samples"] if "model" in l}
        self.assertEqual(models, {"other", "gpt-4o"})
        other = total(after, "kestorin_requests_total", model="other")
        self.assertEqual(other, len(names) + 50 + 30)
        # The made-up names after the first few added counts, not series: only gpt-4o's request
        # and token series are new (its histograms are the route's, which "other" opened).
        self.assertEqual(len(text_after.splitlines()), len(text_before.splitlines()) + 3)
        self.assertLess(len(text_after), 64 * 1024)
        for family in after:
            for _, labels, _ in family["samples"]:
                for value in labels.values():
                    self.assertLess(len(value), 64, labels)
