#!/usr/bin/env bash
# Whole-service figures for the streaming path, on 127.0.0.1 in one run:
#   (a) time to first body byte and total time of a 40-event stream (events 5 ms apart by
#       default), sequential streams on fresh connections, to
#         direct   - the mock backend (bench/sse_mock.py),
#         nginx    - nginx as a plain reverse proxy with proxy_buffering off (one worker),
#         kestorin - the proxy, forwarding to the same mock,
#       one stream to each in turn;
#   (b) 1,000 concurrent slow streams (an event every 50 ms for ~5 s) through the proxy:
#       the proxy's peak RSS (VmHWM) and the events lost (must be 0);
#   (c) throughput: wrk keeps 16 connections busy with `stream: true` POSTs answered by a
#       zero-delay mock (nginx serving a 41-event stream from a file as text/event-stream:
#       39 content deltas, the usage event, [DONE]), straight to the mock (direct, one
#       worker), through nginx as a reverse proxy with proxy_buffering off with one worker
#       (nginx-1w) and with one worker per CPU as the proxy runs a thread per CPU (nginx),
#       and through the proxy; the targets in turn for several rounds, then medians and the
#       proxy's ratios (requests/s, added p50, CPU per request) as in bench_nonstream.sh.
#       Other builds of the proxy (BENCH_BASELINE_BIN=path, BENCH_BUILDS="name=path ...") run
#       beside it under the same load, the builds taking turns at going first round by round.
#       Every target's body is first checked to be the mock's, byte for byte.
#
# Usage: bench/bench_stream.sh [path/to/kestorin]   (default: $KESTORIN_BIN or build/kestorin)
# Env: BENCH_PARTS (default "a b c"), BENCH_REPS (50), BENCH_EVENTS (40), BENCH_GAP_MS (5),
#      BENCH_STREAMS (1000), BENCH_SLOW_EVENTS (100), BENCH_SLOW_GAP_MS (50);
#      for (c) BENCH_ROUNDS (5), BENCH_DURATION (5s a run), BENCH_CONNECTIONS (16),
#      BENCH_THREADS (4), BENCH_STREAM_EVENTS (41).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}" nginx python3 wrk curl
PARTS="${BENCH_PARTS:-a b c}"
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

SSE_MOCK_PORT="$(free_port)"
RPROXY_1W_PORT="$(free_port)"
RPROXY_N_PORT="$(free_port)"
SSE_PROXY_PORT="$(free_port)"

part() { [[ " $PARTS " == *" $1 "* ]]; }

# N events of the shape OpenAI-compatible upstreams send: N-2 content deltas, the usage
# event (include_usage), [DONE].
sse_body() {
  local n=$1 i
  for ((i = 0; i < n - 2; i++)); do
    printf 'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","seq":%d,"choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}]}\n\n' "$i"
  done
  printf 'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":512,"completion_tokens":%d,"total_tokens":%d}}\n\n' $((n - 2)) $((512 + n - 2))
  printf 'data: [DONE]\n\n'
}

if part a || part b; then
  start_stream_targets
  PROXY_PID="${PID[kestorin]}"
fi
LOCAL_PORT="${LOCAL_PORT:-$(free_port)}"  # nothing listens: these requests never go local

if part a; then
  echo "(a) $EVENTS events ${GAP_MS} ms apart, $REPS sequential streams per target (targets in turn), $(nproc) CPUs"
  python3 "$ROOT/bench/sse_client.py" latency \
    "direct=$MOCK_PORT,nginx=$RPROXY_PORT,kestorin=$PROXY_PORT" "$REPS" "$EVENTS" "$GAP_MS"
fi

if part b; then
  echo "(b) $STREAMS concurrent streams through kestorin, $SLOW_EVENTS events ${SLOW_GAP_MS} ms apart"
  rss_before="$(awk '/^VmRSS/ {print $2}' "/proc/$PROXY_PID/status")"
  python3 "$ROOT/bench/sse_client.py" load "$PROXY_PORT" "$STREAMS" "$SLOW_EVENTS" "$SLOW_GAP_MS"
  hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$PROXY_PID/status")"
  echo "kestorin RSS before the load ${rss_before} kB, peak (VmHWM) ${hwm} kB"
  mid_errors="$(grep -c 'Stream mid-response disconnect' "$WORK/kestorin.log" || true)"
  echo "kestorin mid-stream disconnects logged: $mid_errors"
