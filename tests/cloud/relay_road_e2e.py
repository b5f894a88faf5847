#!/usr/bin/env python3
"""The cloud road with the real relay and the real headless receiver, keys seen by the X11 probe.

Run under its own Xvfb (with-xvfb.sh). One scenario per run:
  burst        taps sent back to back reach the probe once each and in order; the receiver's
               reads are held (few requests while idle, each a log read with the key in a
               header, never in the URL); a tap that waits learns it was pressed
  two-relays   the same through two relays on one redis-server: the phone on one, the
               receiver on the other (skipped, 77, without redis-server)
  room-ends    a room that ends (--room-lifetime 3) is told, its reads stop, and the same
               address still creates a room and commands it
  join-unknown --join of a PIN the relay does not know prints that and exits with status 1

usage: relay_road_e2e.py SCENARIO RECEIVER X11_PROBE RELAY FREE_RECEIVER_PORT
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_road import (Children, CountingProxy, Phone, created_room, http,  # noqa: E402
                        start_probe, start_receiver, start_relay)

WAIT_S = 20
# Taps of one burst: Prev on a new room (below slide 1), taps that used to merge between two
# reads (Next+Blackout, Next+Prev, Blackout twice), a run of ten, and Next past slide 120.
BURST = (["prev", "next", "blackout", "next", "prev", "blackout", "blackout"] + ["next"] * 10 +
         ["prev"] * 3 + ["next"] * 120)
KEYS = {"next": "Right", "prev": "Left", "blackout": "b"}


def presses(probe_lines):
    return [line.split()[1] for line in probe_lines.seen if line.startswith("press ")]


def wait_presses(probe_lines, count):
    probe_lines.wait(lambda _: len(presses(probe_lines)) >= count, f"{count} presses",
                     timeout=WAIT_S * 2)


def tap_burst(phone, probe_lines):
    for action in BURST:
        status, body = phone.command(action)
        assert status == 200, (status, body)
    wait_presses(probe_lines, len(BURST))
    got = presses(probe_lines)
    assert got == [KEYS[action] for action in BURST], got
    # The phone learns that the receiver pressed its tap.
    status, body = phone.command("next", wait=5)
    assert status == 200 and body["outcome"] == {"pressed": True}, (status, body)
    wait_presses(probe_lines, len(BURST) + 1)
    probe_lines.drain(0.5)
    assert len(presses(probe_lines)) == len(BURST) + 1, presses(probe_lines)


def check_reads_are_held(proxy, pin, key):
    """While nothing happens the receiver keeps one held read open, not a poll every 0.35 s."""
    before = len(proxy.requests())
    time.sleep(2)
    idle = proxy.requests()[before:]
    assert len(idle) <= 2, [head.split("\r\n")[0] for _, head in idle]
    for _, head in proxy.requests():
        line = head.split("\r\n")[0]
        assert key not in line, line
    reads = [head for _, head in proxy.requests() if "&after=" in head.split("\r\n")[0]]
    assert reads, "no log read"
    for head in reads:
        assert f"GET /api/room?room={pin}&after=" in head and "&wait=5 HTTP/1.1" in head, head
        assert f"\r\nX-Room-Key: {key}" in head, head


def tap_through_relays(children, receiver, probe, relay_program, port_program, *relay_options,
                       relays=1):
    """Starts `relays` relays with `relay_options` and a receiver that creates a room through
    the counting proxy in front of the first; the phone taps the burst at the last."""
    proxy = CountingProxy()
    origin = f"http://127.0.0.1:{proxy.port}"
    relay_ports = [start_relay(children, relay_program, origin, *relay_options)[1]
                   for _ in range(relays)]
    proxy.start(relay_ports[0])
    probe_lines = start_probe(children, probe)
    _, lines = start_receiver(children, receiver, port_program, origin, "--cloud")
    pin, key = created_room(lines)
    phone = Phone(relay_ports[-1], origin, pin, key)
    phone.wait_until_followed()
    check_reads_are_held(proxy, pin, key)
    tap_burst(phone, probe_lines)


def burst(receiver, probe, relay_program, port_program):
    children = Children()
    try:
        tap_through_relays(children, receiver, probe, relay_program, port_program)
        print(f"ok: {len(BURST) + 1} taps once each and in order through one relay")
    finally:
        children.stop_all()


def two_relays(receiver, probe, relay_program, port_program):
    redis_server = shutil.which("redis-server")
    if redis_server is None:
        print("skipped: redis-server is not installed")
        sys.exit(77)
    children = Children()
    folder = tempfile.mkdtemp(prefix="relay-road-redis-")
    try:
        socket_probe = CountingProxy()  # only to take a free port for Redis
        redis_port = socket_probe.port
        socket_probe.listener.close()
        redis = children.start([redis_server, "--port", str(redis_port), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--dir", folder],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        while subprocess.run(["redis-cli", "-p", str(redis_port), "ping"], capture_output=True,
                             text=True).stdout.strip() != "PONG":
            assert redis.poll() is None and time.monotonic() < deadline, "redis did not start"
            time.sleep(0.05)
        store = f"redis://127.0.0.1:{redis_port}"
        tap_through_relays(children, receiver, probe, relay_program, port_program, "--store",
                           store, relays=2)
        print(f"ok: {len(BURST) + 1} taps once each and in order through two relays on Redis")
    finally:
        children.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


def room_ends(receiver, probe, relay_program, port_program):
    children = Children()
    try:
        proxy = CountingProxy()
        origin = f"http://127.0.0.1:{proxy.port}"
        _, relay_port = start_relay(children, relay_program, origin, "--room-lifetime", "3")
        proxy.start(relay_port)
        start_probe(children, probe)
        app, lines = start_receiver(children, receiver, port_program, origin, "--cloud")
        pin, _ = created_room(lines)
        gone = f"Cloud room PIN {pin} is not at the relay (ended or mistyped)"
        # The room ends 3 s after its creation; the read held on it is answered then, not when
        # its 25 s wait is up.
        lines.wait(lambda line: line == gone, repr(gone), timeout=15)
        # The reads of the ended room stop: nothing more from the receiver.
        after = len(proxy.requests())
        time.sleep(1.5)
        late = [head.split("\r\n")[0] for _, head in proxy.requests()[after:]]
        assert not late, late
        assert app.poll() is None, "a created room that ended leaves the receiver running"
        # The same address still creates a room and commands it (no miss limit was reached).
        status, room = http("POST", f"http://127.0.0.1:{relay_port}/api/room",
                            {"action": "create", "total": 120}, {"Origin": origin})
        assert status == 200 and room.get("room"), (status, room)
        status, body = Phone(relay_port, origin, room["room"], room["key"]).command("next")
        assert status == 200, (status, body)
        print(f"ok: room {pin} ended and was told; the address still creates and commands")
    finally:
        children.stop_all()


def join_unknown(receiver, probe, relay_program, port_program):
    del probe
    children = Children()
    try:
        _, relay_port = start_relay(children, relay_program, None)
        base = f"http://127.0.0.1:{relay_port}"
        app, lines = start_receiver(children, receiver, port_program, base, "--join", "zz99zz")
        gone = "Cloud room PIN ZZ99ZZ is not at the relay (ended or mistyped)"
        lines.wait(lambda line: line == gone, repr(gone))
        status = app.wait(timeout=WAIT_S)
        assert status == 1, status
        print("ok: --join of an unknown PIN said so and exited with status 1")
    finally:
        children.stop_all()


SCENARIOS = {"burst": burst, "two-relays": two_relays, "room-ends": room_ends,
             "join-unknown": join_unknown}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](*sys.argv[2:6])
