#!/usr/bin/env bash
# Pointer motion and key taps side by side on one headless receiver (XTest) in this script's own
# Xvfb: pointer_to_motion starts the probe window (x11_probe --pointer) and, per round, lets the
# receiver idle, then points on its WebSocket route at 60 moves a second, then taps Right on the
# command route, each window BENCH_SECONDS long; it reports move to motion and tap to key at the
# probe (p50, p99) and the CPU the receiver and the X server took over the idle window, per
# minute, medians over the rounds.
#
# Environment: BENCH_ROUNDS (3), BENCH_SECONDS per window (30), BENCH_RATE taps per second (50,
# as bench/lan/tap.sh).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-30}
rate=${BENCH_RATE:-50}
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/bench/pointer/pointer_to_motion" \
    "$bench_build/tests/support/x11_probe"

# The Xvfb that with-xvfb.sh started for this script: its other child.
xserver_pid=$(pgrep -P "$PPID" -x Xvfb || true)
[ -n "$xserver_pid" ] || { echo "cannot find the Xvfb of this run" >&2; exit 1; }
bench_start_receiver receiver
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
"$bench_build/bench/pointer/pointer_to_motion" "$bench_build/tests/support/x11_probe" \
    "$receiver_port" "$receiver_token" "$receiver_pid" "$xserver_pid" "$rounds" "$seconds" "$rate"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
