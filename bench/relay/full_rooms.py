#!/usr/bin/env python3
"""Fills a relay (memory store, trusted proxy 127.0.0.1) with the worst rooms a client can make:
ROOMS rooms, each created from its own forwarded address, then 300 commands with ids of 64 bytes
(four-byte characters) and as many refused outcomes with reasons of 200 bytes, pipelined over
WORKERS processes. Then tries EXTRA creates more. Prints key=value lines: rooms made, creates
refused (503) at the end, failures, the relay's resident set, and whether it still answers.
Bounded: ROOMS rooms and LIMIT seconds.

Usage: full_rooms.py PORT RELAY_PID ROOMS WORKERS EXTRA LIMIT
"""
import json
import multiprocessing
import socket
import sys
import time

SMILE = "\U0001F600"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def request(body, forwarded):
    data = json.dumps(body, ensure_ascii=False).encode()
    return (b"POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"X-Forwarded-For: " + forwarded.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(data)
            ) + data


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""

    def answers(self, count):
        """The next `count` answers: (status, body)."""
        out = []
        while len(out) < count:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                head = self.buffer[:end]
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(self.buffer) >= end + 4 + length:
                    out.append((int(head.split(b" ", 2)[1]), self.buffer[end + 4:end + 4 + length]))
                    self.buffer = self.buffer[end + 4 + length:]
                    continue
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        return out


def address_of(index):
    return f"10.{index // 65536 % 256}.{index // 256 % 256}.{index % 256}"


def fill(port, first, count, deadline, results):
    made = failed = 0
    try:
        made, failed = fill_rooms(port, first, count, deadline)
    except OSError:
        failed = -1  # the relay closed or reset the connection: it may have gone
    results.put((made, failed))


def fill_rooms(port, first, count, deadline):
    made = failed = 0
    connection = Connection(port)
    for index in range(first, first + count):
        if time.monotonic() > deadline:
            break
        forwarded = address_of(index)
        connection.sock.sendall(request({"action": "create", "total": 10}, forwarded))
        status, body = connection.answers(1)[0]
        if status != 200:
            failed += 1
            continue
        room = json.loads(body)
        made += 1
        for batch in range(0, 300, 50):
            wire = b""
            for tap in range(batch, batch + 50):
                wire += request({"action": "next", "room": room["room"], "key": room["key"],
                                 "id": SMILE * 15 + str(1000 + tap)}, forwarded)
                wire += request({"action": "outcome", "room": room["room"], "key": room["key"],
                                 "outcomes": [{"seq": tap + 1, "pressed": False,
                                               "reason": SMILE * 200}]}, forwarded)
            connection.sock.sendall(wire)
            failed += sum(1 for status, _ in connection.answers(100) if status != 200)
    return made, failed


def main():
    port, pid, rooms, workers, extra, limit = (int(v) for v in sys.argv[1:7])
    deadline = time.monotonic() + limit
    results = multiprocessing.Queue()
    share = (rooms + workers - 1) // workers
    processes = [multiprocessing.Process(target=fill, args=(port, w * share, min(share, rooms - w * share),
                                                            deadline, results))
                 for w in range(workers)]
    started = time.monotonic()
    for process in processes:
        process.start()
    made = failed = 0
    lost = False
    for _ in processes:
        m, f = results.get(timeout=limit + 60)
        made += m
        lost = lost or f < 0
        failed += max(f, 0)
    for process in processes:
        process.join()
    if lost:
        print(f"rooms={made}")
        print("alive=0")
        sys.exit(1)
    refused = 0
    connection = Connection(port)
    for index in range(extra):
        connection.sock.sendall(request({"action": "create", "total": 10}, address_of(rooms + index)))
        status, _ = connection.answers(1)[0]
        refused += status == 503
    connection.sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    alive = connection.answers(1)[0][0] == 200
    print(f"rooms={made}")
    print(f"failed={failed}")
    print(f"seconds={time.monotonic() - started:.0f}")
    print(f"extra_refused={refused}/{extra}")
    print(f"rss_kib={rss_kib(pid)}")
    print(f"alive={int(alive)}")


if __name__ == "__main__":
    main()
