#!/usr/bin/env bash
# Quick start: install what is missing, build, and run the proxy on config/default.yaml.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" -DKESTORIN_TESTS=OFF
cd "$ROOT"
exec "${BUILD_DIR:-$ROOT/build}/kestorin" --config config/default.yaml "$@"
