#!/usr/bin/env bash
# Whole-service figures for the non-streaming path: the same 2 KB POST sent with wrk to
#   direct   - the mock upstream (nginx `return 200` with a fixed chat completion, one worker),
#   nginx-1w - nginx as a plain keep-alive reverse proxy in front of the mock, one worker,
#   nginx    - the same reverse proxy with one worker per CPU, as the proxy runs,
#   kestorin - the proxy, forwarding to the same mock,
# all on 127.0.0.1, one after the other in one run. The mock and each reverse proxy are
# separate nginx processes, so nginx's hop to the mock crosses a socket as the proxy's does.
# The four run in turn, for several rounds, so that a slow stretch of the machine hits every
# target alike. Prints each run, then per target the medians of requests/s, p50, p99 and the
# CPU time the target itself spends per request, and the proxy's ratios to both nginx setups
# (from the medians, and the median of the ratios taken within each round).
#
# Usage: bench/bench_nonstream.sh [path/to/kestorin]   (default: $KESTORIN_BIN or build/kestorin)
# Env: BENCH_ROUNDS (default 5), BENCH_DURATION (5s a run), BENCH_CONNECTIONS (64), BENCH_THREADS (2);
# BENCH_CURL_AB=1 adds a fifth target, `via-curl`: the same proxy binary sending its upstream
# requests through libcurl instead of its own plain-HTTP client (the two clients compared).
# BENCH_SCRAPE=1 adds `scraped`: the same proxy process measured again while a scraper fetches
# /metrics and /stats (what the dashboard polls) every second. BENCH_BASELINE_BIN=path adds
# `baseline`: another build of the proxy (say, of the main branch) under the same load, and
# BENCH_BUILDS="name=path ..." more builds under their names. BENCH_CLOSE=1: every request on a
# connection of its own (Connection: close), for clients that do not keep connections.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}" wrk nginx curl python3
wrk_settings
DURATION="${BENCH_DURATION:-5s}"
ROUNDS="${BENCH_ROUNDS:-5}"
BODY="$ROOT/bench/nonstream_body.json"

MOCK_PORT="$(free_port)"
RPROXY_1W_PORT="$(free_port)"
RPROXY_PORT="$(free_port)"
CURL_PROXY_PORT="$(free_port)"
PROXY_PORT="$(free_port)"
LOCAL_PORT="$(free_port)"  # nothing listens: requests of this body never go local

start_nginx mock "$ROOT/bench/nginx_mock.conf.template" PORT="$MOCK_PORT"
start_nginx nginx-1w "$ROOT/bench/nginx_proxy.conf.template" \
  WORKERS=1 PORT="$RPROXY_1W_PORT" MOCK_PORT="$MOCK_PORT" BUFFERING=on
start_nginx nginx "$ROOT/bench/nginx_proxy.conf.template" \
  WORKERS=auto PORT="$RPROXY_PORT" MOCK_PORT="$MOCK_PORT" BUFFERING=on
start_kestorin "$PROXY_PORT" "http://127.0.0.1:$MOCK_PORT/v1" \
  "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions"
PORTS=("$MOCK_PORT" "$RPROXY_1W_PORT" "$RPROXY_PORT" "$PROXY_PORT")
if [[ "${BENCH_CURL_AB:-}" == 1 ]]; then
  start_kestorin "$CURL_PROXY_PORT" "http://127.0.0.1:$MOCK_PORT/v1" \
    "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions" via-curl KESTORIN_BENCH_PLAIN_VIA_CURL=1
  PORTS+=("$CURL_PROXY_PORT")
fi
declare -A BUILD_PORT=()
while IFS= read -r build; do
  [ -n "$build" ] || continue
  name="${build%%=*}"
  BUILD_PORT[$name]="$(free_port)"
  BIN="${build#*=}" start_kestorin "${BUILD_PORT[$name]}" "http://127.0.0.1:$MOCK_PORT/v1" \
    "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions" "$name"
  PORTS+=("${BUILD_PORT[$name]}")
done < <(other_builds)

# Every target must answer the body with a 2xx before it is measured.
for port in "${PORTS[@]}"; do
  wait_listening "$port"
  curl -sSf -o /dev/null -m 5 -H 'content-type: application/json' \
    -H 'authorization: Bearer bench-token' --data-binary @"$BODY" \
    "http://127.0.0.1:$port/v1/chat/completions"
done

# The CPU time is the target's own (the mock's for direct): a shared machine gives each a
# varying share, the time a request costs it stays put.
export BENCH_BODY="$BODY"
# Fetches /metrics and /stats once a second for about one run, then stops by itself.
scraper() {
  local port=$1 seconds=${DURATION%s}
  for _ in $(seq $((seconds + 2))); do
    curl -s -o /dev/null "http://127.0.0.1:$port/metrics"
    curl -s -o /dev/null "http://127.0.0.1:$port/stats"
    sleep 1
  done
}

run_scraped() {
  local pid
  scraper "$PROXY_PORT" &
  pid=$!
  run_target scraped "http://127.0.0.1:$PROXY_PORT/v1/chat/completions" "${PID[kestorin]}"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION a run, $ROUNDS rounds," \
  "body $(wc -c < "$BODY") bytes, $(nproc) CPUs"
# The proxy and the variants compared with it take turns at going first, round by round, so
# that none always runs on the machine state another left behind.
VARIANTS=(kestorin)
if [[ -n "${PID[via-curl]:-}" ]]; then VARIANTS+=(via-curl); fi
if [[ "${BENCH_SCRAPE:-}" == 1 ]]; then VARIANTS+=(scraped); fi
VARIANTS+=("${!BUILD_PORT[@]}")
run_variant() {
  case "$1" in
    kestorin) run_target kestorin "http://127.0.0.1:$PROXY_PORT/v1/chat/completions" "${PID[kestorin]}" ;;
    via-curl) run_target via-curl "http://127.0.0.1:$CURL_PROXY_PORT/v1/chat/completions" "${PID[via-curl]}" ;;
    scraped) run_scraped ;;
    *) run_target "$1" "http://127.0.0.1:${BUILD_PORT[$1]}/v1/chat/completions" "${PID[$1]}" ;;
  esac
}

RUNS="$WORK/nonstream_runs.txt"
for round in $(seq "$ROUNDS"); do
  {
    run_target direct   "http://127.0.0.1:$MOCK_PORT/v1/chat/completions" "${PID[mock]}"
    run_target nginx-1w "http://127.0.0.1:$RPROXY_1W_PORT/v1/chat/completions" "${PID[nginx-1w]}"
    run_target nginx    "http://127.0.0.1:$RPROXY_PORT/v1/chat/completions" "${PID[nginx]}"
    for i in "${!VARIANTS[@]}"; do
      run_variant "${VARIANTS[$(((i + round) % ${#VARIANTS[@]}))]}"
    done
  } | sed "s/^/round $round: /" | tee -a "$RUNS"
done

python3 "$ROOT/bench/rounds.py" "$RUNS" direct kestorin nginx-1w,nginx via-curl \
  "$(IFS=,; echo "scraped,${!BUILD_PORT[*]}")"
