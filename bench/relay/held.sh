#!/usr/bin/env bash
# Held reads at one relay (memory store, BENCH_WORKERS I/O threads): BENCH_ROOMS rooms each
# followed by a receiver's held log read on its own connection, then BENCH_COMMANDS phone
# commands at BENCH_RATE per second to rooms drawn at random. Reports the relay's memory per
# idle room and per held read (resident set), and p50/p99 of command to the phone's answer and
# to the held read's answer. The client is one Python asyncio process; its own delay is in the
# figures.
#
# Environment: BENCH_ROOMS (10000), BENCH_WORKERS (4), BENCH_COMMANDS (10000), BENCH_RATE
# (1000), BENCH_PHONES (32), BENCH_LIMIT seconds in all (120).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"

rooms=${BENCH_ROOMS:-10000}
workers=${BENCH_WORKERS:-4}
commands=${BENCH_COMMANDS:-10000}
rate=${BENCH_RATE:-1000}
phones=${BENCH_PHONES:-32}
limit=${BENCH_LIMIT:-120}
relay=$bench_build/src/relay/lecternix-relay
bench_need "$relay"
# A connection per held read on each side, and a few more.
if [ "$(ulimit -n)" -lt $((rooms + phones + 64)) ]; then
    echo "needs $((rooms + phones + 64)) descriptors, the limit is $(ulimit -n)" >&2
    exit 1
fi

rss_kib() { sed -nE 's/^VmRSS:\s+([0-9]+) kB/\1/p' "/proc/$1/status"; }

bench_spawn relay "$relay" --listen 127.0.0.1:0 --threads "$workers" \
    --trusted-proxy 127.0.0.1/32
relay_pid=$bench_pid
port=$(bench_wait_line "$bench_tmp/relay.out" 'listening on' |
    sed -nE 's|.*http://127\.0\.0\.1:([0-9]+) .*|\1|p')
empty=$(rss_kib "$relay_pid")
out=$(timeout $((limit + 10)) python3 "$(dirname "$0")/held_reads.py" "$port" "$relay_pid" \
    "$rooms" "$commands" "$rate" "$phones" "$limit")
value() { sed -nE "s/^$1=(.*)/\1/p" <<<"$out"; }
echo "rooms: $rooms; I/O threads: $workers; commands: $(value commands) at $(value rate)/s"
echo "memory per idle room: $((($(value rss_rooms_kib) - empty) * 1024 / rooms)) bytes;" \
    "per held read (its connection and hold): $((($(value rss_held_kib) - $(value rss_rooms_kib)) * 1024 / rooms)) bytes (resident set)"
echo "command to the phone's answer: p50 $(value command_p50_ms) ms, p99 $(value command_p99_ms) ms"
echo "command to the held read's answer: p50 $(value wake_p50_ms) ms, p99 $(value wake_p99_ms) ms" \
    "($(value unanswered_reads) reads not woken)"
