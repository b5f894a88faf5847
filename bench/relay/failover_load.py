#!/usr/bin/env python3
"""The load that bench/relay/failover.sh keeps flowing while it kills primaries of a Redis
Cluster, and what became of it. It runs until STOP_FILE exists (or LIMIT seconds pass), reads the
kills from KILLS_FILE ("PORT MONOTONIC_SECONDS" a line, as the script writes them) and prints the
counts at the end.

  failover_load.py taps STOP_FILE KILLS_FILE LIMIT ROOMS RELAY_PORT RELAY_PORT
      Rooms made at the first relay; in each a receiver holding its log read at one relay and a
      phone tapping with ids at the other (they alternate), as the receiver and the page do: the
      receiver presses each logged command once in seq order (its base only moves forward, jumps
      to the room's seq when the room is behind it or the log says some were missed) and reports
      pressed; the phone sends {"action":"next",...,"id":ID,"wait":5} and, like the page, once
      more with the same id after a network error or a 504. Per tap: the receiver's presses of
      its id and what the phone was told. Counts: pressed (once, told pressed), lost and told
      (never pressed, not told pressed), doubled (pressed more than once), told wrongly (told
      pressed, never pressed), pressed but told otherwise; and per kill the time to the first tap
      pressed from the kill on, in the room it held up longest.

  failover_load.py writes STOP_FILE KILLS_FILE LIMIT SHARDS NODE_PORT...
      The cluster alone: per shard a writer appending ids to a list of its own (RPUSH, MOVED
      followed, the map read again after an error), one set of lists acknowledged as Redis
      answers, another only once WAIT 1 says a replica has the write too. At the end every list
      is read back: acknowledged ids missing (lost by a failover), ids present twice, and per
      kill the longest wait for an acknowledged write on a shard from the kill on.
"""
import bisect
import http.client
import json
import os
import socket
import sys
import threading
import time


def now():
    return time.monotonic()


def stopping(stop_file, deadline):
    return os.path.exists(stop_file) or now() > deadline


# How long a kill stalled a stream of events (`times`): the longest gap between two successive
# events from the last one before `killed_at` to STALL_WINDOW seconds after it.
STALL_WINDOW = 15.0


def stall(times, killed_at):
    """`times` sorted."""
    first = bisect.bisect_right(times, killed_at)
    last = bisect.bisect_right(times, killed_at + STALL_WINDOW)
    window = ([times[first - 1]] if first > 0 else [killed_at]) + times[first:last]
    if len(window) < 2:
        return float("inf")
    return max(b - a for a, b in zip(window, window[1:]))


def read_kills(path):
    kills = []
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 2:
                kills.append((int(parts[0]), float(parts[1])))
    return kills


# --- the relays' rooms -------------------------------------------------------------------------


