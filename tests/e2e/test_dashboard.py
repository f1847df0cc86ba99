"""GET /dashboard in the system's headless Chromium (driven by playwright-core from
tests/e2e/browser): after a mixed sequence of requests, part of it sent while the page watches,
the page shows what /stats says; it asks nothing of anyone but the proxy, logs no error, fits a
narrow window, and picks up again when the proxy restarts. Saves the screenshot the README
shows (dashboard.png in the build folder; copy it to docs/ to refresh the README's)."""

import json
import math
import os
import queue
import shutil
import subprocess
import threading
import unittest
from urllib.parse import urlsplit

from kestorin_harness import HarnessTestCase, binary_path, client_env
from mixed_traffic import (CALLS, DESIGN_TEXT, KEYS, UNLISTED_MODEL, UPSTREAM_KEYS, quiet, send_all, start_fakes,
                           traffic_config)

BROWSER_PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
ROUTES = ("local", "remote", "bypass", "fallback")
STEP_TIMEOUT = 60  # the driver bounds each of its own waits at 20 s
# What Chromium itself reports when a poll finds nobody listening.
REFUSED = "Failed to load resource: net::ERR_CONNECTION_REFUSED"
# A model name that would be markup if the page wrote names as such: the image would load /x
# and its handler change the title.
MARKUP_MODEL = '<img src="/x" onerror="document.title=1">'


