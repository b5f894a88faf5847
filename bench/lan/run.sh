#!/usr/bin/env bash
# LAN load side by side, in one run: the headless receiver (keys into this script's own Xvfb,
# with the probe window focused), nginx with one worker and with one worker per core (the same
# bodies), and the floor server, alternating target by target at each connection count, with wrk
# (connect not timed) and with cycle_client (whole cycles, every answer checked). Every key press
# the receiver and the floor make is counted at the probe against the answers they gave.
#
# Environment: BENCH_ROUNDS (3), BENCH_SECONDS per run (3), BENCH_CONNECTIONS ("1 16 64");
# BENCH_BASELINE, the path of another lecternix-receiver binary (an older build) measured as the
# target "baseline" beside the rest. Run pinned with e.g. `taskset -c 0,1 bench/lan/run.sh`:
# every process inherits the affinity, and "all cores" means the cores left to the script.
# Results: a table on stdout, the raw runs in $LECTERNIX_BUILD_DIR/bench/lan/load-runs.tsv.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-3}
levels=${BENCH_CONNECTIONS:-"1 16 64"}
max_requests=2000000
client=$bench_build/bench/lan/cycle_client
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/bench/lan/floor_server" \
    "$client" "$bench_build/tests/support/x11_probe"
command -v wrk >/dev/null && command -v nginx >/dev/null ||
    { echo "needs wrk and nginx (scripts/setup.sh installs them)" >&2; exit 1; }

cores=$(nproc)
bench_start_probe
bench_start_receiver receiver
bench_start_floor flush
flush_port=$floor_port
bench_start_floor
bench_start_nginx 1
nginx_one_port=$nginx_port
bench_start_nginx "$cores"
nginx_all_port=$nginx_port
if [ -n "${BENCH_BASELINE:-}" ]; then
    receiver_binary=$BENCH_BASELINE bench_start_receiver baseline
    baseline_port=$receiver_port baseline_token=$receiver_token
    bench_start_receiver receiver
fi

# name|route|port|method|target|body|presses keys
targets=(
    "receiver|lan-info|$receiver_port|GET|/api/lan-info?k=$receiver_token|$bench_lan_info|0"
    "nginx-1w|lan-info|$nginx_one_port|GET|/api/lan-info|$bench_lan_info|0"
    "nginx-${cores}w|lan-info|$nginx_all_port|GET|/api/lan-info|$bench_lan_info|0"
    "receiver|command|$receiver_port|POST|/api/lan-cmd?k=$receiver_token&cmd=next|$bench_cmd_echo|1"
    "floor|command|$floor_port|POST|/api/lan-cmd?k=$receiver_token&cmd=next|$bench_cmd_echo|1"
    "floor-flush|command|$flush_port|POST|/api/lan-cmd?k=$receiver_token&cmd=next|$bench_cmd_echo|1"
    "nginx-1w|command|$nginx_one_port|POST|/api/lan-cmd|$bench_cmd_echo|0"
    "nginx-${cores}w|command|$nginx_all_port|POST|/api/lan-cmd|$bench_cmd_echo|0"
)
if [ -n "${BENCH_BASELINE:-}" ]; then
    targets+=(
        "baseline|lan-info|$baseline_port|GET|/api/lan-info?k=$baseline_token|$bench_lan_info|0"
        "baseline|command|$baseline_port|POST|/api/lan-cmd?k=$baseline_token&cmd=next|$bench_cmd_echo|1"
    )
fi
for entry in "${targets[@]}"; do
    IFS='|' read -r name route port method target body presses <<<"$entry"
    bench_answers "$port" "$method" "$target" "$body" ||
        { echo "$name does not answer $method $target as expected" >&2; exit 1; }
done

results=$bench_build/bench/lan/load-runs.tsv
mkdir -p "$(dirname "$results")"
printf 'tool\tconnections\troute\ttarget\tround\trps\tp50_us\tp99_us\trequests\terrors\tpresses\n' \
    >"$results"
faults=0

field() { sed -nE "s/.*\b$1=([0-9.]+).*/\1/p" <<<"$2"; }

# run_one TOOL CONNECTIONS ROUND ENTRY
run_one() {
    local tool=$1 connections=$2 round=$3 name route port method target body presses
    IFS='|' read -r name route port method target body presses <<<"$4"
    local before line
    before=$(bench_presses)
    if [ "$tool" = wrk ]; then
        local threads=$((connections < 16 ? connections : 16))
        line=$(WRK_METHOD=$method wrk -t "$threads" -c "$connections" -d "${seconds}s" \
            -s "$bench_root/bench/lan/wrk_report.lua" "http://127.0.0.1:$port$target" |
            grep '^requests=' || true)
    else
        line=$("$client" "$port" "$method" "$target" "200 OK" "$body" "$connections" \
            "$seconds" "$max_requests" 2>"$bench_tmp/client.err" || true)
        [ -s "$bench_tmp/client.err" ] && sed "s/^/  $name $route: /" "$bench_tmp/client.err" >&2
    fi
    local requests errors pressed=-
    requests=$(field requests "$line")
    errors=$(field errors "$line")
    if [ -z "$requests" ]; then
        echo "  $tool $connections $name $route: no result" >&2
        faults=$((faults + 1))
        return
    fi
    [ "$errors" = 0 ] || faults=$((faults + 1))
    if [ "$presses" = 1 ]; then
        # The receiver answers before its key press runs on the main thread, so its presses may
        # trail the answers; wait for them (wrk may leave up to one unfinished request per
        # connection that the server has already served).
        local deadline=$((SECONDS + 300)) now
        while now=$(bench_presses) && [ $((now - before)) -lt "$requests" ] &&
            [ "$SECONDS" -lt "$deadline" ]; do
            sleep 0.2
        done
        sleep 0.3
        pressed=$(($(bench_presses) - before))
        if [ "$pressed" -lt "$requests" ] || [ "$pressed" -gt $((requests + connections)) ]; then
            echo "  $tool $connections $name: $pressed presses for $requests answers" >&2
            faults=$((faults + 1))
        fi
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$connections" "$route" \
        "$name" "$round" "$(field rps "$line")" "$(field p50_us "$line")" \
        "$(field p99_us "$line")" "$requests" "$errors" "$pressed" >>"$results"
}

echo "LAN load: $rounds rounds of ${seconds} s per target, connections: $levels; $cores cores;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for connections in $levels; do
    for tool in wrk cycle; do
        for round in $(seq "$rounds"); do
            echo "  $tool, $connections connections, round $round" >&2
            for entry in "${targets[@]}"; do run_one "$tool" "$connections" "$round" "$entry"; done
        done
    done
done

python3 "$bench_root/bench/lan/summarize_load.py" "$results" "nginx-${cores}w"
[ "$faults" = 0 ] || { echo "$faults runs had faults (see above)" >&2; exit 1; }
