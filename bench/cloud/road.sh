#!/usr/bin/env bash
# Phone command to key through the relay (one, and two on one Redis) beside the LAN road, and the
# receiver's idle CPU with held reads against the plain poll. See road.py for the environment.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/src/relay/lecternix-relay" \
    "$bench_build/tests/support/x11_probe" "$bench_build/tests/support/free_receiver_port"
python3 "$bench_root/bench/cloud/road.py" "$bench_build"
