#!/usr/bin/env bash
# Installs what is missing, builds the receiver and runs it; arguments go to the receiver.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${LECTERNIX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lecternix-receiver
exec "$build/src/shell/lecternix-receiver" "$@"
