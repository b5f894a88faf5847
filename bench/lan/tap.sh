#!/usr/bin/env bash
# Tap to key and tap to answer, side by side: the headless receiver and the floor server (twice:
# "floor" presses, syncs and then answers, as the receiver does; "floor-flush" answers before the
# X server has taken the press) press Right into this script's own Xvfb, and tap_to_key (which
# starts the focused probe window itself) times each command from opening the connection to the
# press at the probe and to the end of the answer, alternating the targets.
#
# Environment: BENCH_TAPS per target (1000), BENCH_RATE taps per second per target (50),
# BENCH_BASELINE a receiver binary of another build (e.g. the previous commit's) tapped as a third
# target in the same run.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

taps=${BENCH_TAPS:-1000}
rate=${BENCH_RATE:-50}
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/bench/lan/floor_server" \
    "$bench_build/bench/lan/tap_to_key" "$bench_build/tests/support/x11_probe"

bench_start_receiver receiver
bench_start_floor flush
flush_port=$floor_port
bench_start_floor
targets=("floor=$floor_port:/api/lan-cmd?k=$receiver_token&cmd=next"
    "floor-flush=$flush_port:/api/lan-cmd?k=$receiver_token&cmd=next"
    "receiver=$receiver_port:/api/lan-cmd?k=$receiver_token&cmd=next")
if [ -n "${BENCH_BASELINE:-}" ]; then
    bench_spawn baseline env -u SWAYSOCK XDG_SESSION_TYPE=x11 \
        "$BENCH_BASELINE" --headless --keyboard xtest --port "$(bench_free_port)"
    link=$(bench_wait_line "$bench_tmp/baseline.out" '^LAN pairing link: ')
    targets+=("baseline=$(sed -E 's|.*:([0-9]+)/\?k=(.*)|\1:/api/lan-cmd?k=\2\&cmd=next|' <<<"$link")")
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench_build/bench/lan/tap_to_key" "$bench_build/tests/support/x11_probe" "$taps" "$rate" \
    "${targets[@]}"
