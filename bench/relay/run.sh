#!/usr/bin/env bash
# Relay polls side by side, in one run: the relay with the memory store, the relay with the
# Redis store (a private redis-server without persistence; one connection per I/O thread), and
# nginx answering the same bytes, each with WORKERS I/O threads or worker processes, polled by
# wrk over kept-alive connections,
# rooms drawn at random from ROOMS live rooms; the targets alternate within every round. Then
# the memory an idle room costs: the relay's resident set and Redis's used_memory before and
# after creating the rooms. Beside polls per second, the CPU time the serving processes spent per
# poll (the relay; the relay and redis-server; nginx's master and workers): on a busy machine
# the throughput of each follows the cores it gets, its CPU per poll much less.
#
# Last, polls while a great many rooms end: a relay (memory store) is filled with
# EXPIRING_ROOMS rooms that are never used again, and a thousand others are polled while the
# first ones reach their idle time; the poll's p99 and its slowest answer tell whether expiry
# ever stalls a request. The same in the store alone (bench_relay_expiry: one thread, no
# network, so the machine's own noise stays out of the longest read).
#
# Environment: BENCH_ROUNDS (3), BENCH_SECONDS per run (3), BENCH_WORKERS (4),
# BENCH_CONNECTIONS (64), BENCH_ROOMS (10000), BENCH_WRK_THREADS (4),
# BENCH_EXPIRING_ROOMS (1000000; 0 leaves that part out), BENCH_EXPIRY_IDLE seconds (20);
# BENCH_BASELINE, the path of another lecternix-relay binary (an older build), polled with the
# memory store as "baseline-memory" in the same rounds.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"

rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-3}
workers=${BENCH_WORKERS:-4}
connections=${BENCH_CONNECTIONS:-64}
rooms=${BENCH_ROOMS:-10000}
wrk_threads=${BENCH_WRK_THREADS:-4}
expiring_rooms=${BENCH_EXPIRING_ROOMS:-1000000}
expiry_idle=${BENCH_EXPIRY_IDLE:-20}
relay=$bench_build/src/relay/lecternix-relay
expiry_bench=$bench_build/bench/relay/bench_relay_expiry
here=$bench_root/bench/relay
bench_need "$relay" "$expiry_bench"
bench_need_tools wrk nginx redis-server redis-cli

