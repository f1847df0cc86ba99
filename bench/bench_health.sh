#!/usr/bin/env bash
# Whole-service throughput of "/health": the proxy against nginx returning the same
# document, both on loopback, measured the same way by wrk in the same run.
#
#   bench/bench_health.sh [path/to/kestorin]
#   env: BENCH_DURATION (default 10s), BENCH_CONNECTIONS (64), BENCH_THREADS (2)
#
# Prints requests/s and p50/p99 latency of each server and the proxy/nginx ratios.
# Everything it starts is stopped when it ends, also on failure or interrupt.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}" wrk nginx curl python3
wrk_settings
HEALTH='{"service":"kestorin","status":"healthy","version":"0.1.0"}'

check_body() {
  local name=$1 port=$2 body
  body="$(curl -sS --max-time 5 "http://127.0.0.1:$port/health")"
  if [[ "$body" != "$HEALTH" ]]; then
    echo "$name answered an unexpected /health body: $body" >&2
    exit 1
  fi
}

NGINX_PORT="$(free_port)"
start_nginx nginx "$ROOT/bench/nginx_health.conf.template" \
  WORKERS=2 PORT="$NGINX_PORT" BODY="$HEALTH"

# The proxy's backends are never contacted by /health: nothing listens on these ports.
PROXY_PORT="$(free_port)"
start_kestorin "$PROXY_PORT" "http://127.0.0.1:$(free_port)/v1" \
  "http://127.0.0.1:$(free_port)/v1/chat/completions"

wait_listening "$NGINX_PORT"
wait_listening "$PROXY_PORT"
check_body nginx "$NGINX_PORT"
check_body kestorin "$PROXY_PORT"

# Latency value with unit (e.g. 512.00us, 1.20ms, 2.00s) in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
    printf "%.0f", n * f }'
}

declare -A rps p50 p99 cpu_us
measure() {
  local name=$1 port=$2 pid=$3 out
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://127.0.0.1:$port/health" >/dev/null  # warm-up
  wrk_with_cpu "$pid" -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$port/health"
  out="$WRK_OUT"
  cpu_us[$name]="$WRK_CPU_US"
  echo "$out" >"$WORK/wrk-$name.txt"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "--- $name: wrk reported errors" >&2
    echo "$out" >&2
  fi
  rps[$name]="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50[$name]="$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
  p99[$name]="$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

measure nginx "$NGINX_PORT" "${PID[nginx]}"
measure kestorin "$PROXY_PORT" "${PID[kestorin]}"

echo "GET /health, wrk -t$THREADS -c$CONNECTIONS -d$DURATION on 127.0.0.1 ($(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
printf "%-10s %12s %10s %10s %14s\n" server "requests/s" "p50 us" "p99 us" "CPU us/request"
for name in nginx kestorin; do
  printf "%-10s %12.0f %10s %10s %14s\n" "$name" "${rps[$name]}" "${p50[$name]}" "${p99[$name]}" "${cpu_us[$name]}"
done
awk -v kr="${rps[kestorin]}" -v nr="${rps[nginx]}" \
    -v k50="${p50[kestorin]}" -v n50="${p50[nginx]}" \
    -v k99="${p99[kestorin]}" -v n99="${p99[nginx]}" 'BEGIN {
  printf "kestorin/nginx: throughput %.2f, p50 latency %.2f, p99 latency %.2f",
         kr / nr, k50 / (n50 ? n50 : 1), k99 / (n99 ? n99 : 1) }'
awk -v kc="${cpu_us[kestorin]}" -v nc="${cpu_us[nginx]}" 'BEGIN { printf ", CPU per request %.2f\n", kc / nc }'
