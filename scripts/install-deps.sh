#!/usr/bin/env bash
# Installs every missing build and test dependency from Debian's packages.
# Does nothing when all of them are present; runs apt-get update only when it has to install.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

PACKAGES=(
  g++ cmake ninja-build pkg-config make git
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev ca-certificates
  libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev libtcmalloc-minimal4
  googletest libgtest-dev libgmock-dev
  python3 curl python3-prometheus-client
  chromium
)
# The real-client tests run the openai package on Node. A node from elsewhere (with its own npm)
# is kept: Debian's npm would conflict with it.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
# Extra groups on request: "bench" for the benchmark tools.
for group in "$@"; do
  case "$group" in
    bench) PACKAGES+=(libbenchmark-dev wrk nginx-light gnuplot-nox) ;;
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
updated=""
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# promtool (the metrics test lints /metrics with it) and the Prometheus server beside it, taken
# out of Debian's prometheus package without installing it: installing would also set up and
# start a Prometheus service. Unpacked once into .cache/tools (or $KESTORIN_TOOLS_DIR).
TOOLS="${KESTORIN_TOOLS_DIR:-$ROOT/.cache/tools}"
if ! command -v promtool >/dev/null 2>&1 && [ ! -x "$TOOLS/bin/promtool" ]; then
  deb="$(mktemp -d)"
  fetch() { (cd "$deb" && apt-get download -q prometheus >/dev/null 2>&1); }
  if ! fetch && [ -z "$updated" ]; then $SUDO apt-get update -qq && fetch || true; fi
  if ls "$deb"/prometheus_*.deb >/dev/null 2>&1 && dpkg-deb -x "$deb"/prometheus_*.deb "$deb/x"; then
    mkdir -p "$TOOLS/bin"
    cp "$deb/x/usr/bin/promtool" "$deb/x/usr/bin/prometheus" "$TOOLS/bin/"
    echo "Unpacked promtool and prometheus into $TOOLS/bin"
  else
    echo "warning: could not fetch Debian's prometheus package; the promtool checks will be skipped" >&2
  fi
  rm -rf "$deb"
fi
