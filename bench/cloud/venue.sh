#!/usr/bin/env bash
# The cloud road on a venue network of namespaces: tap to key and to the phone's confirmation
# against the path, a tap after the path died silently, and the idle cost of a room. Needs root;
# see venue.py for what it measures and its environment.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/src/relay/lecternix-relay" \
    "$bench_build/tests/support/x11_probe"
python3 "$bench_root/bench/cloud/venue.py" "$bench_build"
