#!/usr/bin/env bash
# Presenting rooms one relay holds: for each store (memory; Redis: a private redis-server without
# persistence on a free port; cluster: a private Redis Cluster of three primaries without
# replicas, made by redis_cluster.sh), a fresh relay with BENCH_WORKERS I/O threads and N
# presenting rooms held by bench_relay_presenting (each room a receiver holding its log read, a
# phone reading the room every 2 s and tapping every 10 s, from its own 127.0.0.0/8 address, so
# the relay's per-address limits stay at their defaults). N ramps through BENCH_STEPS until the
# p99 of tap to key passes BENCH_P99_MS, the descriptors do not suffice (two connections per room
# on each side; the step that does not fit is cut to the most that do, once) or BENCH_LIMIT
# seconds are spent. Reports per step tap to key and to confirm, the
# relay's resident set per room (idle, per held read, presenting) and the CPU time per request
# answered of the relay (and redis-server), then the rooms held at p99 <= BENCH_P99_MS per store.
#
# Pinned: the relay on BENCH_RELAY_CPUS, redis-server on BENCH_REDIS_CPU, the cluster's three
# redis-servers one each on BENCH_CLUSTER_CPUS, the load on BENCH_LOAD_CPUS (taskset); the
# load's own CPU share is printed so a saturated client shows. When this machine lacks one of
# the cluster's cores, its nodes run unpinned and the script says so.
#
# Environment: BENCH_STEPS ("250 500 1000 2000 4000 8000 16000 32000"), BENCH_STORES ("memory redis"),
# BENCH_WORKERS (4), BENCH_WARMUP seconds (10), BENCH_WINDOW seconds (30), BENCH_P99_MS (50),
# BENCH_LIMIT seconds in all (900), BENCH_RELAY_CPUS (0-3), BENCH_REDIS_CPU (4),
# BENCH_CLUSTER_CPUS ("4 9 10"), BENCH_LOAD_CPUS (5-8), BENCH_LOAD_THREADS (4).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
source "$(dirname "$0")/redis_cluster.sh"

steps=${BENCH_STEPS:-250 500 1000 2000 4000 8000 16000 32000}
stores=${BENCH_STORES:-memory redis}
workers=${BENCH_WORKERS:-4}
warmup=${BENCH_WARMUP:-10}
window=${BENCH_WINDOW:-30}
p99_bound=${BENCH_P99_MS:-50}
limit=${BENCH_LIMIT:-900}
relay_cpus=${BENCH_RELAY_CPUS:-0-3}
redis_cpu=${BENCH_REDIS_CPU:-4}
read -ra cluster_cpus <<<"${BENCH_CLUSTER_CPUS:-4 9 10}"
load_cpus=${BENCH_LOAD_CPUS:-5-8}
load_threads=${BENCH_LOAD_THREADS:-4}
relay=$bench_build/src/relay/lecternix-relay
load=$bench_build/bench/relay/bench_relay_presenting
bench_need "$relay" "$load"
bench_need_tools redis-server redis-cli taskset
descriptors=$(ulimit -n)
started=$SECONDS

