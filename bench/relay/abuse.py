#!/usr/bin/env python3
"""The relay under two abuses, each beside its quiet case. Prints key=value lines.

taps: a relay (memory store) at PORT with a room whose receiver holds its log read (with the
key) and whose phone taps TAPS times, 50 ms apart; tap to the held read's answer, p50/p99,
first with nobody else, then while ATTACKERS connections from 32 addresses of 127.0.0.0/8 ask
for held reads of the room by PIN alone, each again at once after every answer (most are
refused 429 at once, so this is thousands of attempts a second).

silent: a relay behind a TCP proxy (of this script) to Redis (REDIS_PORT) that stops forwarding its open
connections without closing them (a NAT forgetting them), a second relay straight on Redis;
ROUNDS times: a receiver holds a read on the first, the proxy goes silent, a tap on the
second; the time until the receiver has it (median, max). Bounded in rounds and seconds.

descriptors: a relay at PORT under a 1024-descriptor limit; ATTACKERS connections from 30
addresses hold reads by PIN alone, then PHONES new phones tap: the time to each answer.

Usage: abuse.py taps PORT TAPS ATTACKERS
       abuse.py descriptors PORT ATTACKERS PHONES
       abuse.py silent RELAY_PROGRAM REDIS_PORT ROUNDS   (starts both relays, ends them by PID)
"""
import asyncio
import json
import multiprocessing
import statistics
import sys
import time

from held_reads import exchange  # one request, its answer: (status, body)


def post(body):
    data = json.dumps(body).encode()
    return (b"POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(data)) + data


def read_request(pin, after, key=None, wait=25):
    extra = f"X-Room-Key: {key}\r\n" if key else ""
    return (f"GET /api/room?room={pin}&after={after}&wait={wait} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"{extra}\r\n").encode()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))] if ordered else float("nan")


async def create(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    status, body = await exchange(reader, writer, post({"action": "create", "total": 10}))
    writer.close()
    room = json.loads(body)
    return room["room"], room["key"]


async def receiver(port, pin, key, seen, stop):
    """Reads the log as the receiver does; records when each seq arrived."""
    after = 0
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            while not stop.is_set():
                status, body = await exchange(reader, writer, read_request(pin, after, key))
                if status != 200:
                    await asyncio.sleep(0.1)
                    continue
                for command in json.loads(body).get("commands", []):
                    seen[command["seq"]] = time.monotonic()
                    after = command["seq"]
        except (OSError, asyncio.IncompleteReadError):
            await asyncio.sleep(0.1)


async def tap_latencies(port, pin, key, taps, seq0):
    seen = {}
    stop = asyncio.Event()
    task = asyncio.create_task(receiver(port, pin, key, seen, stop))
    await asyncio.sleep(0.3)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    sent = {}
    for i in range(taps):
        sent[seq0 + i + 1] = time.monotonic()
        await exchange(reader, writer, post({"action": "next", "room": pin, "key": key}))
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.5)
    stop.set()
    writer.close()
    task.cancel()
    return [(seen[s] - t) * 1000 for s, t in sent.items() if s in seen], len(sent) - len(
        [s for s in sent if s in seen])


async def attacker(port, pin, source, deadline, counts):
    """Held reads by PIN alone, each after the room's latest seq, again at once after any
    answer (a 429 comes at once), until `deadline`."""
    after = 0
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        while time.monotonic() < deadline:
            status, body = await exchange(reader, writer, read_request(pin, after, wait=2))
            counts[status] = counts.get(status, 0) + 1
            if status == 200:
                after = json.loads(body)["state"]["seq"]
    except (OSError, asyncio.IncompleteReadError):
        counts["closed"] = counts.get("closed", 0) + 1


def attack_process(port, pin, attackers, seconds, results):
    """The attackers, in a process of their own so the measuring loop is not theirs."""
    async def run():
        counts = {}
        deadline = time.monotonic() + seconds
        await asyncio.gather(*(attacker(port, pin, f"127.0.4.{1 + i % 32}", deadline, counts)
                               for i in range(attackers)))
        results.put(counts)
    asyncio.run(run())


async def taps_main(port, taps, attackers):
    pin, key = await create(port)
    quiet, lost_quiet = await tap_latencies(port, pin, key, taps, 0)
    seconds = 2.0 + taps * 0.06 + 2.0
    results = multiprocessing.Queue()
    process = multiprocessing.Process(target=attack_process,
                                      args=(port, pin, attackers, seconds, results))
    process.start()
    await asyncio.sleep(2.0)
    attacked, lost_attacked = await tap_latencies(port, pin, key, taps, taps)
    counts = results.get(timeout=seconds + 30)
    process.join()
    attempts = sum(v for k, v in counts.items() if k != "closed")
    print(f"quiet_p50_ms={statistics.median(quiet):.2f}")
    print(f"quiet_p99_ms={percentile(quiet, 0.99):.2f}")
    print(f"attacked_p50_ms={statistics.median(attacked):.2f}")
    print(f"attacked_p99_ms={percentile(attacked, 0.99):.2f}")
    print(f"lost={lost_quiet + lost_attacked}")
    print(f"attempts_per_s={attempts / seconds:.0f}")
    print(f"answers={json.dumps({str(k): v for k, v in counts.items()})}")


async def descriptors_main(port, attackers, phones):
    """ATTACKERS connections from 30 addresses of 127.0.0.0/8 each hold a read by PIN alone;
    then PHONES new phones, each on a new connection from an address of its own, tap the room:
    the time to each answer (a phone not answered within 10 s counts as never)."""
    pin, key = await create(port)
    held = []
    for i in range(attackers):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, local_addr=(f"127.0.5.{1 + i % 30}", 0)), 2)
            writer.write(read_request(pin, 0))
            held.append(writer)
        except (OSError, asyncio.TimeoutError):
            pass
    await asyncio.sleep(1.0)
    times = []
    for i in range(phones):
        started = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                "127.0.0.1", port, local_addr=(f"127.0.6.{1 + i}", 0)), 10)
            status, _ = await asyncio.wait_for(exchange(
                reader, writer, post({"action": "next", "room": pin, "key": key})), 10)
            writer.close()
            times.append((time.monotonic() - started) * 1000 if status == 200 else float("inf"))
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            times.append(float("inf"))
    for writer in held:
        writer.close()
    print(f"attack_connections={len(held)}")
    print(f"phone_median_ms={statistics.median(times):.2f}")
    print(f"phone_max_ms={max(times):.2f}")
    print(f"phones_unanswered={sum(1 for t in times if t == float('inf'))}")