def request(port, method, target, body=None, headers=None, timeout=15):
    """(status, parsed JSON or None); status 0 when the exchange failed."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request(method, target, body, headers or {})
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        try:
            return reply.status, json.loads(data)
        except ValueError:
            return reply.status, None
    except (OSError, http.client.HTTPException):
        return 0, None


class Room:
    def __init__(self, pin, key, receiver_port, phone_port):
        self.pin, self.key = pin, key
        self.receiver_port, self.phone_port = receiver_port, phone_port
        self.lock = threading.Lock()
        self.presses = {}  # id -> [press times]
        self.taps = []  # [id, sent, told ("pressed" / "not"), answered]


def receive(room, taps_done, deadline):
    """The receiver: held log reads from the room's seq at the start, each logged command
    pressed once in order, until the taps are over and their last reads are in."""
    base = 0
    while not (taps_done.is_set() and now() > taps_done.at + 6) and now() < deadline + 6:
        status, body = request(room.receiver_port, "GET",
                               f"/api/room?room={room.pin}&after={base}&wait=5",
                               headers={"X-Room-Key": room.key})
        if status != 200 or not isinstance(body, dict) or "state" not in body:
            time.sleep(0.1)
            continue
        seq = body["state"]["seq"]
        outcomes = []
        if seq < base or body.get("missed", 0) > 0:
            base = seq  # behind us (a failover lost writes) or past the log: none replayed
        else:
            for command in sorted(body.get("commands", []), key=lambda c: c["seq"]):
                if command["seq"] <= base:
                    continue
                with room.lock:
                    room.presses.setdefault(command.get("id", ""), []).append(now())
                outcomes.append({"seq": command["seq"], "pressed": True})
                base = command["seq"]
        if outcomes:
            request(room.receiver_port, "POST", "/api/room",
                    json.dumps({"action": "outcome", "room": room.pin, "key": room.key,
                                "outcomes": outcomes}),
                    {"Content-Type": "application/json"})


def tap(room, stop_file, deadline, finger):
    """One phone finger: a tap, its answer, then the next tap."""
    n = 0
    while not stopping(stop_file, deadline):
        n += 1
        tap_id = f"{room.pin}-{finger}-{n}"
        body = json.dumps({"action": "next", "room": room.pin, "key": room.key, "id": tap_id,
                           "wait": 5})
        sent = now()
        status, answer = request(room.phone_port, "POST", "/api/room", body,
                                 {"Content-Type": "application/json"})
        if status in (0, 504):
            status, answer = request(room.phone_port, "POST", "/api/room", body,
                                     {"Content-Type": "application/json"})
        outcome = answer.get("outcome") if status == 200 and isinstance(answer, dict) else None
        told = "pressed" if isinstance(outcome, dict) and outcome.get("pressed") is True else "not"
        with room.lock:
            room.taps.append([tap_id, sent, told, now()])
        time.sleep(0.05)


def taps(stop_file, kills_file, limit, rooms_count, ports):
    deadline = now() + limit
    rooms = []
    for i in range(rooms_count):
        status, body = request(ports[0], "POST", "/api/room", '{"action":"create","total":120}',
                               {"Content-Type": "application/json",
                                "X-Forwarded-For": f"10.77.{i // 256}.{i % 256}"})
        if status != 200:
            sys.exit(f"create answered {status}: {body}")
        rooms.append(Room(body["room"], body["key"], ports[i % 2], ports[(i + 1) % 2]))
    # The receivers read on for a while after the last tap, so that its press is counted.
    taps_done = threading.Event()
    taps_done.at = 0.0
    receivers = [threading.Thread(target=receive, args=(room, taps_done, deadline))
                 for room in rooms]
    phones = [threading.Thread(target=tap, args=(room, stop_file, deadline, finger))
              for room in rooms for finger in range(2)]
    for thread in receivers + phones:
        thread.start()
    print(f"ready: {len(rooms)} rooms", flush=True)
    for thread in phones:
        thread.join()
    taps_done.at = now()
    taps_done.set()
    for thread in receivers:
        thread.join()
    counts = {"taps": 0, "pressed": 0, "lost and told": 0, "doubled": 0, "told wrongly": 0,
              "pressed, told otherwise": 0}
    for room in rooms:
        for tap_id, _, told, _ in room.taps:
            presses = len(room.presses.get(tap_id, []))
            counts["taps"] += 1
            if presses > 1:
                counts["doubled"] += 1
            elif presses == 1 and told == "pressed":
                counts["pressed"] += 1
            elif presses == 0 and told != "pressed":
                counts["lost and told"] += 1
            elif presses == 0:
                counts["told wrongly"] += 1
            else:
                counts["pressed, told otherwise"] += 1
    print(" ".join(f"{name.replace(' ', '_').replace(',', '')}={value}"
                   for name, value in counts.items()))
    slowest = max((min(room.presses[t[0]]) - t[1], t[1]) for room in rooms for t in room.taps
                  if room.presses.get(t[0]))
    print(f"slowest tap to press: {slowest[0]:.2f} s")
    pressed = {room.pin: sorted(at for times in room.presses.values() for at in times)
               for room in rooms}
    for port, killed_at in read_kills(kills_file):
        longest = max(stall(pressed[room.pin], killed_at) for room in rooms)
        print(f"kill {port}: the longest wait for a pressed tap in a room {longest:.2f} s")


# --- the cluster alone -------------------------------------------------------------------------


class Resp:
    """One connection to a redis-server speaking RESP 2."""

    def __init__(self, port, timeout=2.0):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.socket.makefile("rb")

    def close(self):
        self.socket.close()

    def call(self, *args):
        out = [f"*{len(args)}\r\n".encode()]
        for arg in args:
            data = str(arg).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.socket.sendall(b"".join(out))
        return self.read()

    def read(self):
        line = self.file.readline()
        if not line:
            raise OSError("closed")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RespError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            if size < 0:
                return None
            data = self.file.read(size + 2)
            return data[:-2].decode()
        if kind == b"*":
            size = int(rest)
            return None if size < 0 else [self.read() for _ in range(size)]
        raise OSError(f"bad reply {line!r}")


class RespError(str):
    pass


def cluster_primary(ports, key):
    """The port of the primary serving `key`, as a node that answers tells it."""
    for port in ports:
        try:
            connection = Resp(port, 0.5)
            slot = connection.call("CLUSTER", "KEYSLOT", key)
            ranges = connection.call("CLUSTER", "SLOTS")
            connection.close()
        except OSError:
            continue
        for entry in ranges if isinstance(ranges, list) else []:
            if entry[0] <= slot <= entry[1]:
                return entry[2][1]
    return None


def shard_tags(ports, shards):
    """One hash tag per primary: a list's key of each lands on a shard of its own."""
    tags, seen = [], set()
    for i in range(100000):
        tag = f"w{i}"
        primary = cluster_primary(ports[:1], "{" + tag + "}")
        if primary not in seen:
            seen.add(primary)
            tags.append(tag)
        if len(tags) == shards:
            return tags
    sys.exit("no hash tag for every shard")