fi

if part c; then
  wrk_settings
  DURATION="${BENCH_DURATION:-5s}"
  CONNECTIONS="${BENCH_CONNECTIONS:-16}"
  THREADS="${BENCH_THREADS:-4}"
  ROUNDS="${BENCH_ROUNDS:-5}"
  STREAM_EVENTS="${BENCH_STREAM_EVENTS:-41}"
  export BENCH_BODY="$ROOT/bench/stream_body.json"
  sse_body "$STREAM_EVENTS" >"$WORK/sse_body.txt"
  start_nginx sse-mock "$ROOT/bench/nginx_sse_mock.conf.template" WORKERS="${BENCH_MOCK_WORKERS:-4}" PORT="$SSE_MOCK_PORT"
  cp "$WORK/sse_body.txt" "$WORK/sse-mock/events"
  # nginx's workers drop root: they must be able to reach the file.
  chmod o+x "$WORK"
  start_nginx nginx-1w "$ROOT/bench/nginx_proxy.conf.template" \
    WORKERS=1 PORT="$RPROXY_1W_PORT" MOCK_PORT="$SSE_MOCK_PORT" BUFFERING=off
  start_nginx nginx-n "$ROOT/bench/nginx_proxy.conf.template" \
    WORKERS=auto PORT="$RPROXY_N_PORT" MOCK_PORT="$SSE_MOCK_PORT" BUFFERING=off
  start_kestorin "$SSE_PROXY_PORT" "http://127.0.0.1:$SSE_MOCK_PORT/v1" \
    "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions" kestorin-c
  PORTS=("$SSE_MOCK_PORT" "$RPROXY_1W_PORT" "$RPROXY_N_PORT" "$SSE_PROXY_PORT")
  # The builds compared, the proxy first: NAME URL PID each.
  BUILDS=(kestorin "http://127.0.0.1:$SSE_PROXY_PORT/v1/chat/completions" "${PID[kestorin-c]}")
  NAMES=(kestorin)
  while IFS= read -r build; do
    [ -n "$build" ] || continue
    name="${build%%=*}"
    port="$(free_port)"
    BIN="${build#*=}" start_kestorin "$port" "http://127.0.0.1:$SSE_MOCK_PORT/v1" \
      "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions" "$name"
    PORTS+=("$port")
    BUILDS+=("$name" "http://127.0.0.1:$port/v1/chat/completions" "${PID[$name]}")
    NAMES+=("$name")
  done < <(other_builds)
  for port in "${PORTS[@]}"; do
    wait_listening "$port"
    curl -sSf -o "$WORK/got.txt" -m 5 -H 'content-type: application/json' \
      -H 'authorization: Bearer bench-token' --data-binary @"$BENCH_BODY" \
      "http://127.0.0.1:$port/v1/chat/completions"
    cmp -s "$WORK/got.txt" "$WORK/sse_body.txt" || { echo "port $port: not the mock's stream" >&2; exit 1; }
  done
  echo "(c) throughput: wrk $THREADS threads, $CONNECTIONS connections, $DURATION a run, $ROUNDS rounds," \
    "$STREAM_EVENTS events ($(wc -c <"$WORK/sse_body.txt") bytes) a stream, $(nproc) CPUs, builds: ${NAMES[*]}"
  RUNS="$WORK/stream_runs.txt"
  run_rounds "$RUNS" 3 \
    direct   "http://127.0.0.1:$SSE_MOCK_PORT/v1/chat/completions" "${PID[sse-mock]}" \
    nginx-1w "http://127.0.0.1:$RPROXY_1W_PORT/v1/chat/completions" "${PID[nginx-1w]}" \
    nginx    "http://127.0.0.1:$RPROXY_N_PORT/v1/chat/completions" "${PID[nginx-n]}" \
    "${BUILDS[@]}"
  others="$(IFS=,; echo "${NAMES[*]:1}")"
  python3 "$ROOT/bench/rounds.py" "$RUNS" direct kestorin nginx-1w,nginx "" "${others:-none}"
  routed_local="$(grep -c 'Fast routing' "$WORK/kestorin-c.log" || true)"
  echo "kestorin requests routed local (must be 0): $routed_local"
fi
