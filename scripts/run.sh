#!/usr/bin/env bash
# Installs what building and running need, builds the receiver and runs it; arguments go to the
# receiver. A build folder made by scripts/test.sh keeps its tests; a new one is made without.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build=${LECTERNIX_BUILD_DIR:-build}
options=()
[ -f "$build/CMakeCache.txt" ] || options=(-DLECTERNIX_BUILD_TESTS=OFF -DLECTERNIX_BUILD_BENCH=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" --target lecternix-receiver
exec "$build/src/shell/lecternix-receiver" "$@"
