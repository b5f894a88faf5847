#!/usr/bin/env python3
"""Requests per second that presenting rooms cost a relay while nobody taps.

Each room has a receiver holding its log read (as the receiver does: after=S&wait=5, again at
once after each answer) and a phone watching it, either as the room page reads it (`held`: the
read waits at the relay on what it saw, again a second after each answer, every 2 s from a relay
that does not hold) or as it read it before (`timed`: a plain read 2 s after each answer). Counts
the requests each side sends over the run and prints them per room per second.

Usage: presenting_rooms.py URL MODE [ROOMS] [SECONDS]
  URL a relay on loopback (http://127.0.0.1:PORT), MODE held or timed; 20 rooms, 30 s.
Bounded: ROOMS at most 200, SECONDS at most 120; every client stops at the end of the run.
"""
import http.client
import json
import sys
import threading
import time
import urllib.parse


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    mode = sys.argv[2]
    rooms = min(int(sys.argv[3]) if len(sys.argv) > 3 else 20, 200)
    seconds = min(float(sys.argv[4]) if len(sys.argv) > 4 else 30.0, 120.0)
    if url.hostname != "127.0.0.1" or mode not in ("held", "timed"):
        sys.exit(__doc__)
    # Each room from its own loopback address, so the relay's per-address limits stay clear.
    connect = lambda room: http.client.HTTPConnection(
        url.hostname, url.port, timeout=15, source_address=(f"127.0.{1 + room // 250}.{1 + room % 250}", 0))

    made = []
    for index in range(rooms):
        setup = connect(index)
        setup.request("POST", "/api/room", json.dumps({"action": "create", "total": 120}),
                      {"Content-Type": "application/json"})
        reply = setup.getresponse()
        body = json.loads(reply.read())
        if reply.status != 200:
            sys.exit(f"create: {reply.status} {body}")
        made.append((index, body["room"], body["key"]))
        setup.close()

    end = time.monotonic() + seconds
    counts = {"receiver": 0, "phone": 0}
    lock = threading.Lock()

    def get(connection, target, key):
        connection.request("GET", target, headers={"X-Room-Key": key})
        reply = connection.getresponse()
        return reply.status, json.loads(reply.read())

    def receiver(index, pin, key):
        connection = connect(index)
        after = 0
        while time.monotonic() < end:
            status, body = get(connection, f"/api/room?room={pin}&after={after}&wait=5", key)
            with lock:
                counts["receiver"] += 1
            if status == 200:
                after = body["state"]["seq"]

    def phone(index, pin, key):
        connection = connect(index)
        seen = None
        while time.monotonic() < end:
            target = f"/api/room?room={pin}&phone=1"
            if mode == "held" and seen is not None:
                target += f"&seen={seen}&wait=5"
            status, body = get(connection, target, key)
            with lock:
                counts["phone"] += 1
            seen = body.get("seen") if status == 200 and mode == "held" else None
            pause = 1.0 if seen is not None else 2.0
            time.sleep(max(0.0, min(pause, end - time.monotonic())))

    threads = [threading.Thread(target=side, args=room)
               for room in made for side in (receiver, phone)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    took = time.monotonic() - started
    per = lambda n: n / rooms / took
    print(f"mode {mode}: {rooms} rooms, {took:.1f} s: receiver {per(counts['receiver']):.3f}, "
          f"phone {per(counts['phone']):.3f}, together "
          f"{per(counts['receiver'] + counts['phone']):.3f} requests per room per second")


if __name__ == "__main__":
    main()
