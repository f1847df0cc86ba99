#!/usr/bin/env bash
# Installs every missing build and test dependency from Debian's packages.
# Does nothing when all of them are present; runs apt-get update only when it has to install.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config make git
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev ca-certificates
  libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev libtcmalloc-minimal4
  googletest libgtest-dev libgmock-dev
  python3 curl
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

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
