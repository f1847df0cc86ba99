#!/usr/bin/env bash
# Whole-service figures for the non-streaming path: the same 2 KB POST sent with wrk to
#   direct  - the mock upstream (nginx `return 200` with a fixed chat completion),
#   nginx   - nginx as a plain keep-alive reverse proxy in front of the mock,
#   kestorin - the proxy, forwarding to the same mock,
# all on 127.0.0.1, one after the other in one run. Prints requests/s, p50 and p99.
#
# Usage: bench/bench_nonstream.sh [path/to/kestorin]   (default: $KESTORIN_BIN or build/kestorin)
# Env: BENCH_DURATION (default 10s), BENCH_CONNECTIONS (64), BENCH_THREADS (2).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-${KESTORIN_BIN:-$ROOT/build/kestorin}}"
DURATION="${BENCH_DURATION:-10s}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-2}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install wrk nginx-light curl)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no kestorin binary at $BIN" >&2; exit 1; }

WORK="$(mktemp -d /tmp/kestorin-bench.XXXXXX)"
NGINX_PID=""
PROXY_PID=""
cleanup() {
  [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null && wait "$PROXY_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Polls until the URL answers a POST (bounded).
wait_ready() {
  local url="$1"
  for _ in $(seq 1 200); do
    if curl -s -o /dev/null -m 1 -X POST -H 'content-type: application/json' \
         --data-binary @"$ROOT/bench/nonstream_body.json" "$url"; then
      return 0
    fi
    sleep 0.05
  done
  echo "not ready: $url" >&2
  return 1
}

MOCK_PORT="$(free_port)"
RPROXY_PORT="$(free_port)"
PROXY_PORT="$(free_port)"
LOCAL_PORT="$(free_port)"  # nothing listens: requests of this body never go local

mkdir -p "$WORK/nginx"
sed -e "s|@PREFIX@|$WORK/nginx|g" -e "s|@MOCK_PORT@|$MOCK_PORT|g" -e "s|@RPROXY_PORT@|$RPROXY_PORT|g" \
  "$ROOT/bench/nginx_nonstream.conf.template" > "$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
NGINX_PID=$!

cat > "$WORK/kestorin.yaml" <<YAML
server:
  bind: "127.0.0.1:$PROXY_PORT"
  upstream_url: "http://127.0.0.1:$MOCK_PORT/v1"
llm:
  endpoint: "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions"
logging:
  level: "info"
YAML
# Console logging stays on (info, as shipped) but goes to a file, not a terminal.
"$BIN" --config "$WORK/kestorin.yaml" > "$WORK/kestorin.log" 2>&1 &
PROXY_PID=$!

wait_ready "http://127.0.0.1:$MOCK_PORT/v1/chat/completions"
wait_ready "http://127.0.0.1:$RPROXY_PORT/v1/chat/completions"
wait_ready "http://127.0.0.1:$PROXY_PORT/v1/chat/completions"

run() {
  local name="$1" url="$2" line
  line="$(BENCH_BODY="$ROOT/bench/nonstream_body.json" wrk -t"$THREADS" -c"$CONNECTIONS" \
            -d"$DURATION" --timeout 10s -s "$ROOT/bench/nonstream_post.lua" "$url" | grep '^RESULT')"
  printf '%-9s %s\n' "$name" "${line#RESULT }"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION each, body $(wc -c < "$ROOT/bench/nonstream_body.json") bytes, $(nproc) CPUs"
run direct   "http://127.0.0.1:$MOCK_PORT/v1/chat/completions"
run nginx    "http://127.0.0.1:$RPROXY_PORT/v1/chat/completions"
run kestorin "http://127.0.0.1:$PROXY_PORT/v1/chat/completions"
