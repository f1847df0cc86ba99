#!/usr/bin/env bash
# Every benchmark in one go: the micro benchmarks of the hot functions, then the
# whole-service runs against nginx on 127.0.0.1 (/health, a 2 KB non-streaming chat
# request, SSE streams, SSE streams translated for the Messages front door). Results go to bench/results/, with a latency plot
# (bench/results/latency.png). Loopback only; every run stops by itself.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
OUT="$ROOT/bench/results"
"$ROOT/scripts/install-deps.sh" bench
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTORIN_TESTS=OFF \
  -DKESTORIN_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
mkdir -p "$OUT"
export KESTORIN_BIN="$BUILD_DIR/kestorin"

{
  echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
       "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "kernel: $(uname -r); load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
} | tee "$OUT/machine.txt"

echo "== micro benchmarks"
"$BUILD_DIR/bench/micro_types" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  | tee "$OUT/micro.txt"
"$BUILD_DIR/bench/micro_messages" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  | tee "$OUT/micro_messages.txt"
echo "== /health"
"$ROOT/bench/bench_health.sh" "$KESTORIN_BIN" | tee "$OUT/health.txt"
echo "== non-streaming chat"
"$ROOT/bench/bench_nonstream.sh" "$KESTORIN_BIN" | tee "$OUT/nonstream.txt"
echo "== streaming chat"
"$ROOT/bench/bench_stream.sh" "$KESTORIN_BIN" | tee "$OUT/stream.txt"
echo "== streaming through the Messages front door"
"$ROOT/bench/bench_messages_stream.sh" "$KESTORIN_BIN" | tee "$OUT/messages_stream.txt"

python3 "$ROOT/bench/plot.py" "$OUT" && echo "plot: $OUT/latency.png"
