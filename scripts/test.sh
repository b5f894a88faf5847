#!/usr/bin/env bash
# Installs what is missing (build, package and test packages), builds the receiver with its
# tests and benchmarks and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
build=${LECTERNIX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLECTERNIX_WERROR=ON \
    -DLECTERNIX_BUILD_TESTS=ON -DLECTERNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build"
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
