#!/usr/bin/env bash
# Installs what is missing, builds the receiver and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${LECTERNIX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLECTERNIX_WERROR=ON >/dev/null
cmake --build "$build"
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
