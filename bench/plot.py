"""Latency percentiles per target from the bench/results/*.txt files, as one PNG."""
import pathlib
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def health(text):
    rows = {}
    for m in re.finditer(r"^(nginx|kestorin)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", text, re.M):
        rows[m[1]] = {"p50": float(m[3]) / 1000, "p99": float(m[4]) / 1000}
    return rows


def nonstream(text):
    rows = {}
    for m in re.finditer(r"^(\w+)\s+rps=\S+ p50_ms=([\d.]+) p99_ms=([\d.]+)", text, re.M):
        rows[m[1]] = {"p50": float(m[2]), "p99": float(m[3])}
    return rows


def stream(text):
    rows = {}
    for m in re.finditer(r"^(\w+)\s+ttfb_ms median=([\d.]+) p95=([\d.]+)", text, re.M):
        rows[m[1]] = {"p50": float(m[2]), "p95": float(m[3])}
    return rows


def main(out_dir):
    out = pathlib.Path(out_dir)
    panels = [
        ("GET /health (wrk, 64 conns)", health, "health.txt"),
        ("2 KB chat POST (wrk, 64 conns)", nonstream, "nonstream.txt"),
        ("SSE time to first byte", stream, "stream.txt"),
    ]
    fig, axes = plt.subplots(1, len(panels), figsize=(15, 4.5))
    for ax, (title, parse, name) in zip(axes, panels):
        path = out / name
        rows = parse(path.read_text()) if path.exists() else {}
        ax.set_title(title)
        ax.set_ylabel("latency (ms)")
        if not rows:
            ax.text(0.5, 0.5, "no data", ha="center", transform=ax.transAxes)
            continue
        targets = list(rows)
        keys = list(next(iter(rows.values())))
        width = 0.8 / len(keys)
        for i, key in enumerate(keys):
            xs = [t + i * width for t in range(len(targets))]
            bars = ax.bar(xs, [rows[t][key] for t in targets], width, label=key)
            ax.bar_label(bars, fmt="%.2f", fontsize=7)
        ax.set_xticks([t + width * (len(keys) - 1) / 2 for t in range(len(targets))], targets)
        ax.legend()
    fig.tight_layout()
    fig.savefig(out / "latency.png", dpi=110)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "bench/results")