# start_relay ARGS...: a fresh relay on the relay's cores; sets relay_pid and relay_port.
start_relay() {
    bench_spawn relay taskset -c "$relay_cpus" "$relay" --listen 127.0.0.1:0 \
        --threads "$workers" "$@"
    relay_pid=$bench_pid
    relay_port=$(bench_wait_line "$bench_tmp/relay.out" 'listening on' |
        sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p')
}

redis_port=
redis_pid=
start_redis() {
    redis_port=$(bench_free_port)
    bench_spawn redis taskset -c "$redis_cpu" redis-server --port "$redis_port" --bind 127.0.0.1 \
        --save "" --appendonly no --logfile /dev/null
    redis_pid=$bench_pid
    for _ in $(seq 200); do
        redis-cli -p "$redis_port" ping >/dev/null 2>&1 && return 0
        sleep 0.02
    done
    echo "redis-server did not come up" >&2
    exit 1
}

# start_cluster: three primaries on their cores (unpinned when this machine lacks one of them);
# sets cluster_pids and cluster_seeds (redis_cluster.sh).
cluster_pinned=
start_cluster() {
    local online cpu pin=("${cluster_cpus[@]}")
    online=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
    for cpu in "${cluster_cpus[@]}"; do
        if ! grep -qw "$cpu" <<<"$online"; then
            echo "no CPU $cpu here (CPUs: $online): the cluster's nodes run unpinned" >&2
            pin=()
            break
        fi
    done
    [ "${#pin[@]}" -eq 0 ] || cluster_pinned=1
    cluster_start 3 0 "${pin[@]}" || { echo "the cluster did not start" >&2; exit 1; }
}

results=$bench_tmp/steps.tsv
printf 'store\trooms\ttaps\tlost\tkey_p50\tkey_p99\tkey_max\tconfirm_p99\treq_s\tidle_b\theld_b\troom_b\tcpu_us\tcpu\tredis_cpu\tload_cpu\tfaults\n' >"$results"
# Per store: the most rooms held within the bound, and why the ramp ended.
declare -A best stop
shard_keys=()
for store in $stores; do
    best[$store]=none stop[$store]="steps ended"
    store_args=()
    if [ "$store" = redis ]; then
        [ -n "$redis_pid" ] || start_redis
        store_args=(--store "redis://127.0.0.1:$redis_port")
    elif [ "$store" = cluster ]; then
        [ -n "${cluster_seeds:-}" ] || start_cluster
        store_args=(--store "$cluster_seeds")
    fi
    last=0
    for rooms in $steps; do
        [ "$rooms" -gt "$last" ] || break
        budget=$((limit - (SECONDS - started)))
        # Making and holding the rooms takes a few seconds more per thousand.
        need=$((warmup + window + 30 + rooms / 200))
        if [ "$budget" -lt "$need" ]; then
            stop[$store]="time limit before $rooms rooms"
            break
        fi
        if [ $((2 * rooms + 256)) -gt "$descriptors" ]; then
            # The last step is then as many rooms as the descriptors allow, once.
            fit=$(((descriptors - 256) / 2 / 100 * 100))
            if [ "$fit" -le "$last" ]; then
                stop[$store]="the descriptor limit, $descriptors, fits $fit rooms"
                break
            fi
            rooms=$fit
        fi
        last=$rooms
        if [ "$store" = redis ]; then
            redis-cli -p "$redis_port" flushall >/dev/null
        elif [ "$store" = cluster ]; then
            for port in "${cluster_ports[@]}"; do redis-cli -p "$port" flushall >/dev/null; done
        fi
        start_relay "${store_args[@]}"
        pids=("$relay_pid")
        [ "$store" = redis ] && pids+=("$redis_pid")
        [ "$store" = cluster ] && pids+=("${cluster_pids[@]}")
        if ! out=$(timeout $((need + 10)) taskset -c "$load_cpus" "$load" "$relay_port" "$rooms" \
            "$warmup" "$window" "$need" "$load_threads" "${pids[@]}"); then
            stop[$store]="the load failed at $rooms rooms"
            bench_stop "$relay_pid"
            break
        fi
        bench_stop "$relay_pid"
        if [ "$store" = cluster ]; then
            keys=()
            for port in "${cluster_ports[@]}"; do keys+=("$(redis-cli -p "$port" dbsize)"); done
            shard_keys+=("$rooms rooms: $(IFS=/; echo "${keys[*]}")")
        fi
        value() { sed -nE "s/^$1=(.*)/\1/p" <<<"$out"; }
        # redis-server's share; a cluster's shards' apart, joined by slashes.
        redis_share() {
            local shares=() i
            for ((i = 1; i < ${#pids[@]}; i++)); do shares+=("$(value "cpu_share_$i")"); done
            [ "${#shares[@]}" -gt 0 ] || shares=(-)
            (IFS=/; echo "${shares[*]}")
        }
        per_room() { echo $((($(value "$1") - $(value "$2")) * 1024 / rooms)); }
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$store" "$rooms" \
            "$(value taps)" "$(value lost)" "$(value key_p50_ms)" "$(value key_p99_ms)" \
            "$(value key_max_ms)" "$(value confirm_p99_ms)" "$(value requests_per_s)" \
            "$(per_room rss_rooms_kib rss_empty_kib)" "$(per_room rss_held_kib rss_rooms_kib)" \
            "$(per_room rss_load_kib rss_empty_kib)" "$(value cpu_us_per_request)" \
            "$(value cpu_share)" "$(redis_share)" "$(value load_cpu_share)" \
            "$(value failed)/$(value not_pressed)/$(value unfollowed)" >>"$results"
        if awk -v p="$(value key_p99_ms)" -v b="$p99_bound" 'BEGIN { exit !(p <= b) }'; then
            best[$store]=$rooms
        else
            stop[$store]="p99 $(value key_p99_ms) ms at $rooms rooms"
            break
        fi
    done
done

column -t -s $'\t' "$results"
echo "columns: tap to key p50/p99/max and tap to confirm p99 in ms; req_s: requests answered per"
echo "second; idle_b, held_b, room_b: relay resident set per idle room, per held read (its"
echo "connection and hold), per presenting room (both connections, under load), bytes; cpu_us:"
echo "CPU time per request answered (relay, with its redis-servers); cpu, redis_cpu, load_cpu:"
echo "cores used over the window by the serving processes (relay and redis-servers together), by"
echo "redis-server alone (each cluster shard's apart, by slashes) and by the load generator; faults:"
echo "requests failed or refused / taps not confirmed pressed / phone reads not saying following"
echo "I/O threads: $workers; relay on CPUs $relay_cpus, redis-server on $redis_cpu, load on $load_cpus" \
    "($load_threads threads); window ${window} s after ${warmup} s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${cluster_seeds:-}" ]; then
    echo "cluster: 3 primaries, no replicas, $([ -n "$cluster_pinned" ] &&
        echo "on CPUs ${cluster_cpus[*]}" || echo unpinned); keys per shard after each step:"
    printf '  %s\n' "${shard_keys[@]}"
fi
for store in $stores; do
    echo "$store store: ${best[$store]} rooms held at p99 <= $p99_bound ms (stopped: ${stop[$store]})"
    if [ "$store" = cluster ] && [ "${best[$store]}" != none ]; then
        echo "cluster: $((best[$store] / 3)) rooms per shard"
    fi
done
