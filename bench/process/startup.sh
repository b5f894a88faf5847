#!/usr/bin/env bash
# Start-up, side by side: exec to "LAN pairing link: " on stdout for the headless receiver,
# exec to "ready" for the floor server (an X client with a listening socket) and for /bin/echo
# (the cost of starting any process), in turn, under this script's own Xvfb.
#
# Environment: BENCH_RUNS (20); BENCH_BASELINE, the path of another lecternix-receiver binary,
# started in turn with the others as "baseline-headless".
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

runs=${BENCH_RUNS:-20}
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/bench/lan/floor_server" \
    "$bench_build/bench/process/startup_time"
# Each receiver run gets the same port back: the one before it has ended and left no
# connections behind.
port=$(bench_free_port)
baseline=()
if [ -n "${BENCH_BASELINE:-}" ]; then
    baseline=(-- baseline-headless "LAN pairing link: " "$BENCH_BASELINE" --headless --keyboard xtest
        --port "$port")
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench_build/bench/process/startup_time" "$runs" \
    floor "ready " "$bench_build/bench/lan/floor_server" 0 -- \
    receiver-headless "LAN pairing link: " "$bench_build/src/shell/lecternix-receiver" \
    --headless --keyboard xtest --port "$port" -- \
    echo "ready" /bin/echo ready "${baseline[@]}"
