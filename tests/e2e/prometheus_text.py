"""The Prometheus text format read by real tools: the text-format parser of the Prometheus
Python client (Debian's python3-prometheus-client) and `promtool check metrics` (from Debian's
prometheus package, which scripts/install-deps.sh unpacks under .cache/tools without
installing its server). A test that needs one skips when it cannot be found."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS_BIN = os.path.join(os.environ.get("KESTORIN_TOOLS_DIR", os.path.join(ROOT, ".cache", "tools")), "bin")

# Prints the families the client library's parser reads from stdin, as JSON.
_PARSE = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(sys.stdin.read()):
    out.append({"name": f.name, "type": f.type, "documentation": f.documentation,
                "samples": [[s.name, s.labels, s.value] for s in f.samples]})
print(json.dumps(out))
"""


def _python_with_client() -> str | None:
    # Debian's package is importable by Debian's interpreter, which may not be the one running.
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python):
            probe = subprocess.run([python, "-c", "import prometheus_client.parser"],
                                   capture_output=True, timeout=30)
            if probe.returncode == 0:
                return python
    return None


def parse_families(text: str) -> list[dict]:
    """[{name, type, documentation, samples: [[name, labels, value]]}]; raises on bad text."""
    python = _python_with_client()
    if python is None:
        raise unittest.SkipTest("prometheus_client is not installed (Debian: python3-prometheus-client; "
                                "scripts/install-deps.sh installs it)")
    done = subprocess.run([python, "-c", _PARSE], input=text.encode(), capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("the Prometheus client's parser refused the exposition:\n"
                             + done.stderr.decode(errors="replace"))
    return json.loads(done.stdout)


def promtool() -> str:
    path = shutil.which("promtool") or os.path.join(TOOLS_BIN, "promtool")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("promtool is not available (scripts/install-deps.sh unpacks it)")
    return path


def promtool_check(text: str) -> tuple[int, str]:
    """The exit status and output of `promtool check metrics` (its lint included)."""
    done = subprocess.run([promtool(), "check", "metrics"], input=text.encode(), capture_output=True,
                          timeout=60)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def samples(families: list[dict], name: str) -> list[tuple[dict, float]]:
    """(labels, value) of every sample with this exact name."""
    return [(labels, value) for f in families for sample_name, labels, value in f["samples"]
            if sample_name == name]


def total(families: list[dict], name: str, **match) -> float:
    return sum(v for labels, v in samples(families, name)
               if all(labels.get(k) == want for k, want in match.items()))


CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def scrape(test, proxy):
    """The exposition's text and the families the Prometheus client's parser reads from it."""
    reply = proxy.request("GET", "/metrics")
    test.assertEqual(reply.status, 200)
    test.assertEqual(reply.header("content-type"), CONTENT_TYPE)
    text = reply.body.decode("utf-8")
    return text, parse_families(text)


def series(families, name):
    """{(route, streamed, model, profile): value} of a by-route family."""
    return {(l["route"], l["streamed"], l["model"], l["profile"]): v for l, v in samples(families, name)}
