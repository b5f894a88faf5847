#!/usr/bin/env python3
"""The cloud road against the LAN road, side by side, and the receiver's idle cost held vs polled.

Run under its own Xvfb (tests/support/with-xvfb.sh). Starts the key probe, the relay (memory
store), a headless receiver with a room there, and, when redis-server is installed, two more
relays on one Redis with a second receiver (its reads on one relay, the phone's taps on the
other). Taps alternate between the roads, one at a time: from the phone's request to the press
at the probe. Then two idle receivers side by side, one following our relay's log (held reads)
and one polling a relay that keeps no log (plain HTTP, the old protocol's answers), and their
CPU time over the same window, extrapolated to an hour. With BENCH_BASELINE_BUILD (another build
tree, main's say) a third idle receiver follows a room at that build's relay, beside this build's.
Run as root with nft installed, the bytes and packets on each relay's port are counted too
(loopback, plain HTTP: TCP and IP headers included, no TLS).

Environment: BENCH_TAPS per road (300), BENCH_GAP_MS between taps (20), BENCH_IDLE_SECONDS (30),
BENCH_RELAY a relay program other than the build's, BENCH_BASELINE_BUILD.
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
BASELINE = os.environ.get("BENCH_BASELINE_BUILD")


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


class PortCounters:
    """nft counters of the packets to and from some TCP ports of this host, each counted once
    (in the input hook, where loopback traffic passes once per direction). Root only; `ok` is
    False when they cannot be had."""

    def __init__(self, ports):
        self.table = f"lecternix_bench_{os.getpid()}"
        self.ports = ports
        rules = [f"add table inet {self.table}",
                 f"add chain inet {self.table} count {{ type filter hook input priority 0 ; }}"]
        for port in ports:
            rules.append(f"add rule inet {self.table} count tcp dport {port} counter")
            rules.append(f"add rule inet {self.table} count tcp sport {port} counter")
        self.ok = (os.geteuid() == 0 and shutil.which("nft") is not None
                   and subprocess.run(["nft", "-f", "-"], input="\n".join(rules) + "\n",
                                      text=True, capture_output=True).returncode == 0)

    def read(self):
        """{port: (packets, bytes)} both ways."""
        listing = subprocess.run(["nft", "list", "table", "inet", self.table],
                                 capture_output=True, text=True).stdout
        totals = {port: (0, 0) for port in self.ports}
        for match in re.finditer(r"tcp [ds]port (\d+) counter packets (\d+) bytes (\d+)", listing):
            port = int(match.group(1))
            packets, size = totals[port]
            totals[port] = (packets + int(match.group(2)), size + int(match.group(3)))
        return totals

    def remove(self):
        if self.ok:
            subprocess.run(["nft", "delete", "table", "inet", self.table], capture_output=True)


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
        pids = {"held": held.pid, "polled": polled.pid}
        ports = {"held": relay_port}
        if BASELINE:
            _, main_port = start_relay(children, f"{BASELINE}/src/relay/lecternix-relay", None)
            baseline, baseline_lines = start_receiver(
                children, f"{BASELINE}/src/shell/lecternix-receiver", port_program,
                f"http://127.0.0.1:{main_port}", "--cloud")
            main_pin, main_key = created_room(baseline_lines)
            assert wait_followed(main_port, main_pin, main_key)
            pids["baseline held"] = baseline.pid
            ports["baseline held"] = main_port
        counters = PortCounters(list(ports.values()))
        time.sleep(2)
        before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        sent_before = counters.read() if counters.ok else {}
        time.sleep(IDLE_S)
        after = {name: cpu_seconds(pid) for name, pid in pids.items()}
        sent_after = counters.read() if counters.ok else {}
        counters.remove()
        print(f"receiver CPU per idle hour (from {IDLE_S} s side by side, room open, no taps):")
        per_hour = {name: (after[name] - before[name]) * 3600.0 / IDLE_S for name in before}
        for name, value in per_hour.items():
            print(f"  {name:14s} {value:7.1f} s per hour")
        if per_hour["held"] > 0:
            print(f"  polled/held {per_hour['polled'] / per_hour['held']:.1f}")
            if "baseline held" in per_hour:
                print(f"  held/baseline held {per_hour['held'] / max(per_hour['baseline held'], 1e-9):.1f}")
        if counters.ok:
            print("on the relay's port, both ways, per idle hour:")
            for name, port in ports.items():
                packets = (sent_after[port][0] - sent_before[port][0]) * 3600.0 / IDLE_S
                size = (sent_after[port][1] - sent_before[port][1]) * 3600.0 / IDLE_S
                print(f"  {name:14s} {size / 1000:8.1f} kB  {packets:8.0f} packets")
    finally:
        children.stop_all()
        plain.shutdown()


if __name__ == "__main__":
    print(f"load average {open('/proc/loadavg').read().split()[0:3]}")
    taps(sys.argv[1])
    idle(sys.argv[1])
