#!/usr/bin/env bash
# Scale-out across Redis Cluster shards, side by side in one run: a cluster of one shard and one
# of three (primaries only, no replicas: a replica's stream would be the primary's work too),
# each redis-server pinned to a core of its own with taskset.
#
# First the cluster alone, as a floor: redis-benchmark in cluster mode (GET, SET, and an EVAL of
# one GET, which is what the relay's scripts cost at least) against each cluster, its clients on
# cores of their own. Then the relays in front: RELAYS relay programs with the cluster as their
# store (--store redis://SEED,SEED,...), each on cores of its own, polled by wrk (one per relay,
# over kept-alive connections, rooms drawn at random from ROOMS made at that relay), the rounds
# alternating between the two clusters; polls per second and the ratio of three shards to one.
# A relay that does not run on a cluster (it exits, or its /healthz is not 200) is said so and
# only the floor is reported.
#
# It needs at least five free cores (three shards, a relay, the load); on a machine with fewer it
# says so and runs on what there is, the figures then not a measure of scale. Free cores: the
# online CPUs less the load average.
#
# Environment: BENCH_ROUNDS (3), BENCH_SECONDS per run (5), BENCH_RELAYS (2), BENCH_THREADS per
# relay (2), BENCH_CONNECTIONS per relay (64), BENCH_ROOMS per relay (2000),
# BENCH_WRK_THREADS per relay (2), BENCH_REQUESTS per redis-benchmark test (2000000, 16 a
# pipeline).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
source "$(dirname "$0")/redis_cluster.sh"

rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-5}
relays=${BENCH_RELAYS:-2}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-64}
rooms=${BENCH_ROOMS:-2000}
wrk_threads=${BENCH_WRK_THREADS:-2}
requests=${BENCH_REQUESTS:-2000000}
relay=$bench_build/src/relay/lecternix-relay
here=$bench_root/bench/relay
bench_need "$relay"
bench_need_tools wrk redis-server redis-cli redis-benchmark taskset

# The CPUs this script may use (its affinity), handed out in order.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
load=$(cut -d' ' -f1 /proc/loadavg)
free=$(python3 -c "import math; print(max(0, ${#cpus[@]} - math.ceil($load)))")
next_cpu=0
# take_cpus N: sets taken to the next N CPUs of the list as a taskset list ("3,4"); they wrap
# round when the machine has fewer.
take_cpus() {
    local list=() i
    for ((i = 0; i < $1; i++)); do
        list+=("${cpus[(next_cpu + i) % ${#cpus[@]}]}")
    done
    next_cpu=$((next_cpu + $1))
    taken=$(IFS=,; echo "${list[*]}")
}
needed=$((3 + relays * threads + relays * wrk_threads))
echo "CPUs: ${#cpus[@]}, load average $load, so about $free free; this layout wants $needed" \
    "(3 shards, $relays relays x $threads threads, $relays wrk x $wrk_threads threads)"
if [ "$free" -lt 5 ]; then
    echo "fewer than five free cores: the shards, the relays and the load share cores, and what" \
        "follows is no measure of scale-out, only what this machine gives"
elif [ "$free" -lt "$needed" ]; then
    echo "fewer free cores than the layout wants: some of it shares cores"
fi

take_cpus 3
shard_cpus=$taken
IFS=, read -r -a shard_cpu <<<"$shard_cpus"
relay_cpus=()
for ((r = 0; r < relays; r++)); do
    take_cpus "$threads"
    relay_cpus+=("$taken")
done
load_cpus=()
for ((r = 0; r < relays; r++)); do
    take_cpus "$wrk_threads"
    load_cpus+=("$taken")
done

# The two clusters, each shard on its own core (the single shard on the first of the three).
cluster_start 1 0 "${shard_cpu[0]}"
one_seeds=$cluster_seeds
one_ports=("${cluster_ports[@]}")
cluster_start 3 0 "${shard_cpu[@]}"
three_seeds=$cluster_seeds
three_ports=("${cluster_ports[@]}")
echo "one shard: redis-server on CPU ${shard_cpu[0]}; three shards: on CPUs $shard_cpus;" \
    "relays on ${relay_cpus[*]}; load on ${load_cpus[*]}"

# The floor: redis-benchmark against a cluster of SHARDS through the node on PORT, its clients
# on the load's cores. redis-benchmark refuses a cluster of one node in its cluster mode, and
# needs none there: that node holds every slot.
floor() {
    local shards=$1 port=$2 mode=(--cluster) key='key:{tag}:__rand_int__'
    if [ "$shards" = 1 ]; then
        mode=()
        key='key:__rand_int__'
    fi
    local common=(-h 127.0.0.1 -p "$port" -n "$requests" -c 64 -P 16
        --threads "$((relays * wrk_threads))" -r 100000 --csv)
    local on
    on=$(IFS=,; echo "${load_cpus[*]}")
    taskset -c "$on" redis-benchmark "${mode[@]}" "${common[@]}" -t get,set 2>/dev/null |
        sed -nE 's/^"(GET|SET)","([0-9.]+)".*/\1 \2/p'
    taskset -c "$on" redis-benchmark "${mode[@]}" "${common[@]}" \
        EVAL "return redis.call('GET', KEYS[1])" 1 "$key" 2>/dev/null |
        sed -nE 's/^"([^"]+)","([0-9.]+)".*/EVAL \2/p'
}
floor_results=$bench_build/bench/relay/scale-floor.tsv
mkdir -p "$(dirname "$floor_results")"
printf 'shards\tround\ttest\trps\n' >"$floor_results"
for round in $(seq "$rounds"); do
    for shards in 1 3; do
        port=${one_ports[0]}
        [ "$shards" = 1 ] || port=${three_ports[0]}
        floor "$shards" "$port" | while read -r test rps; do
            printf '%s\t%s\t%s\t%s\n' "$shards" "$round" "$test" "$rps" >>"$floor_results"
        done
    done
