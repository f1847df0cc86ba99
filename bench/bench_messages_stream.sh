#!/usr/bin/env bash
# The cost of the Messages front door's stream translation, in one run on 127.0.0.1: CPU time
# per streamed answer (40 content events, usage, [DONE] from bench/sse_mock.py) spent by
#   nginx              - nginx as a plain reverse proxy, proxy_buffering off, one worker,
#   kestorin-chat      - the proxy relaying the chat-completions stream as it comes,
#   kestorin-messages  - the proxy answering a Messages API request from the same
#                        chat-completions upstream, every chunk translated into Messages events,
# the targets in turn for several rounds; medians and ratios to nginx.
#
# Usage: bench/bench_messages_stream.sh [path/to/kestorin]
# Env: BENCH_ROUNDS (default 5), BENCH_STREAMS (1000 per round and target), BENCH_CONCURRENCY (16).
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
bench_init "${1:-}" nginx python3
ROUNDS="${BENCH_ROUNDS:-5}"
STREAMS="${BENCH_STREAMS:-1000}"
CONCURRENCY="${BENCH_CONCURRENCY:-16}"

start_stream_targets

nginx_pids="${PID[nginx]}"
for child in $(pgrep -P "${PID[nginx]}" || true); do nginx_pids="$nginx_pids+$child"; done
echo "$ROUNDS rounds of $STREAMS streams per target, $CONCURRENCY at a time, targets in turn, $(nproc) CPUs"
python3 "$ROOT/bench/stream_cpu.py" "$ROUNDS" "$STREAMS" "$CONCURRENCY" \
  "nginx=$RPROXY_PORT,/v1/chat/completions,$nginx_pids" \
  "kestorin-chat=$PROXY_PORT,/v1/chat/completions,${PID[kestorin]}" \
  "kestorin-messages=$PROXY_PORT,/v1/messages,${PID[kestorin]}"
