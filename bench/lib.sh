# shellcheck shell=bash
# Shared by the whole-service benchmarks (sourced, not run): free ports, readiness, nginx
# and the proxy started in the foreground under one work dir, and one trap that stops
# everything started and removes the work dir, also on failure or interrupt.
#
#   source "$(dirname "$0")/lib.sh"
#   bench_init "${1:-}" wrk nginx curl      # sets ROOT, BIN and WORK
#   start_nginx mock "$ROOT/bench/nginx_mock.conf.template" PORT="$MOCK_PORT"
#   start_kestorin "$PROXY_PORT" "http://127.0.0.1:$MOCK_PORT/v1" "$LOCAL_URL"
#   wait_listening "$MOCK_PORT"
# Pids are recorded by name in PID (PID[mock], PID[kestorin]).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_PIDS=()
declare -A PID=()
WORK=""

bench_cleanup() {
  local pid
  # Plain TERM: background jobs of a non-interactive shell ignore SIGINT and SIGQUIT.
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$WORK" ] && [ -z "${BENCH_KEEP_WORK:-}" ]; then rm -rf "$WORK"; fi
}

# BIN_ARG TOOL...: the proxy binary is BIN_ARG, else $KESTORIN_BIN, else build/kestorin.
# Fails before starting anything when it or a tool is missing.
bench_init() {
  BIN="${1:-${KESTORIN_BIN:-$ROOT/build/kestorin}}"
  shift
  local tool missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]} (scripts/install-deps.sh bench installs them)" >&2
    exit 1
  fi
  [ -x "$BIN" ] || { echo "no kestorin binary at $BIN (build first or pass its path)" >&2; exit 1; }
  WORK="$(mktemp -d /tmp/kestorin-bench.XXXXXX)"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Polls (bounded, about 10 s) until something accepts connections on 127.0.0.1:PORT.
wait_listening() {
  local port=$1
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$port" >&2
  return 1
}

# NAME COMMAND...: runs COMMAND in the background with its output in $WORK/NAME.log and
# records its pid under NAME.
# shellcheck disable=SC2034  # PID is read by the scripts
spawn() {
  local name=$1
  shift
  "$@" >"$WORK/$name.log" 2>&1 &
  PID[$name]=$!
  BENCH_PIDS+=("$!")
}