done
python3 - "$floor_results" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
med = lambda shards, test: statistics.median(
    float(r["rps"]) for r in rows if r["shards"] == shards and r["test"] == test)
print("the cluster alone (redis-benchmark, median requests/s):")
print(f"{'test':<8}{'1 shard':>14}{'3 shards':>14}{'x':>8}")
for test in ("GET", "SET", "EVAL"):
    try:
        one, three = med("1", test), med("3", test)
    except statistics.StatisticsError:
        print(f"{test:<8}{'(no result)':>14}")
        continue
    print(f"{test:<8}{one:>14.0f}{three:>14.0f}{three / one:>8.2f}")
PY

# The relays in front of each cluster. start_relays NAME SEEDS: sets started (PIDs) and
# relay_ports, or fails with the relay's own words when it does not run on the cluster.
start_relays() {
    local name=$1 seeds=$2 r port
    started=()
    relay_ports=()
    for ((r = 0; r < relays; r++)); do
        bench_spawn "$name-$r" taskset -c "${relay_cpus[r]}" "$relay" --listen 127.0.0.1:0 \
            --threads "$threads" --trusted-proxy 127.0.0.1/32 --store "$seeds"
        started+=("$bench_pid")
        if ! line=$(bench_wait_line "$bench_tmp/$name-$r.out" 'listening on' 10 2>/dev/null); then
            echo "the relay does not run on this cluster: $(head -n1 "$bench_tmp/$name-$r.err")"
            return 1
        fi
        port=$(sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p' <<<"$line")
        if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz")" != 200 ]; then
            echo "the relay on this cluster is not healthy (/healthz): $(head -n1 "$bench_tmp/$name-$r.err")"
            return 1
        fi
        relay_ports+=("$port")
    done
}
if ! start_relays one "$one_seeds"; then
    echo "relays in front: not measured"
    exit 0
fi
one_pids=("${started[@]}")
one_relay_ports=("${relay_ports[@]}")
start_relays three "$three_seeds" || { echo "relays in front: not measured"; exit 0; }
three_relay_ports=("${relay_ports[@]}")

for ((r = 0; r < relays; r++)); do
    python3 "$here/make_rooms.py" "${one_relay_ports[r]}" "$rooms" $((10 + r)) \
        >"$bench_tmp/one-rooms-$r.txt"
    python3 "$here/make_rooms.py" "${three_relay_ports[r]}" "$rooms" $((10 + r)) \
        >"$bench_tmp/three-rooms-$r.txt"
done

# poll NAME PORTS...: every relay polled at once by its own wrk; the polls per second summed.
poll() {
    local name=$1 r pids=() total=0
    shift
    local ports=("$@")
    for ((r = 0; r < relays; r++)); do
        ROOMS_FILE=$bench_tmp/$name-rooms-$r.txt taskset -c "${load_cpus[r]}" wrk \
            -t"$wrk_threads" -c"$connections" -d"${seconds}s" -s "$here/poll_rooms.lua" \
            "http://127.0.0.1:${ports[r]}/" >"$bench_tmp/wrk-$name-$r.out" 2>&1 &
        pids+=($!)
    done
    for r in "${pids[@]}"; do wait "$r"; done
    for ((r = 0; r < relays; r++)); do
        total=$((total + $(tail -n1 "$bench_tmp/wrk-$name-$r.out" | sed -nE 's/.*\brps=([0-9]+).*/\1/p')))
        grep -q ' errors=0 ' "$bench_tmp/wrk-$name-$r.out" ||
            echo "  $name round: $(tail -n1 "$bench_tmp/wrk-$name-$r.out")"
    done
    echo "$total"
}
polls=$bench_build/bench/relay/scale-polls.tsv
printf 'shards\tround\tpolls\n' >"$polls"
for round in $(seq "$rounds"); do
    printf '1\t%s\t%s\n' "$round" "$(poll one "${one_relay_ports[@]}")" >>"$polls"
    printf '3\t%s\t%s\n' "$round" "$(poll three "${three_relay_ports[@]}")" >>"$polls"
done
python3 - "$polls" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
med = lambda shards: statistics.median(float(r["polls"]) for r in rows if r["shards"] == shards)
one, three = med("1"), med("3")
print(f"relays in front (polls/s, median): 1 shard {one:.0f}, 3 shards {three:.0f}: {three / one:.2f} x")
PY
echo "relays: $relays x $threads I/O threads; connections per relay: $connections;" \
    "rooms per relay: $rooms; rounds: $rounds of $seconds s"
