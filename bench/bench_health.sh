#!/usr/bin/env bash
# Whole-service throughput of "/health": the proxy against nginx returning the same
# document, both on loopback, measured the same way by wrk in the same run.
#
#   bench/bench_health.sh [path/to/kestorin]
#   env: DURATION (seconds, default 10), CONNECTIONS (64), THREADS (2)
#
# Prints requests/s and p50/p99 latency of each server and the proxy/nginx ratios.
# Everything it starts is stopped when it ends, also on failure or interrupt.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-${KESTORIN_BIN:-$ROOT/build/kestorin}}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
HEALTH='{"service":"kestorin","status":"healthy","version":"0.1.0"}'

if [[ ! -x "$BIN" ]]; then
  echo "kestorin binary not found at $BIN (build first or pass its path)" >&2
  exit 1
fi

need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

WORK="$(mktemp -d /tmp/kestorin-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$port" >&2
  return 1
}

check_body() {
  local name=$1 port=$2 body
  body="$(curl -sS --max-time 5 "http://127.0.0.1:$port/health")"
  if [[ "$body" != "$HEALTH" ]]; then
    echo "$name answered an unexpected /health body: $body" >&2
    exit 1
  fi
}

# --- nginx: own prefix and configuration, not the system service
NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/client_body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    default_type application/json;
    location / { return 200 '$HEALTH'; }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/logs/error.log" &
NGINX_PID=$!
pids+=("$NGINX_PID")

# --- the proxy with its defaults; its backends are never contacted by /health
PROXY_PORT="$(free_port)"
cat >"$WORK/kestorin.yaml" <<EOF
server:
  bind: "127.0.0.1:$PROXY_PORT"
EOF
NO_COLOR=1 "$BIN" --config "$WORK/kestorin.yaml" >"$WORK/kestorin.log" 2>&1 &
PROXY_PID=$!
pids+=("$PROXY_PID")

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

# CPU time (user + system, clock ticks) of a process and its children's live threads: the
# proxy's workers, or nginx's master and workers. On a shared machine requests/s follows
# the CPU share a server gets; CPU time per request does not.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

declare -A rps p50 p99 cpu_us
measure() {
  local name=$1 port=$2 pid=$3 out before after requests
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "http://127.0.0.1:$port/health" >/dev/null  # warm-up
  before="$(cpu_ticks "$pid")"
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "http://127.0.0.1:$port/health")"
  after="$(cpu_ticks "$pid")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  cpu_us[$name]="$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')"
  echo "$out" >"$WORK/wrk-$name.txt"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "--- $name: wrk reported errors" >&2
    echo "$out" >&2
  fi
  rps[$name]="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50[$name]="$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
  p99[$name]="$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

measure nginx "$NGINX_PORT" "$NGINX_PID"
measure kestorin "$PROXY_PORT" "$PROXY_PID"

echo "GET /health, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s on 127.0.0.1 ($(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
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
