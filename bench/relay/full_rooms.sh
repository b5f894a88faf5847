#!/usr/bin/env bash
# The worst rooms the defaults allow, under a 512 MiB address-space limit (prlimit --as): the
# relay (memory store, 4 I/O threads, its memory ceiling taken from RLIMIT_AS) is filled with
# BENCH_ROOMS rooms of full logs of the longest ids and reasons (bench/relay/full_rooms.py), then
# asked for 100 more. Reports the rooms made, the creates refused with 503, the resident set per
# room and whether the relay still answers (a relay that ran out of memory is reported so).
#
# Environment: BENCH_ROOMS (8192: what 512 MiB allows), BENCH_LIMIT seconds (250).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"

rooms=${BENCH_ROOMS:-8192}
limit=${BENCH_LIMIT:-250}
relay=$bench_build/src/relay/lecternix-relay
bench_need "$relay"

bench_spawn relay prlimit --as=536870912 "$relay" --listen 127.0.0.1:0 --threads 4 \
    --trusted-proxy 127.0.0.1/32
relay_pid=$bench_pid
port=$(bench_wait_line "$bench_tmp/relay.out" 'listening on' |
    sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p')
empty=$(sed -nE 's/^VmRSS:\s+([0-9]+) kB/\1/p' "/proc/$relay_pid/status")
if ! out=$(timeout $((limit + 60)) python3 "$(dirname "$0")/full_rooms.py" "$port" "$relay_pid" \
    "$rooms" 6 100 "$limit" 2>/dev/null); then
    echo "the relay stopped answering: $(tail -n 2 "$bench_tmp/relay.err" | tr '\n' ' ')"
    exit 1
fi
value() { sed -nE "s/^$1=(.*)/\1/p" <<<"$out"; }
echo "rooms: $(value rooms) in $(value seconds) s ($(value failed) requests refused); 100 more" \
    "creates: $(value extra_refused) refused with 503; resident set per room:" \
    "$((($(value rss_kib) - empty) * 1024 / $(value rooms))) bytes; still answering: $(value alive)"
