#!/usr/bin/env python3
"""Held reads at the relay on 127.0.0.1:PORT: creates ROOMS rooms, holds a receiver's log read
on each (one connection per room, after=<seq>&wait=25, asked again at once after each answer),
then sends COMMANDS phone commands at RATE per second to rooms drawn at random (never two at once
to one room) over PHONES kept-alive connections. Prints, as key=value lines: the relay's resident
set with the rooms idle and with every read held, and the p50/p99 of command sent to the phone's
answer and of command sent to the held read's answer. Bounded: at most COMMANDS commands and
LIMIT seconds in all.

Usage: held_reads.py PORT RELAY_PID ROOMS COMMANDS RATE PHONES LIMIT
"""
import asyncio
import json
import random
import statistics
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def exchange(reader, writer, request):
    """Sends one request and reads its answer: (status, body)."""
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = await reader.readexactly(length)
    return status, body


def post(body, forwarded=None):
    data = json.dumps(body).encode()
    extra = f"X-Forwarded-For: {forwarded}\r\n" if forwarded else ""
    return (f"POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"{extra}Content-Length: {len(data)}\r\n\r\n").encode() + data


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))] if ordered else float("nan")


async def main():
    port, pid, rooms, commands, rate, phones, limit = (int(a) for a in sys.argv[1:8])
    deadline = time.monotonic() + limit
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    made = []
    for i in range(rooms):
        forwarded = f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"
        status, body = await exchange(reader, writer,
                                      post({"action": "create", "total": 120}, forwarded))
        if status != 200:
            sys.exit(f"create {i} answered {status}: {body!r}")
        room = json.loads(body)
        made.append((room["room"], room["key"]))
    writer.close()
    await asyncio.sleep(0.5)
    print(f"rss_rooms_kib={rss_kib(pid)}")

    sent = {}  # pin -> the time its command was sent
    woken = []
    held = 0
    all_held = asyncio.Event()
    stop = asyncio.Event()

    async def receiver(pin, key):
        nonlocal held
        r, w = await asyncio.open_connection("127.0.0.1", port)
        after = 0
        first = True
        while not stop.is_set():
            request = (f"GET /api/room?room={pin}&after={after}&wait=25 HTTP/1.1\r\n"
                       f"Host: 127.0.0.1\r\nX-Room-Key: {key}\r\n\r\n").encode()
            w.write(request)
            if first:
                first = False
                held += 1
                if held == rooms:
                    all_held.set()
            try:
                status, body = await exchange(r, w, b"")
            except (asyncio.IncompleteReadError, ConnectionError):
                break
            now = time.monotonic()
            reply = json.loads(body)
            if status != 200:
                break
            if reply["commands"] and pin in sent:
                woken.append(now - sent.pop(pin))
            after = reply["state"]["seq"]
        w.close()

    tasks = [asyncio.create_task(receiver(pin, key)) for pin, key in made]
    await asyncio.wait_for(all_held.wait(), timeout=max(1, deadline - time.monotonic()))
    await asyncio.sleep(2)  # every read reached the relay and is held
    print(f"rss_held_kib={rss_kib(pid)}")

    answered = []
    queue = asyncio.Queue()
    for _ in range(phones):
        queue.put_nowait(await asyncio.open_connection("127.0.0.1", port))

    async def command(pin, key):
        r, w = await queue.get()
        start = time.monotonic()
        sent[pin] = start
        status, _ = await exchange(r, w, post({"action": "next", "room": pin, "key": key}))
        answered.append(time.monotonic() - start)
        queue.put_nowait((r, w))
        if status != 200:
            sent.pop(pin, None)

    start = time.monotonic()
    pending = []
    for i in range(commands):
        if time.monotonic() > deadline - 3:
            break
        due = start + i / rate
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        pin, key = random.choice(made)
        while pin in sent:
            pin, key = random.choice(made)
        pending.append(asyncio.create_task(command(pin, key)))
    await asyncio.gather(*pending)
    for _ in range(100):
        if not sent:
            break
        await asyncio.sleep(0.02)
    elapsed = time.monotonic() - start
    stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    ms = lambda seconds: f"{seconds * 1000:.2f}"
    print(f"commands={len(answered)}")
    print(f"rate={len(answered) / elapsed:.0f}")
    print(f"unanswered_reads={len(sent)}")
    print(f"command_p50_ms={ms(statistics.median(answered))}")
    print(f"command_p99_ms={ms(percentile(answered, 0.99))}")
    print(f"wake_p50_ms={ms(statistics.median(woken))}")
    print(f"wake_p99_ms={ms(percentile(woken, 0.99))}")


if __name__ == "__main__":
    asyncio.run(main())