rss_kib() { sed -nE 's/^VmRSS:\s+([0-9]+) kB/\1/p' "/proc/$1/status"; }
# cpu_ticks PID...: user and system time of the processes, in clock ticks.
cpu_ticks() {
    local pid total=0
    for pid in "$@"; do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

# start_relay NAME ARGS...: sets relay_port and relay_pid.
start_relay() {
    local name=$1
    shift
    bench_spawn "$name" "$relay" --listen 127.0.0.1:0 --threads "$workers" \
        --trusted-proxy 127.0.0.1/32 "$@"
    relay_pid=$bench_pid
    relay_port=$(bench_wait_line "$bench_tmp/$name.out" 'listening on' |
        sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p')
}

redis_port=$(bench_free_port)
bench_spawn redis redis-server --port "$redis_port" --bind 127.0.0.1 --save "" \
    --appendonly no --logfile /dev/null
redis_pid=$bench_pid
for _ in $(seq 200); do
    redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
    sleep 0.02
done
redis_used() { redis-cli -p "$redis_port" info memory | sed -nE 's/^used_memory:([0-9]+).*/\1/p'; }

start_relay relay-memory
memory_port=$relay_port
memory_pid=$relay_pid
start_relay relay-redis --store "redis://127.0.0.1:$redis_port"
redis_relay_port=$relay_port
redis_relay_pid=$relay_pid
if [ -n "${BENCH_BASELINE:-}" ]; then
    relay=$BENCH_BASELINE start_relay baseline-memory
    baseline_port=$relay_port
    baseline_pid=$relay_pid
fi

dir=$bench_tmp/nginx
mkdir -p "$dir"
nginx_port=$(bench_free_port)
sed -e "s|@WORKERS@|$workers|" -e "s|@PORT@|$nginx_port|" -e "s|@DIR@|$dir|g" \
    "$here/nginx.conf.in" >"$dir/nginx.conf"
bench_spawn nginx nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
nginx_pid=$bench_pid
for _ in $(seq 200); do
    curl -sf "http://127.0.0.1:$nginx_port/api/room" >/dev/null && break
    sleep 0.02
done
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# Rooms, and what they cost while idle.
memory_before=$(rss_kib "$memory_pid")
redis_before=$(redis_used)
python3 "$here/make_rooms.py" "$memory_port" "$rooms" >"$bench_tmp/memory-rooms.txt"
python3 "$here/make_rooms.py" "$redis_relay_port" "$rooms" >"$bench_tmp/redis-rooms.txt"
[ -z "${baseline_pid:-}" ] ||
    python3 "$here/make_rooms.py" "$baseline_port" "$rooms" >"$bench_tmp/baseline-rooms.txt"
memory_after=$(rss_kib "$memory_pid")
redis_after=$(redis_used)

results=$bench_build/bench/relay/poll-runs.tsv
mkdir -p "$(dirname "$results")"
printf 'target\tround\trps\tp50_us\tp99_us\trequests\terrors\tcpu_us\n' >"$results"
field() { sed -nE "s/.*\b$1=([0-9.]+).*/\1/p" <<<"$2"; }
# name|port|PIN file|the processes that serve it (their CPU time is counted per poll)
targets=("relay-memory|$memory_port|$bench_tmp/memory-rooms.txt|$memory_pid"
    "relay-redis|$redis_relay_port|$bench_tmp/redis-rooms.txt|$redis_relay_pid $redis_pid"
    "nginx|$nginx_port|$bench_tmp/memory-rooms.txt|$nginx_pids")
[ -z "${baseline_pid:-}" ] ||
    targets+=("baseline-memory|$baseline_port|$bench_tmp/baseline-rooms.txt|$baseline_pid")
for round in $(seq "$rounds"); do
    for entry in "${targets[@]}"; do
        IFS='|' read -r name port file pids <<<"$entry"
        # shellcheck disable=SC2086 # a list of PIDs
        ticks=$(cpu_ticks $pids)
        line=$(ROOMS_FILE=$file wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" \
            -s "$here/poll_rooms.lua" "http://127.0.0.1:$port/" | tail -n1)
        # shellcheck disable=SC2086
        ticks=$(($(cpu_ticks $pids) - ticks))
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$(field rps "$line")" \
            "$(field p50_us "$line")" "$(field p99_us "$line")" "$(field requests "$line")" \
            "$(field errors "$line")" \
            "$(awk -v t="$ticks" -v hz="$ticks_per_second" -v n="$(field requests "$line")" \
                'BEGIN { printf "%.2f", t * 1e6 / hz / n }')" >>"$results"
    done
done

python3 - "$results" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
by = {}
for row in rows:
    by.setdefault(row["target"], []).append(row)
med = lambda name, key: statistics.median(float(r[key]) for r in by[name])
nginx = med("nginx", "rps")
nginx_cpu = med("nginx", "cpu_us")
print(f"{'target':<14}{'polls/s (median)':>18}{'x nginx':>9}{'p50 ms':>9}{'p99 ms':>9}"
      f"{'CPU us/poll':>13}{'x nginx':>9}{'errors':>8}")
for name in by:
    print(f"{name:<14}{med(name, 'rps'):>18.0f}{med(name, 'rps') / nginx:>9.2f}"
          f"{med(name, 'p50_us') / 1000:>9.2f}{med(name, 'p99_us') / 1000:>9.2f}"
          f"{med(name, 'cpu_us'):>13.2f}{med(name, 'cpu_us') / nginx_cpu:>9.2f}"
          f"{sum(int(r['errors']) for r in by[name]):>8}")
PY
echo "rooms: $rooms; workers: $workers; connections: $connections; wrk threads: $wrk_threads"
echo "memory per idle room: relay memory store $(((memory_after - memory_before) * 1024 / rooms)) bytes (resident set)," \
    "Redis $(((redis_after - redis_before) / rooms)) bytes (used_memory)"

[ "$expiring_rooms" -gt 0 ] || exit 0
bench_stop "$memory_pid"
start_relay relay-expiry --room-idle "$expiry_idle" --max-rooms $((expiring_rooms + 10000))
expiry_pid=$relay_pid
python3 "$here/make_rooms.py" "$relay_port" 1000 >"$bench_tmp/live-rooms.txt"
poll_live() {
    ROOMS_FILE=$bench_tmp/live-rooms.txt wrk -t"$wrk_threads" -c"$connections" -d"$1s" \
        -s "$here/poll_rooms.lua" "http://127.0.0.1:$relay_port/" | tail -n1
}
report_poll() {
    echo "$1: p50 $(field p50_us "$2") us, p99 $(field p99_us "$2") us," \
        "slowest $(field max_us "$2") us, $(field rps "$2") polls/s, errors $(field errors "$2")"
}
# The same polls before the fill, for comparison on this machine at this time.
quiet=$(poll_live 10)
filled_at=$SECONDS
# wrk runs to its -d; each of its threads says when it has made its share, and wrk is ended then.
bench_spawn fill env ROOMS_PER_THREAD=$((expiring_rooms / wrk_threads)) \
    DONE_FILE="$bench_tmp/fill-done" wrk -t"$wrk_threads" -c"$connections" \
    -d"$((expiry_idle * 10))s" -s "$here/create_rooms.lua" "http://127.0.0.1:$relay_port/"
fill_pid=$bench_pid
while [ "$(cat "$bench_tmp/fill-done" 2>/dev/null | wc -l)" -lt "$wrk_threads" ] &&
    [ $((SECONDS - filled_at)) -lt $((expiry_idle * 10)) ]; do
    sleep 0.05
done
bench_stop "$fill_pid"
fill_seconds=$((SECONDS - filled_at))
rss_full=$(rss_kib "$expiry_pid")
# Rooms of their own for the polls now: the first ones have ended unpolled during the fill.
python3 "$here/make_rooms.py" "$relay_port" 1000 1 >"$bench_tmp/live-rooms.txt"
# Poll from now until every filled room has passed its idle time, and two seconds more.
ending=$(poll_live $((filled_at + expiry_idle + fill_seconds + 2 - SECONDS)))
echo "expiry: $expiring_rooms rooms made in ${fill_seconds} s from as many addresses" \
    "(resident set $((rss_full / 1024)) MB), each ending ${expiry_idle} s later; 1000 other rooms polled"
report_poll "  while the rooms end" "$ending"
report_poll "  before the fill    " "$quiet"
echo "  resident set after: $(($(rss_kib "$expiry_pid") / 1024)) MB"
bench_stop "$expiry_pid"
"$expiry_bench" "$expiring_rooms"
