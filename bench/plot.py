"""Latency percentiles per target from the bench/results/*.txt files, as one PNG.

Parses the three whole-service reports and draws them with gnuplot (Debian's gnuplot-nox)."""
import pathlib
import re
import subprocess
import sys


def health(text):
    rows = {}
    for m in re.finditer(r"^(nginx|kestorin)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", text, re.M):
        rows[m[1]] = (float(m[3]) / 1000, float(m[4]) / 1000)
    return rows


def nonstream(text):
    rows = {}
    for m in re.finditer(r"^([\w-]+)\s+rps=\S+ p50_ms=([\d.]+) p99_ms=([\d.]+)", text, re.M):
        rows[m[1]] = (float(m[2]), float(m[3]))
    return rows


def stream(text):
    rows = {}
    for m in re.finditer(r"^(\w+)\s+ttfb_ms median=([\d.]+) p95=([\d.]+)", text, re.M):
        rows[m[1]] = (float(m[2]), float(m[3]))
    return rows


PANELS = [
    ("GET /health, wrk 64 connections", health, "health.txt", ("p50", "p99")),
    ("2 KB chat POST, wrk 64 connections", nonstream, "nonstream.txt", ("p50", "p99")),
    ("SSE time to first byte", stream, "stream.txt", ("median", "p95")),
]


def main(out_dir):
    out = pathlib.Path(out_dir)
    script = ['set terminal pngcairo size 1500,480 font ",10"',
              f'set output "{out / "latency.png"}"',
              "set multiplot layout 1,3",
              "set style data histograms", "set style histogram clustered gap 1",
              "set style fill solid 0.8 border -1", "set ylabel 'latency (ms)'",
              "set yrange [0:*]", "set key top left", "set grid ytics"]
    for i, (title, parse, name, labels) in enumerate(PANELS):
        path = out / name
        rows = parse(path.read_text()) if path.exists() else {}
        data = out / f"plot-{i}.dat"
        data.write_text("".join(f"{t} {a} {b}\n" for t, (a, b) in rows.items()) or "none 0 0\n")
        script.append(f"set title '{title}'")
        script.append(f"plot '{data}' using 2:xtic(1) title '{labels[0]}', "
                      f"'' using 3 title '{labels[1]}'")
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    for i in range(len(PANELS)):
        (out / f"plot-{i}.dat").unlink()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "bench/results")