def write(ports, tag, waited, stop_file, deadline, acked, lock):
    key = "{" + tag + "}:" + ("waited" if waited else "plain")
    connection, n = None, 0
    while not stopping(stop_file, deadline):
        n += 1
        try:
            if connection is None:
                primary = cluster_primary(ports, key)
                if primary is None:
                    time.sleep(0.05)
                    continue
                connection = Resp(primary)
            reply = connection.call("RPUSH", key, n)
            if isinstance(reply, RespError):
                # MOVED, CLUSTERDOWN, TRYAGAIN: the map again, through another connection.
                connection.close()
                connection = None
                time.sleep(0.02)
                continue
            if waited and connection.call("WAIT", 1, 200) < 1:
                continue  # no replica has it: not acknowledged
            with lock:
                acked.append((key, n, now()))
        except OSError:
            if connection is not None:
                connection.close()
            connection = None
            time.sleep(0.02)
    if connection is not None:
        connection.close()


def writes(stop_file, kills_file, limit, shards, ports):
    deadline = now() + limit
    tags = shard_tags(ports, shards)
    acked, lock = [], threading.Lock()
    threads = [threading.Thread(target=write, args=(ports, tag, waited, stop_file, deadline,
                                                    acked, lock))
               for tag in tags for waited in (False, True)]
    for thread in threads:
        thread.start()
    print(f"ready: {len(threads)} writers", flush=True)
    for thread in threads:
        thread.join()
    for waited in (False, True):
        name = "waited" if waited else "plain"
        mine = [(key, n) for key, n, _ in acked if key.endswith(name)]
        kept, doubled = set(), 0
        for key in {key for key, _ in mine}:
            primary = cluster_primary(ports, key)
            connection = Resp(primary)
            values = connection.call("LRANGE", key, 0, -1)
            connection.close()
            doubled += len(values) - len(set(values))
            kept.update((key, int(v)) for v in values)
        lost = sum(1 for entry in mine if entry not in kept)
        label = "WAIT 1" if waited else "no WAIT"
        print(f"{label}: acknowledged={len(mine)} lost={lost} twice={doubled}")
    by_tag = {tag: sorted(at for key, _, at in acked if key.startswith("{" + tag + "}"))
              for tag in tags}
    for port, killed_at in read_kills(kills_file):
        gaps = [stall(by_tag[tag], killed_at) for tag in tags]
        print(f"kill {port}: the longest wait for an acknowledged write on a shard "
              f"{max(gaps):.2f} s")


def main():
    mode, stop_file, kills_file, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    if mode == "taps":
        taps(stop_file, kills_file, limit, int(sys.argv[5]), [int(p) for p in sys.argv[6:8]])
    else:
        writes(stop_file, kills_file, limit, int(sys.argv[5]), [int(p) for p in sys.argv[6:]])


if __name__ == "__main__":
    main()
