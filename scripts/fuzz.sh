#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60)
# on a copy of its seed corpus. New inputs stay in build-fuzz/corpus; crashes fail the run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
"$ROOT/scripts/install-deps.sh" fuzz
CC=clang CXX=clang++ cmake -S "$ROOT/fuzz" -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
for target in chat_request config_yaml sse_scanner upstream_answer http1_request messages_request messages_stream \
    rate_limit_figures http_client; do
  corpus="$BUILD_DIR/corpus/$target"
  # Each http_client input is a whole exchange over loopback, twice: short answers suffice.
  max_len=65536
  if [ "$target" = http_client ]; then max_len=4096; fi
  mkdir -p "$corpus" "$BUILD_DIR/artifacts/$target"
  cp -n "$ROOT/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  echo "== fuzz_$target for ${SECONDS_EACH}s"
  "$BUILD_DIR/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$BUILD_DIR/artifacts/$target/" -print_final_stats=1 \
    "$corpus" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' || true
  if ls "$BUILD_DIR/artifacts/$target/"crash-* >/dev/null 2>&1; then
    echo "fuzz_$target found a crash: $(ls "$BUILD_DIR/artifacts/$target/")" >&2
    exit 1
  fi
done
