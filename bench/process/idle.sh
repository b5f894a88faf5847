#!/usr/bin/env bash
# Idle cost over one window of BENCH_IDLE_SECONDS (60), all receivers side by side in the same
# window under this script's own Xvfb: headless and window receiver, each with no cloud room and
# with a room polled against the test suite's fake HTTPS relay (tests/cloud/fake_relay.py). The
# window receiver gets its room as a user would: a click on its cloud segment creates one.
# Reports CPU time (utime + stime from /proc/PID/stat) over the window as a share of one core,
# and peak RSS (VmHWM) at its end. BENCH_BASELINE, the path of another lecternix-receiver binary,
# adds its headless receiver (no room) to the same window as "baseline-lan".
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

window=${BENCH_IDLE_SECONDS:-60}
receiver=$bench_build/src/shell/lecternix-receiver
bench_need "$receiver" "$bench_build/bench/process/click_cloud_segment"

# The relay exits when its standard input closes: it reads a FIFO this script holds open.
mkfifo "$bench_tmp/relay.in"
python3 "$bench_root/tests/cloud/fake_relay.py" <"$bench_tmp/relay.in" \
    >"$bench_tmp/relay.out" 2>"$bench_tmp/relay.err" &
bench_pids+=("$!")
exec {relay_in}>"$bench_tmp/relay.in"
read -r _ relay_port control_port relay_ca < <(bench_wait_line "$bench_tmp/relay.out" '^ready ')
relay=(--relay "https://127.0.0.1:$relay_port" --relay-ca "$relay_ca")
polls() {
    python3 -c "import json,urllib.request; print(json.load(urllib.request.urlopen(
        'http://127.0.0.1:$control_port/stats'))['requests'])"
}

# Each window receiver gets its own runtime folder, so it is not taken for a second launch.
window_receiver() {
    local name=$1
    shift
    mkdir -m 700 "$bench_tmp/$name.runtime"
    bench_spawn "$name" env XDG_RUNTIME_DIR="$bench_tmp/$name.runtime" "$receiver" \
        --keyboard xtest --port "$(bench_free_port)" "$@"
    pids[$name]=$bench_pid
}

declare -A pids
# The clicked window first, so that no other window lies over it.
window_receiver window-room "${relay[@]}"
before=$(polls)
"$bench_build/bench/process/click_cloud_segment" "${pids[window-room]}"
sleep 2
[ "$(polls)" -gt "$before" ] || { echo "the window receiver's room is not polled" >&2; exit 1; }
window_receiver window-lan
bench_start_receiver headless-lan
pids[headless-lan]=$receiver_pid
shown=(headless-lan headless-room window-lan window-room)
if [ -n "${BENCH_BASELINE:-}" ]; then
    receiver_binary=$BENCH_BASELINE bench_start_receiver baseline-lan
    pids[baseline-lan]=$receiver_pid
    shown+=(baseline-lan)
fi
# With a room the terminal shows the room instead of the LAN link.
bench_spawn headless-room "$receiver" --headless --keyboard xtest --port "$(bench_free_port)" \
    "${relay[@]}" --join BENCH1
pids[headless-room]=$bench_pid
bench_wait_line "$bench_tmp/headless-room.out" '^Cloud room PIN: BENCH1' >/dev/null
sleep 3

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
declare -A start
for name in "${!pids[@]}"; do start[$name]=$(cpu_ticks "${pids[$name]}"); done
polls_before=$(polls)
echo "idle cost over ${window} s, all side by side; load average $(cut -d' ' -f1-3 /proc/loadavg)"
sleep "$window"
polls_after=$(polls)
printf '  %-14s %10s %12s %10s\n' receiver "CPU ms" "% of a core" "VmHWM MB"
for name in "${shown[@]}"; do
    pid=${pids[$name]}
    used=$(($(cpu_ticks "$pid") - start[$name]))
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    awk -v n="$name" -v t="$used" -v hz="$ticks" -v w="$window" -v k="$hwm" 'BEGIN {
        printf "  %-14s %10.0f %12.3f %10.1f\n", n, t * 1000 / hz, t * 100 / hz / w, k / 1024 }'
done
awk -v p=$((polls_after - polls_before)) -v w="$window" \
    'BEGIN { printf "  relay polls during the window: %d (%.2f per second for both rooms)\n", p, p / w }'
