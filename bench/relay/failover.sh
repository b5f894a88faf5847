#!/usr/bin/env bash
# Failovers of a Redis Cluster with load flowing, counted: a cluster of three primaries with a
# replica each (cluster-node-timeout 1 s), FAILOVERS times in turn a primary killed with SIGKILL,
# its replica's promotion waited for, and the killed node started again (it comes back as a
# replica of its shard) and synchronised before the next round. Between kills the load runs on
# for SETTLE seconds.
#
# The load (failover_load.py): with two relays on the cluster (--store redis://SEED,...), rooms
# with a receiver holding its log read at one relay and a phone tapping with ids at the other;
# it counts the taps pressed, lost and told, doubled and told wrongly, and per kill how long
# until taps were pressed again in every room. A relay that does not run on a cluster is said
# so, and the load is then the cluster alone: writers appending ids on every shard, acknowledged
# as Redis answers or only once WAIT 1 says a replica has them, counting the acknowledged writes
# the failovers lost, beside the time each promotion took.
#
# Bounded: FAILOVERS rounds, and LIMIT seconds in all (the rounds stop there).
# Environment: BENCH_FAILOVERS (50), BENCH_LIMIT seconds (1200), BENCH_SETTLE seconds (2),
# BENCH_ROOMS (6), BENCH_THREADS per relay (2).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
source "$(dirname "$0")/redis_cluster.sh"

failovers=${BENCH_FAILOVERS:-50}
limit=${BENCH_LIMIT:-1200}
settle=${BENCH_SETTLE:-2}
rooms=${BENCH_ROOMS:-6}
threads=${BENCH_THREADS:-2}
relay=$bench_build/src/relay/lecternix-relay
here=$bench_root/bench/relay
bench_need "$relay"
bench_need_tools redis-server redis-cli python3
monotonic() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
started_at=$SECONDS

cluster_start 3 1
relay_ports=()
mode=taps
for r in 0 1; do
    bench_spawn "relay-$r" "$relay" --listen 127.0.0.1:0 --threads "$threads" \
        --trusted-proxy 127.0.0.1/32 --store "$cluster_seeds"
    if ! line=$(bench_wait_line "$bench_tmp/relay-$r.out" 'listening on' 10 2>/dev/null); then
        echo "the relay does not run on a Redis Cluster: $(head -n1 "$bench_tmp/relay-$r.err")"
        mode=writes
        break
    fi
    relay_ports+=("$(sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p' <<<"$line")")
done
if [ "$mode" = taps ] &&
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${relay_ports[0]}/healthz")" != 200 ]; then
    echo "the relay on the cluster is not healthy (/healthz)"
    mode=writes
fi
[ "$mode" = taps ] || echo "so the load is the cluster alone: writes acknowledged with and without WAIT"

stop_file=$bench_tmp/stop
kills_file=$bench_tmp/kills
: >"$kills_file"
if [ "$mode" = taps ]; then
    bench_spawn load python3 "$here/failover_load.py" taps "$stop_file" "$kills_file" \
        "$limit" "$rooms" "${relay_ports[@]}"
else
    bench_spawn load python3 "$here/failover_load.py" writes "$stop_file" "$kills_file" \
        "$limit" 3 "${cluster_ports[@]}"
fi
load_pid=$bench_pid
bench_wait_line "$bench_tmp/load.out" '^ready' 60 >/dev/null
sleep "$settle"

promotions=()
done_rounds=0
for ((round = 0; round < failovers; round++)); do
    [ $((SECONDS - started_at)) -lt "$limit" ] || { echo "stopped at the time limit"; break; }
    # The primaries in turn: the round's victim is a primary now, and its index in the lists.
    victim=
    for i in "${!cluster_ports[@]}"; do
        port=${cluster_ports[(round + i) % ${#cluster_ports[@]}]}
        if cluster_is_primary "$port"; then
            victim=$(((round + i) % ${#cluster_ports[@]}))
            break
        fi
    done
    [ -n "$victim" ] || { echo "no primary to kill" >&2; break; }
    port=${cluster_ports[victim]}
    # A key of the victim's first slot, to see who serves its slots after (a key's slot is the
    # CRC16 of its hash tag, XMODEM, as binascii.crc_hqx computes it).
    key=$(redis-cli -p "$port" cluster slots | python3 -c '
import binascii, sys
lines = [l.strip() for l in sys.stdin]
port = sys.argv[1]
slot = next(int(lines[i]) for i in range(len(lines) - 3)
            if lines[i].isdigit() and lines[i + 1].isdigit() and lines[i + 3] == port)
print(next("{k%d}" % i for i in range(1 << 20)
           if binascii.crc_hqx(b"k%d" % i, 0) % 16384 == slot))' "$port")
    killed_at=$(monotonic)
    kill -9 "${cluster_pids[victim]}"
    wait "${cluster_pids[victim]}" 2>/dev/null || true
    echo "$port $killed_at" >>"$kills_file"
    until serving=$(cluster_primary_of "$key") && [ "$serving" != "$port" ] &&
        cluster_is_primary "$serving" && cluster_wait_ok 0 2>/dev/null; do
        sleep 0.05
        [ $((SECONDS - started_at)) -lt "$limit" ] || break
    done
    promotions+=("$(python3 -c "print(f'{$(monotonic) - $killed_at:.2f}')")")
    # The killed node again, as a replica of its shard, synchronised before the next kill.
    cluster_node "$port"
    cluster_pids[victim]=$bench_pid
    cluster_wait_ok 30 && cluster_wait_synced 3 30
    done_rounds=$((round + 1))
    sleep "$settle"
done
touch "$stop_file"
# It counts for a while once stopped: the receivers read on for the last taps' outcomes.
for _ in $(seq 2400); do kill -0 "$load_pid" 2>/dev/null || break; sleep 0.05; done
echo "failovers: $done_rounds (of $failovers asked), in $((SECONDS - started_at)) s; load: $mode"
python3 - "${promotions[@]}" <<'PY'
import statistics, sys
times = sorted(float(t) for t in sys.argv[1:])
if times:
    print(f"promotion after the kill: median {statistics.median(times):.2f} s, "
          f"longest {times[-1]:.2f} s")
PY
grep -v -e '^ready' -e '^kill ' "$bench_tmp/load.out" || true
# One line per kill, kept beside the build; here their median and longest.
kills=$bench_build/bench/relay/failover-kills.txt
mkdir -p "$(dirname "$kills")"
grep '^kill ' "$bench_tmp/load.out" >"$kills" || true
python3 - "$kills" <<'PY'
import statistics, sys
waits = sorted(float(line.split()[-2]) for line in open(sys.argv[1]))
if waits:
    print(f"per kill, the longest wait for a pressed tap (or an acknowledged write) in a room (on a"
          f" shard): median {statistics.median(waits):.2f} s, longest {waits[-1]:.2f} s,"
          f" over 5 s: {sum(w > 5 for w in waits)} of {len(waits)} (each in {sys.argv[1]})")
PY
grep -v '^$' "$bench_tmp/load.err" | tail -n 5 || true
