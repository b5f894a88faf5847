#!/usr/bin/env bash
# The relay under abuse (bench/relay/abuse.py): a room's tap latency while thousands of
# PIN-only held reads are attempted on it, beside the quiet room; a new phone's tap while every
# descriptor of a relay under a 1024 limit is attacked from 30 addresses; and the time a relay takes to
# deliver a cross-relay tap once its Redis connections go silent (a proxy that stops
# forwarding without closing), over BENCH_ROUNDS rounds.
#
# Environment: BENCH_TAPS (200), BENCH_ATTACKERS (2000), BENCH_ROUNDS (5), BENCH_WORKERS (4).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"

taps=${BENCH_TAPS:-200}
attackers=${BENCH_ATTACKERS:-2000}
rounds=${BENCH_ROUNDS:-5}
workers=${BENCH_WORKERS:-4}
relay=$bench_build/src/relay/lecternix-relay
bench_need "$relay"

bench_spawn relay "$relay" --listen 127.0.0.1:0 --threads "$workers"
port=$(bench_wait_line "$bench_tmp/relay.out" 'listening on' |
    sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p')
out=$(timeout 120 python3 "$(dirname "$0")/abuse.py" taps "$port" "$taps" "$attackers")
value() { sed -nE "s/^$1=(.*)/\1/p" <<<"$out"; }
echo "tap to the receiver's held read, $taps taps: quiet p50 $(value quiet_p50_ms) ms" \
    "p99 $(value quiet_p99_ms) ms; with $attackers PIN-only readers ($(value attempts_per_s)" \
    "attempts/s) p50 $(value attacked_p50_ms) ms p99 $(value attacked_p99_ms) ms;" \
    "lost $(value lost); their answers $(value answers)"

bench_spawn limited prlimit --nofile=1024:1024 "$relay" --listen 127.0.0.1:0 --threads "$workers"
limited_port=$(bench_wait_line "$bench_tmp/limited.out" 'listening on' |
    sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p')
out=$(timeout 200 python3 "$(dirname "$0")/abuse.py" descriptors "$limited_port" 1920 20)
echo "a new phone's tap while $(value attack_connections) connections from 30 addresses hold" \
    "reads at a 1024-descriptor relay: median $(value phone_median_ms) ms, max" \
    "$(value phone_max_ms) ms, $(value phones_unanswered) of 20 unanswered within 10 s"

if command -v redis-server >/dev/null; then
    redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    bench_spawn redis redis-server --port "$redis_port" --bind 127.0.0.1 --save "" \
        --appendonly no --logfile /dev/null
    sleep 0.5
    out=$(timeout 300 python3 "$(dirname "$0")/abuse.py" silent "$relay" "$redis_port" "$rounds")
    echo "cross-relay tap after the Redis path went silent: median $(value silent_recovery_median_s) s," \
        "max $(value silent_recovery_max_s) s over $(value rounds) rounds"
else
    echo "redis-server is not installed: the silent-subscriber figure is skipped"
fi
