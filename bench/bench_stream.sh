#!/usr/bin/env bash
# Whole-service figures for the streaming path, on 127.0.0.1 in one run:
#   (a) time to first body byte and total time of a 40-event stream (events 5 ms apart by
#       default), sequential streams on fresh connections, to
#         direct   - the mock backend (bench/sse_mock.py),
#         nginx    - nginx as a plain reverse proxy with proxy_buffering off (one worker),
#         kestorin - the proxy, forwarding to the same mock,
#       one stream to each in turn;
#   (b) 1,000 concurrent slow streams (an event every 50 ms for ~5 s) through the proxy:
#       the proxy's peak RSS (VmHWM) and the events lost (must be 0).
#
# Usage: bench/bench_stream.sh [path/to/kestorin]   (default: $KESTORIN_BIN or build/kestorin)
# Env: BENCH_REPS (default 50), BENCH_EVENTS (40), BENCH_GAP_MS (5),
#      BENCH_STREAMS (1000), BENCH_SLOW_EVENTS (100), BENCH_SLOW_GAP_MS (50).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}" nginx python3
REPS="${BENCH_REPS:-50}"
EVENTS="${BENCH_EVENTS:-40}"
GAP_MS="${BENCH_GAP_MS:-5}"
STREAMS="${BENCH_STREAMS:-1000}"
SLOW_EVENTS="${BENCH_SLOW_EVENTS:-100}"
SLOW_GAP_MS="${BENCH_SLOW_GAP_MS:-50}"

# Every stream holds a client socket and a backend socket in the proxy, and the mock and
# the load client hold one each: lift the soft limit as far as the hard one allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((STREAMS * 2 + 256)) ]; then
  echo "fd limit $(ulimit -n) is too low for $STREAMS streams" >&2
  exit 1
fi

start_stream_targets
PROXY_PID="${PID[kestorin]}"

echo "(a) $EVENTS events ${GAP_MS} ms apart, $REPS sequential streams per target (targets in turn), $(nproc) CPUs"
python3 "$ROOT/bench/sse_client.py" latency \
  "direct=$MOCK_PORT,nginx=$RPROXY_PORT,kestorin=$PROXY_PORT" "$REPS" "$EVENTS" "$GAP_MS"

echo "(b) $STREAMS concurrent streams through kestorin, $SLOW_EVENTS events ${SLOW_GAP_MS} ms apart"
rss_before="$(awk '/^VmRSS/ {print $2}' "/proc/$PROXY_PID/status")"
python3 "$ROOT/bench/sse_client.py" load "$PROXY_PORT" "$STREAMS" "$SLOW_EVENTS" "$SLOW_GAP_MS"
hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$PROXY_PID/status")"
echo "kestorin RSS before the load ${rss_before} kB, peak (VmHWM) ${hwm} kB"
mid_errors="$(grep -c 'Stream mid-response disconnect' "$WORK/kestorin.log" || true)"
echo "kestorin mid-stream disconnects logged: $mid_errors"
