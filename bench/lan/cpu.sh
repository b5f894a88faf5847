#!/usr/bin/env bash
# CPU time per command at one connection, side by side in one run: the headless receiver and the
# floor server (and BENCH_BASELINE, other lecternix-receiver binaries: one path, or several
# separated by spaces, measured as baseline1, baseline2, ...), each sent BENCH_COMMANDS
# commands by cycle_client, alternating target by target for BENCH_ROUNDS rounds. For each, the
# server's and the X server's CPU time (utime + stime from /proc/PID/stat) over its run, divided
# by the commands answered, and the wall time per command; medians over the rounds.
# Run pinned with e.g. `taskset -c 0,1 bench/lan/cpu.sh`: every process inherits the affinity.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

rounds=${BENCH_ROUNDS:-3}
commands=${BENCH_COMMANDS:-10000}
client=$bench_build/bench/lan/cycle_client
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/bench/lan/floor_server" \
    "$client" "$bench_build/tests/support/x11_probe"

bench_start_probe
# The Xvfb that with-xvfb.sh started for this script: its other child.
xserver_pid=$(pgrep -P "$PPID" -x Xvfb || true)
[ -n "$xserver_pid" ] || { echo "cannot find the Xvfb of this run" >&2; exit 1; }

# name|pid|port|target|body
targets=()
bench_start_receiver receiver
targets+=("receiver|$receiver_pid|$receiver_port|/api/lan-cmd?k=$receiver_token&cmd=next|$bench_cmd_echo")
read -r -a baselines <<<"${BENCH_BASELINE:-}"
for i in "${!baselines[@]}"; do
    name=baseline
    [ "${#baselines[@]}" -gt 1 ] && name=baseline$((i + 1))
    echo "$name: ${baselines[$i]}"
    receiver_binary=${baselines[$i]} bench_start_receiver "$name"
    targets+=("$name|$receiver_pid|$receiver_port|/api/lan-cmd?k=$receiver_token&cmd=next|$bench_cmd_echo")
done
bench_start_floor
targets+=("floor|$floor_pid|$floor_port|/api/lan-cmd?k=x&cmd=next|$bench_cmd_echo")

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
results=$bench_tmp/cpu.tsv
for round in $(seq "$rounds"); do
    for entry in "${targets[@]}"; do
        IFS='|' read -r name pid port target body <<<"$entry"
        server_before=$(ticks "$pid") x_before=$(ticks "$xserver_pid") start=$(date +%s%N)
        line=$("$client" "$port" POST "$target" "200 OK" "$body" 1 120 "$commands")
        end=$(date +%s%N) server_after=$(ticks "$pid") x_after=$(ticks "$xserver_pid")
        answered=$(sed -nE 's/.*requests=([0-9]+).*/\1/p' <<<"$line")
        errors=$(sed -nE 's/.*errors=([0-9]+).*/\1/p' <<<"$line")
        [ "$errors" = 0 ] || { echo "$name: $line" >&2; exit 1; }
        printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$answered" $((server_after - server_before)) \
            $((x_after - x_before)) $((end - start)) >>"$results"
    done
done

echo "CPU per command at one connection, $commands commands, median of $rounds rounds;" \
    "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$hz" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
hz = float(sys.argv[2])
for line in open(sys.argv[1]):
    name, answered, server, xserver, wall = line.split()
    n = int(answered)
    rows[name].append((int(server) / hz * 1e6 / n, int(xserver) / hz * 1e6 / n, int(wall) / 1e3 / n))
floor = [statistics.median(c) for c in zip(*rows["floor"])]
print(f"  {'target':10s} {'server us':>10s} {'X server us':>12s} {'wall us':>9s}   ratios to floor")
for name, values in rows.items():
    med = [statistics.median(c) for c in zip(*values)]
    print(f"  {name:10s} {med[0]:10.1f} {med[1]:12.1f} {med[2]:9.1f}   "
          f"{med[0] / floor[0]:.2f} {med[1] / floor[1]:.2f} {med[2] / floor[2]:.2f}")
PY