class SilentProxy:
    """Forwards 127.0.0.1:listen to 127.0.0.1:target; `drop_existing` silences open pairs."""

    def __init__(self, target):
        self.target = target
        self.pairs = []

    async def handle(self, client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target)
        silent = asyncio.Event()
        self.pairs.append((silent, client_writer, server_writer))

        async def pump(reader, writer):
            try:
                while True:
                    data = await reader.read(16384)
                    if not data:
                        break
                    if silent.is_set():
                        await asyncio.Event().wait()  # never again: no FIN, no RST
                    writer.write(data)
            except OSError:
                pass
        try:
            await asyncio.gather(pump(client_reader, server_writer),
                                 pump(server_reader, client_writer))
        except asyncio.CancelledError:
            pass

    def drop_existing(self):
        for silent, _, _ in self.pairs:
            silent.set()


async def start_relay(relay, store):
    process = await asyncio.create_subprocess_exec(
        relay, "--listen", "127.0.0.1:0", "--threads", "2", "--store", store,
        stdout=asyncio.subprocess.PIPE)
    line = (await asyncio.wait_for(process.stdout.readline(), 10)).decode()
    port = int(line.split("http://127.0.0.1:")[1].split(" ")[0])
    return process, port


async def healthy(port):
    for _ in range(100):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            status, _ = await exchange(reader, writer,
                                       b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            writer.close()
            if status == 200:
                return True
        except (OSError, asyncio.IncompleteReadError):
            pass
        await asyncio.sleep(0.1)
    return False


async def silent_main(relay, redis_port, rounds):
    proxy = SilentProxy(redis_port)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", 0)
    proxy_port = server.sockets[0].getsockname()[1]
    direct_process, direct = await start_relay(relay, f"redis://127.0.0.1:{redis_port}")
    behind_process, behind = await start_relay(relay, f"redis://127.0.0.1:{proxy_port}")
    try:
        await healthy(direct)
        await healthy(behind)
        recoveries = []
        pin, key = await create(direct)
        seq = 0
        for _ in range(rounds):
            await healthy(behind)
            seen = {}
            stop = asyncio.Event()
            task = asyncio.create_task(receiver(behind, pin, key, seen, stop))
            await asyncio.sleep(1.0)
            proxy.drop_existing()
            reader, writer = await asyncio.open_connection("127.0.0.1", direct)
            tapped = time.monotonic()
            await exchange(reader, writer, post({"action": "next", "room": pin, "key": key}))
            seq += 1
            for _ in range(600):
                if seq in seen:
                    break
                await asyncio.sleep(0.05)
            recoveries.append((seen[seq] - tapped) if seq in seen else float("inf"))
            stop.set()
            task.cancel()
            writer.close()
        print(f"silent_recovery_median_s={statistics.median(recoveries):.2f}")
        print(f"silent_recovery_max_s={max(recoveries):.2f}")
        print(f"rounds={rounds}")
    finally:
        for process in (direct_process, behind_process):
            process.terminate()
            await process.wait()
        server.close()


def main():
    if sys.argv[1] == "taps":
        asyncio.run(taps_main(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif sys.argv[1] == "descriptors":
        asyncio.run(descriptors_main(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    else:
        asyncio.run(silent_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))


if __name__ == "__main__":
    main()
