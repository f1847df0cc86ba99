#!/usr/bin/env bash
# The whole test suite again, against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, or $SANITIZE_BUILD_DIR). Any report fails it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${SANITIZE_BUILD_DIR:-$ROOT/build-asan}"
"$ROOT/scripts/install-deps.sh"
# -O1 without debug info: quick to build, still fast enough for the black-box tests.
BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/build.sh" -DKESTORIN_TESTS=ON -DKESTORIN_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 300