# NAME TEMPLATE KEY=VALUE...: nginx in the foreground with its own prefix $WORK/NAME (not
# the system service), its configuration TEMPLATE with every @KEY@ replaced by VALUE.
# Paths in the templates are relative, so they resolve under that prefix.
start_nginx() {
  local name=$1 template=$2 conf pair
  shift 2
  # The comments name the placeholders; they stay out of the filled-in copy.
  conf="$(grep -v '^#' "$template")"
  for pair in "$@"; do
    # Quoted replacement: "&" in a value stays literal.
    conf="${conf//"@${pair%%=*}@"/"${pair#*=}"}"
  done
  if [[ "$conf" =~ @[A-Z_]+@ ]]; then
    echo "$template: ${BASH_REMATCH[0]} not filled in" >&2
    exit 1
  fi
  mkdir -p "$WORK/$name"
  printf '%s\n' "$conf" >"$WORK/$name/nginx.conf"
  spawn "$name" "$(command -v nginx || echo /usr/sbin/nginx)" -p "$WORK/$name" -c "$WORK/$name/nginx.conf" -e "$WORK/$name/error.log"
}

# PORT UPSTREAM_URL LOCAL_URL: the proxy on 127.0.0.1:PORT forwarding remote requests to
# UPSTREAM_URL and local ones to LOCAL_URL. Console logging stays on at info, as shipped,
# but goes to $WORK/kestorin.log rather than a terminal.
# The wrk load every whole-service run uses: BENCH_DURATION (default 10s),
# BENCH_CONNECTIONS (64), BENCH_THREADS (2).
wrk_settings() {
  DURATION="${BENCH_DURATION:-10s}"
  CONNECTIONS="${BENCH_CONNECTIONS:-64}"
  THREADS="${BENCH_THREADS:-2}"
}

# PORT UPSTREAM LOCAL [NAME [ENV=VALUE...]]: the proxy under NAME (default kestorin), started
# with the extra environment given.
start_kestorin() {
  local name="${4:-kestorin}"
  cat >"$WORK/$name.yaml" <<YAML
server:
  bind: "127.0.0.1:$1"
  upstream_url: "$2"
llm:
  endpoint: "$3"
logging:
  level: "info"
YAML
  spawn "$name" env NO_COLOR=1 "${@:5}" "$BIN" --config "$WORK/$name.yaml"
}

# The other builds of the proxy a run compares with $BIN, one "NAME=PATH" a line: those of
# BENCH_BUILDS (words "NAME=PATH ..."), then baseline=$BENCH_BASELINE_BIN when that is set.
other_builds() {
  local build
  for build in ${BENCH_BUILDS:-}; do echo "$build"; done
  if [ -n "${BENCH_BASELINE_BIN:-}" ]; then echo "baseline=$BENCH_BASELINE_BIN"; fi
}

# The streaming benchmarks' three servers, listening when this returns: the SSE mock
# (bench/sse_mock.py) on MOCK_PORT, nginx in front of it with buffering off and one worker on
# RPROXY_PORT, and the proxy forwarding to it on PROXY_PORT (LOCAL_PORT: nothing listens,
# no request goes local).
# shellcheck disable=SC2034  # the ports are read by the scripts
start_stream_targets() {
  MOCK_PORT="$(free_port)"
  RPROXY_PORT="$(free_port)"
  PROXY_PORT="$(free_port)"
  LOCAL_PORT="$(free_port)"
  spawn mock python3 "$ROOT/bench/sse_mock.py" "$MOCK_PORT"
  start_nginx nginx "$ROOT/bench/nginx_proxy.conf.template" \
    WORKERS=1 PORT="$RPROXY_PORT" MOCK_PORT="$MOCK_PORT" BUFFERING=off
  start_kestorin "$PROXY_PORT" "http://127.0.0.1:$MOCK_PORT/v1" \
    "http://127.0.0.1:$LOCAL_PORT/v1/chat/completions"
  wait_listening "$MOCK_PORT"
  wait_listening "$RPROXY_PORT"
  wait_listening "$PROXY_PORT"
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

# CPU microseconds per request from two cpu_ticks readings and a request count.
cpu_us_per_request() {
  awk -v t=$(($2 - $1)) -v hz="$(getconf CLK_TCK)" -v n="$3" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }'
}

# PID WRK_ARG...: one wrk run; WRK_OUT is its output and WRK_CPU_US the CPU time PID (with
# its children) spent per request meanwhile, in microseconds.
# shellcheck disable=SC2034  # WRK_OUT and WRK_CPU_US are read by the scripts
wrk_with_cpu() {
  local pid=$1 before after requests
  shift
  before="$(cpu_ticks "$pid")"
  WRK_OUT="$(wrk "$@")"
  after="$(cpu_ticks "$pid")"
  requests="$(awk '/requests in/ {print $1}' <<<"$WRK_OUT")"
  WRK_CPU_US="$(cpu_us_per_request "$before" "$after" "$requests")"
}

# NAME URL PID: one wrk run of the chat POST in $BENCH_BODY (bench/chat_post.lua) against URL,
# printed as one line "NAME rps=... cpu_us_per_request=..." (the CPU time PID itself spent per
# request). Uses THREADS, CONNECTIONS and DURATION (wrk_settings).
run_target() {
  local line
  wrk_with_cpu "$3" -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s \
    -s "$ROOT/bench/chat_post.lua" "$2"
  line="$(grep '^RESULT' <<<"$WRK_OUT")"
  printf '%-9s %s cpu_us_per_request=%s\n' "$1" "${line#RESULT }" "$WRK_CPU_US"
}

# RUNS FIXED NAME URL PID [NAME URL PID...]: ROUNDS rounds of run_target against each URL, so
# that a slow stretch of the machine hits every target alike: the first FIXED targets in the
# order given, then the others (builds compared with each other) taking turns at going first,
# so that none always runs on the machine state another left behind. Each line prefixed
# "round N: ", on stdout and appended to RUNS for bench/rounds.py.
run_rounds() {
  local runs=$1 fixed=$2 round i
  shift 2
  local targets=("$@")
  local count=$((${#targets[@]} / 3)) turns=$((${#targets[@]} / 3 - fixed))
  for round in $(seq "$ROUNDS"); do
    for ((i = 0; i < count; i++)); do
      local t=$i
      if ((i >= fixed)); then t=$((fixed + (i - fixed + round) % turns)); fi
      run_target "${targets[t * 3]}" "${targets[t * 3 + 1]}" "${targets[t * 3 + 2]}"
    done | sed "s/^/round $round: /" | tee -a "$runs"
  done
}
