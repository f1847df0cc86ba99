#!/usr/bin/env bash
# Install what is missing, build, and run every test (unit and black-box) with CTest.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
# The node packages of the real-client tests, exactly as locked; again only when the lock changed.
CLIENTS="$ROOT/tests/e2e/clients"
if [ ! -f "$CLIENTS/node_modules/.package-lock.json" ] ||
   [ "$CLIENTS/package-lock.json" -nt "$CLIENTS/node_modules/.package-lock.json" ]; then
  (cd "$CLIENTS" && npm ci --no-audit --no-fund)
fi
"$ROOT/scripts/build.sh" -DKESTORIN_TESTS=ON
cd "${BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300