def chromium_path() -> str:
    for name in (os.environ.get("KESTORIN_CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        path = name and shutil.which(name)
        if path:
            return path
    raise unittest.SkipTest("no Chromium on PATH (scripts/install-deps.sh installs Debian's)")


class Driver:
    """dashboard.mjs as a process, spoken to one line at a time, every wait bounded."""

    def __init__(self, origin: str, screenshot: str, narrow: str):
        node = shutil.which("node")
        if not node:
            raise unittest.SkipTest("node is not installed")
        if not os.path.isdir(os.path.join(BROWSER_PACKAGE, "node_modules", "playwright-core")):
            raise unittest.SkipTest("playwright-core is not installed (scripts/test.sh runs npm ci in tests/e2e/browser)")
        self.proc = subprocess.Popen([node, "dashboard.mjs", chromium_path(), origin, screenshot, narrow],
                                     cwd=BROWSER_PACKAGE, env=client_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, step: str) -> dict:
        try:
            line = self.lines.get(timeout=STEP_TIMEOUT)
        except queue.Empty:
            raise AssertionError(f"the dashboard driver said nothing for {STEP_TIMEOUT}s (waiting for {step})")
        if line is None:
            raise AssertionError(f"the dashboard driver ended before {step}: {self.stderr()}")
        message = json.loads(line)
        if message["step"] != step:
            raise AssertionError(f"expected {step}, the driver said {json.dumps(message)[:4000]}")
        return message

    def ask(self, command: str, step: str) -> dict:
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        return self.expect(step)

    def stderr(self) -> str:
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            return "(still running)"
        return self.proc.stderr.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()


def quantile(q, h):
    """Prometheus' histogram_quantile estimate, as the page computes it."""
    if h["count"] == 0:
        return None
    rank, cumulative = q * h["count"], 0
    for i, n in enumerate(h["counts"]):
        before, cumulative = cumulative, cumulative + n
        if cumulative >= rank and n > 0:
            if i >= len(h["bounds"]):
                return h["bounds"][-1]
            lower = 0 if i == 0 else h["bounds"][i - 1]
            return lower + (h["bounds"][i] - lower) * (rank - before) / n
    return h["bounds"][-1]


class Dashboard(HarnessTestCase):
    def assert_shows(self, values, stats):
        shown = values["stats"]

        def number(name):
            return float(shown[name]["value"])

        def close(name, expected):
            if expected is None:
                self.assertEqual(shown[name]["value"], "", name)
            else:
                self.assertTrue(math.isclose(number(name), expected, rel_tol=1e-9), (name, shown[name], expected))

        proxy = stats["proxy"]
        routes = {r: proxy["routes"][r] for r in ROUTES}
        requests = {r: x["requests"] + x["stream_requests"] for r, x in routes.items()}
        tokens = {r: x["input_tokens"] + x["output_tokens"] for r, x in routes.items()}
        answered, all_tokens = sum(requests.values()), sum(tokens.values())
        self.assertEqual(values["routes"], requests)
        self.assertEqual(number("requests_processed"), stats["requests_processed"])
        self.assertEqual(shown["requests_processed"]["text"], f"{stats['requests_processed']:,}")
        self.assertEqual(number("in_flight"), proxy["in_flight"])
        self.assertEqual(number("answered_requests"), answered)
        self.assertEqual(number("local_requests"), requests["local"])
        close("local_request_share", requests["local"] / answered if answered else None)
        self.assertEqual(number("all_tokens"), all_tokens)
        self.assertEqual(number("local_tokens"), tokens["local"])
        close("local_token_share", tokens["local"] / all_tokens if all_tokens else None)
        self.assertEqual(number("fallbacks"), sum(proxy["fallbacks"].values()))
        self.assertEqual(number("fallbacks_failed"), proxy["fallbacks"]["local-failed"])
        self.assertEqual(number("fallbacks_overflow"), proxy["fallbacks"]["local-overflow"])
        self.assertEqual(number("failures"), sum(n for f in proxy["failures"].values() for n in f.values()))
        self.assertEqual(number("mid_stream"), stats["remote"]["stream_mid_errors"])
        added, whole = proxy["added_latency_seconds"], proxy["request_duration_seconds"]
        for name, q in (("added_p50", 0.5), ("added_p95", 0.95), ("added_p99", 0.99)):
            close(name, quantile(q, added))
        close("added_mean", added["sum"] / added["count"] if added["count"] else None)
        close("duration_p50", quantile(0.5, whole))
        close("duration_p95", quantile(0.95, whole))

        for table, source in (("models", stats["per_model"]), ("profiles", stats["per_profile"])):
            self.assertEqual(values[table], {
                name: {k: m[k] for k in ("requests", "stream_requests", "input_tokens", "output_tokens")}
                for name, m in source.items()}, table)
        def figure(value):
            return "" if value is None else str(value)

        # What JavaScript writes of a number is Python's repr of the float, but for whole ones.
        def js(value):
            return figure(int(value) if value is not None and value == int(value) else value)

        self.assertEqual({name: {k: row[k] for k in ("requestsRemaining", "tokensRemaining",
                                                      "requestsResetAt", "tokensResetAt")}
                          for name, row in values["rate_limits"].items()},
                         {name: {"requestsRemaining": js(f["requests"]["remaining"]),
                                 "tokensRemaining": js(f["tokens"]["remaining"]),
                                 "requestsResetAt": js(f["requests"]["reset_at"]),
                                 "tokensResetAt": js(f["tokens"]["reset_at"])}
                          for name, f in proxy["rate_limits"].items()})
        # Names are written as text: one with markup in it shows as typed and adds no element.
        self.assertEqual(sorted(values["names"]["models"]), sorted(stats["per_model"]))
        self.assertEqual(sorted(values["names"]["profiles"]), sorted(stats["per_profile"]))
        self.assertEqual((values["images"], values["title"]), (0, "KESTORIN dashboard"))
        for key in UPSTREAM_KEYS + tuple(KEYS.values()):
            self.assertNotIn(key, values["text"])
        kinds = ("connect", "timeout", "4xx", "5xx", "mid-stream", "mid-body")
        self.assertEqual(values["failures"], {
            name: {**{k: f[k] for k in kinds}, "other": f["other"] + f["status"]}
            for name, f in proxy["failures"].items()})

    def test_the_page_shows_stats_and_reconnects(self):
        config = traffic_config(start_fakes(self))
        p = self.proxy(config)
        origin = p.url("")
        build = os.path.dirname(binary_path())
        driver = Driver(origin, os.path.join(build, "dashboard.png"), os.path.join(build, "dashboard-narrow.png"))
        self.addCleanup(driver.close)

        # Part of the traffic before the page opens, the rest while it watches.
        send_all(self, p, CALLS[:6])
        driver.expect("live")
        send_all(self, p, CALLS[6:])
        stats = quiet(p)
        shown = driver.ask(f"read {stats['requests_processed']}", "read")["values"]
        self.assertEqual(p.stats(), stats, "nothing moved while the page was read")
        self.assertIn(UNLISTED_MODEL, shown["names"]["models"])
        self.assertEqual(set(shown["rate_limits"]), {"openai", "anthropic"})
        self.assert_shows(shown, stats)
        self.assertGreater(shown["share_lines"], 0, "the share over time is drawn")
        self.assertGreater(shown["latency_bars"], 0, "the latency distribution is drawn")
        self.assertLessEqual(driver.ask("narrow", "narrow")["overflow"], 0, "no sideways scrolling at 360 px")

        # The proxy restarts on the same port: the page waits, then shows the new process.
        port = p.port
        p.stop()
        driver.ask("down", "reconnecting")
        p = self.proxy(config, bind=f"127.0.0.1:{port}")
        reply = p.chat({"model": MARKUP_MODEL, "messages": [{"role": "user", "content": DESIGN_TEXT}]},
                       {"Authorization": "Bearer " + KEYS["ci"]})
        self.assertEqual(reply.status, 200)
        stats = quiet(p)
        shown = driver.ask("up 1", "reconnected")["values"]
        self.assertEqual(shown["names"]["models"], [MARKUP_MODEL])
        self.assert_shows(shown, stats)

        done = driver.ask("done", "done")
        if os.environ.get("KESTORIN_E2E_VERBOSE"):
            print(json.dumps(done["console"], indent=1))
        self.assertEqual(done["page_errors"], [])
        for request in done["requests"]:
            url = urlsplit(request["url"])
            self.assertTrue(url.scheme == "data" or f"{url.scheme}://{url.netloc}" == origin, request)
            if url.scheme != "data":
                self.assertIn(url.path, ("/dashboard", "/stats"), request)
        # While nobody listens, Chromium reports each refused poll; nothing else is logged.
        errors = [m for m in done["console"] if m["type"] in ("error", "warning")]
        self.assertEqual([m for m in errors if not (m["phase"] == "down" and m["text"] == REFUSED)], [])
