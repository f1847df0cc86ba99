#!/usr/bin/env bash
# Install what is missing, build, and run every test (unit and black-box) with CTest.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
# The node packages of the real-client and browser tests, exactly as locked; again only when a
# lock changed.
for package in "$ROOT/tests/e2e/clients" "$ROOT/tests/e2e/browser"; do
  if [ ! -f "$package/node_modules/.package-lock.json" ] ||
     [ "$package/package-lock.json" -nt "$package/node_modules/.package-lock.json" ]; then
    (cd "$package" && npm ci --no-audit --no-fund)
  fi
done
"$ROOT/scripts/build.sh" -DKESTORIN_TESTS=ON
cd "${BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300
