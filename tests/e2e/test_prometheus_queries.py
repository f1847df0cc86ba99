"""A real Prometheus (Debian's, unpacked by scripts/install-deps.sh) scrapes the proxy on
127.0.0.1 every second while the mixed traffic runs twice; the PromQL examples of the README then
run as written and give what they say, and the since-start share is exactly the traffic's."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

from kestorin_harness import LOOPBACK, HarnessTestCase, free_port, wait_until
from mixed_traffic import CALLS, quiet, send_all, start_fakes, traffic_config
from prometheus_text import TOOLS_BIN

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def readme_queries() -> list[str]:
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```promql\n(.*?)```", f.read(), re.S)


def prometheus_binary() -> str:
    path = shutil.which("prometheus") or os.path.join(TOOLS_BIN, "prometheus")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("prometheus is not available (scripts/install-deps.sh unpacks it)")
    return path


class Prometheus:
    """A Prometheus server on loopback with its own data folder, scraping one target."""

    def __init__(self, target: str):
        self.dir = tempfile.mkdtemp(prefix="kestorin-prom-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: kestorin\n    static_configs:\n"
                    f"      - targets: [\"{target}\"]\n")
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen(
            [prometheus_binary(), f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address={LOOPBACK}:{self.port}", "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)

    def query(self, expr: str) -> list[dict]:
        url = f"http://{LOOPBACK}:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        if answer["status"] != "success" or answer["data"]["resultType"] != "vector":
            raise AssertionError(f"{expr!r}: {answer}")
        return answer["data"]["result"]

    def scalar(self, expr: str) -> float | None:
        result = self.query(expr)
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ReadmeQueries(HarnessTestCase):
    def test_readme_queries_against_a_real_prometheus(self):
        queries = readme_queries()
        self.assertGreaterEqual(len(queries), 5, "the README's PromQL examples")
        p = self.proxy(traffic_config(start_fakes(self)))
        prom = Prometheus(f"{LOOPBACK}:{p.port}")
        self.addCleanup(prom.stop)
        wait_until(lambda: prom.scalar('up{job="kestorin"}') == 1, timeout=30, what="a first scrape")

        # Twice the same traffic, each time until Prometheus has scraped it: the second makes
        # every series grow between two samples, as rates and increases need.
        counted = [c for c in CALLS if c.route]
        for batch in (1, 2):
            send_all(self, p, CALLS)
            processed = quiet(p)["requests_processed"]
            self.assertEqual(processed, batch * len(counted))
            wait_until(lambda: prom.scalar("kestorin_requests_processed_total") == processed
                       and prom.scalar("kestorin_requests_in_flight") == 0, timeout=30, what=f"batch {batch} scraped")

        local = sum(1 for c in counted if c.route == "local")
        self.assertEqual(prom.scalar('sum(kestorin_requests_total{route="local"}) / sum(kestorin_requests_total)'),
                         local / len(counted))
        for query in queries:
            result = prom.query(query)
            self.assertTrue(result, f"no result for:\n{query}")
            for sample in result:
                value = float(sample["value"][1])
                self.assertTrue(math.isfinite(value) and value >= 0, (query, sample))
                if "Share" in query:
                    self.assertLessEqual(value, 1, query)
        # The added-latency p95 lies within the histogram's finite bounds.
        p95 = prom.scalar(queries[2])
        self.assertTrue(0 < p95 <= 10, p95)
