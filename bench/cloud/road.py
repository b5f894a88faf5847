#!/usr/bin/env python3
"""The cloud road against the LAN road, side by side, and the receiver's idle cost held vs polled.

Run under its own Xvfb (tests/support/with-xvfb.sh). Starts the key probe, the relay (memory
store), a headless receiver with a room there, and, when redis-server is installed, two more
relays on one Redis with a second receiver (its reads on one relay, the phone's taps on the
other). Taps alternate between the roads, one at a time: from the phone's request to the press
at the probe. Then two idle receivers side by side, one following our relay's log (held reads)
and one polling a relay that keeps no log (plain HTTP, the old protocol's answers), and their
CPU time over the same window, extrapolated to an hour.

Environment: BENCH_TAPS per road (300), BENCH_GAP_MS between taps (20), BENCH_IDLE_SECONDS (30),
BENCH_RELAY a relay program other than the build's.
usage: road.py BUILD_DIR
"""

import http.client
import http.server
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "cloud"))
from relay_road import Children, created_room, start_probe, start_receiver, start_relay  # noqa: E402
from relay_road import http as request_json  # noqa: E402

TAPS = int(os.environ.get("BENCH_TAPS", "300"))
GAP_S = int(os.environ.get("BENCH_GAP_MS", "20")) / 1000.0
IDLE_S = int(os.environ.get("BENCH_IDLE_SECONDS", "30"))
RELAY = os.environ.get("BENCH_RELAY")


class PhoneConnection:
    """The phone page's kept-alive connection to one relay."""

    def __init__(self, port, pin, key):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        self.pin, self.key, self.taps = pin, key, 0

    def tap(self):
        self.taps += 1
        body = ('{"action":"next","room":"%s","key":"%s","id":"b%d"}'
                % (self.pin, self.key, self.taps))
        self.connection.request("POST", "/api/room", body, {"Content-Type": "application/json"})
        answer = self.connection.getresponse()
        answer.read()
        assert answer.status == 200, answer.status


class LanTapper:
    def __init__(self, port, token):
        self.port, self.token = port, token

    def tap(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        connection.request("POST", f"/api/lan-cmd?k={self.token}&cmd=next")
        answer = connection.getresponse()
        answer.read()
        connection.close()
        assert answer.status == 200, answer.status


def lan_of(lines):
    _, link = lines.wait(lambda line: line.startswith("LAN pairing link: "), "the LAN link")
    match = re.search(r":(\d+)/\?k=(\w+)$", link)
    return LanTapper(int(match.group(1)), match.group(2))


def wait_followed(relay_port, pin, key):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        status, body = request_json(
            "GET", f"http://127.0.0.1:{relay_port}/api/room?room={pin}&phone=1",
            headers={"X-Room-Key": key})
        if status == 200 and body and body.get("following"):
            return True
        time.sleep(0.05)
    return False


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def start_redis(children, folder):
    redis_server = shutil.which("redis-server")
    if redis_server is None:
        return None
    import socket
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    holder.close()
    children.start([redis_server, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no", "--dir", folder],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if subprocess.run(["redis-cli", "-p", str(port), "ping"], capture_output=True,
                          text=True).stdout.strip() == "PONG":
            return f"redis://127.0.0.1:{port}"
        time.sleep(0.05)
    return None


class PlainRelay(http.server.BaseHTTPRequestHandler):
    """A relay that keeps no log: every poll gets the same state, over kept-alive HTTP/1.1."""
    protocol_version = "HTTP/1.1"
    body = b'{"state":{"seq":0,"slide":0,"blackout":false}}'

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def taps(build):
    receiver = f"{build}/src/shell/lecternix-receiver"
    probe = f"{build}/tests/support/x11_probe"
    relay_program = RELAY or f"{build}/src/relay/lecternix-relay"
    port_program = f"{build}/tests/support/free_receiver_port"
    children = Children()
    folder = tempfile.mkdtemp(prefix="bench-cloud-road-")
    try:
        probe_lines = start_probe(children, probe)
        _, relay_port = start_relay(children, relay_program, None)
        base = f"http://127.0.0.1:{relay_port}"
        _, lines = start_receiver(children, receiver, port_program, base, "--cloud")
        lan = lan_of(lines)
        pin, key = created_room(lines)
        assert wait_followed(relay_port, pin, key), "the receiver does not follow its room"
        roads = {"lan": lan, "one relay": PhoneConnection(relay_port, pin, key)}

        store = start_redis(children, folder)
        if store is not None:
            _, reads_relay = start_relay(children, relay_program, None, "--store", store)
            _, taps_relay = start_relay(children, relay_program, None, "--store", store)
            _, lines2 = start_receiver(children, receiver, port_program,
                                       f"http://127.0.0.1:{reads_relay}", "--cloud")
            pin2, key2 = created_room(lines2)
            if wait_followed(taps_relay, pin2, key2):
                roads["two relays, one Redis"] = PhoneConnection(taps_relay, pin2, key2)
            else:
                print("two relays on one Redis: the receiver is not seen following there; left out")
        else:
            print("two relays on one Redis: redis-server is not installed; left out")

        times = {name: [] for name in roads}
        for _ in range(TAPS):
            for name, road in roads.items():
                start = time.monotonic()
                road.tap()
                stamp, _ = probe_lines.wait(lambda line: line.startswith("press "), name)
                times[name].append((stamp - start) * 1000.0)
                time.sleep(GAP_S)
        print(f"phone command to key at the probe, {TAPS} taps per road, alternating:")
        lan_p50 = statistics.median(times["lan"])
        for name, values in times.items():
            p50 = statistics.median(values)
            print(f"  {name:24s} p50 {p50:7.2f} ms  p99 {percentile(values, 0.99):7.2f} ms"
                  f"  p50/LAN {p50 / lan_p50:6.1f}")
    finally:
        children.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


def idle(build):
    receiver = f"{build}/src/shell/lecternix-receiver"
    relay_program = RELAY or f"{build}/src/relay/lecternix-relay"
    port_program = f"{build}/tests/support/free_receiver_port"
    children = Children()
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainRelay)
    plain.daemon_threads = True
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    try:
        _, relay_port = start_relay(children, relay_program, None)
        held, held_lines = start_receiver(children, receiver, port_program,
                                          f"http://127.0.0.1:{relay_port}", "--cloud")
        pin, key = created_room(held_lines)
        assert wait_followed(relay_port, pin, key)
        polled, polled_lines = start_receiver(children, receiver, port_program,
                                              f"http://127.0.0.1:{plain.server_address[1]}",
                                              "--join", "AB12CD")
        polled_lines.wait(lambda line: line.startswith("Subscribed to Cloud Room"), "polling")
        time.sleep(2)
        before = {"held": cpu_seconds(held.pid), "polled": cpu_seconds(polled.pid)}
        time.sleep(IDLE_S)
        after = {"held": cpu_seconds(held.pid), "polled": cpu_seconds(polled.pid)}
        print(f"receiver CPU per idle hour (from {IDLE_S} s side by side, room open, no taps):")
        per_hour = {name: (after[name] - before[name]) * 3600.0 / IDLE_S for name in before}
        for name, value in per_hour.items():
            print(f"  {name:7s} {value:7.1f} s per hour")
        if per_hour["held"] > 0:
            print(f"  polled/held {per_hour['polled'] / per_hour['held']:.1f}")
    finally:
        children.stop_all()
        plain.shutdown()


if __name__ == "__main__":
    print(f"load average {open('/proc/loadavg').read().split()[0:3]}")
    taps(sys.argv[1])
    idle(sys.argv[1])
