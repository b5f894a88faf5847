"""The cloud road on the venue network (tests/support/venue_network.py), for the venue tests and
the cloud benchmark.

Three hosts on the access point, which keeps the phone and the laptop apart (client isolation):
  relay   the real lecternix-relay on 127.0.0.1:8800 behind nginx with TLS on :443, its
          certificate signed by a CA made here
  laptop  its own Xvfb, the focused key probe and the real headless receiver with --relay-ca
  phone   this process's requests made from the phone's namespace, as the relay page sends them
          (Python's standard library only; a tap's `wait` is the one the page's source sends)
Every process is started through the venue, which ends it by PID; every wait is bounded.
"""

import contextlib
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback_certificates import make_certificates  # noqa: E402
from nginx_proxy import find_nginx, start_nginx  # noqa: E402
from process_lines import Lines, stop_process  # noqa: E402
from venue_network import Venue, missing_tools  # noqa: E402

RELAY_PORT = 8800
REDIS_PORT = 6379
RECEIVER_PORT = 8788
WAIT_S = 20
KEYS = {"next": "Right", "prev": "Left", "blackout": "b", "esc": "Escape"}
PAGE = os.path.join(HERE, "..", "..", "src", "relay", "relay_page.html")


def page_command_wait():
    """The `wait` the relay's phone page sends with a tap, read from the page itself."""
    with open(PAGE) as page:
        found = re.search(r"const kCommandWait = (\d+(?:\.\d+)?);", page.read())
    assert found, f"no kCommandWait in {PAGE}"
    return float(found.group(1))


PAGE_WAIT = page_command_wait()


class Programs:
    """The receiver, relay and key probe programs the road runs."""

    def __init__(self, receiver, relay, probe):
        self.receiver, self.relay, self.probe = receiver, relay, probe

    @classmethod
    def of_build(cls, build):
        return cls(os.path.join(build, "src", "shell", "lecternix-receiver"),
                   os.path.join(build, "src", "relay", "lecternix-relay"),
                   os.path.join(build, "tests", "support", "x11_probe"))


def why_not(programs):
    """Why the venue road cannot run here (a reason for a skip), or None."""
    reason = missing_tools()
    if reason:
        return reason
    for tool in ("Xvfb", "openssl"):
        if not shutil.which(tool):
            return f"not installed: {tool}"
    if find_nginx() is None:
        return "not installed: nginx"
    for program in (programs.receiver, programs.relay, programs.probe):
        if not os.access(program, os.X_OK):
            return f"not built: {program}"
    return None


class Probe:
    """The key probe's presses as they come, each with the time it was read."""

    def __init__(self, process):
        self.lines = Lines(process, WAIT_S)
        self.lines.wait(lambda line: line == "ready", "the probe")

    def wait_press(self, limit_s):
        """(time, keysym) of the next press, or None when none comes within `limit_s`."""
        try:
            stamp, line = self.lines.wait(lambda line: line.startswith("press "), "a press",
                                          timeout=limit_s)
        except AssertionError:
            return None
        return stamp, line.split()[1]

    def quiet(self, limit_s):
        """The presses that come within `limit_s` (normally none)."""
        found = []
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            press = self.wait_press(max(0.01, deadline - time.monotonic()))
            if press:
                found.append(press)
        return found


class Phone:
    """The relay page's requests from the phone's namespace: commands with ids on one kept-alive
    connection, the room's read on another."""

    def __init__(self, host, relay_address, context, origin, pin, key):
        self.host, self.relay_address, self.context = host, relay_address, context
        self.origin, self.pin, self.key = origin, pin, key
        self.taps = 0
        self.connections = {}

    def _connection(self, which):
        connection = self.connections.get(which)
        if connection is None:
            connection = http.client.HTTPSConnection(self.relay_address, 443, timeout=15,
                                                     context=self.context)
            with self.host.inside():
                connection.connect()
            self.connections[which] = connection
        return connection

    def _request(self, which, method, target, body=None, headers=None):
        """(status, parsed body or None); a kept-alive connection the relay side closed is made
        again once (a command keeps its id, so the relay does not apply it twice)."""
        for attempt in (1, 2):
            connection = self._connection(which)
            try:
                connection.request(method, target, body, headers or {})
                answer = connection.getresponse()
                raw = answer.read()
                break
            except (OSError, http.client.HTTPException):
                connection.close()
                self.connections.pop(which, None)
                if attempt == 2:
                    raise
        try:
            return answer.status, json.loads(raw)
        except ValueError:
            return answer.status, None

    def command(self, action, wait=PAGE_WAIT, tap_id=None):
        """Sends one tap (with the page's `wait` unless told); returns (status, body, seconds
        until its answer, its id)."""
        if tap_id is None:
            self.taps += 1
            tap_id = f"tap{self.taps}"
        body = {"action": action, "room": self.pin, "key": self.key, "id": tap_id}
        if wait is not None:
            body["wait"] = wait
        began = time.monotonic()
        status, reply = self._request("tap", "POST", "/api/room", json.dumps(body),
                                      {"Content-Type": "application/json",
                                       "Origin": self.origin})
        return status, reply, time.monotonic() - began, tap_id

    def state(self):
        return self._request("read", "GET", f"/api/room?room={self.pin}&phone=1",
                             headers={"X-Room-Key": self.key})

    def wait_following(self, want=True, limit_s=WAIT_S, period_s=0.05):
        """Seconds until the phone's read, made every `period_s`, says `following` is `want`;
        fails past `limit_s`."""
        began = time.monotonic()
        last = None
        while time.monotonic() - began < limit_s:
            status, body = self.state()
            last = (status, body)
            if status == 200 and body and (body.get("following") is True) == want:
                return time.monotonic() - began
            time.sleep(period_s)
        raise AssertionError(f"room {self.pin}: following never became {want}; last {last}")

    def close(self):
        for connection in self.connections.values():
            connection.close()
        self.connections = {}


class VenueRoad:
    """The venue network with the relay, the laptop's receiver and the phone. `phone_wire` and
    `laptop_wire` are (delay ms each way, loss %) of their links to the access point, None for a
    plain link."""

    def __init__(self, programs, phone_wire=None, laptop_wire=None, store="memory"):
        self.programs = programs
        self.store = store
        self.venue = Venue()
        self.phone = None
        self.receiver = None
        self.lines = None
        try:
            self._build(phone_wire, laptop_wire)
        except BaseException:
            self.venue.close()
            raise

    def _build(self, phone_wire, laptop_wire):
        self.folder = tempfile.mkdtemp(prefix="venue-road-", dir=self.venue.folder)
        self.phone_host = self.venue.add_host("phone", 10)
        self.laptop = self.venue.add_host("laptop", 20)
        self.laptop_address = self.laptop.address  # its address for new connections
        self.roams = 0
        self.dropped_ports = set()
        self.relay_host = self.venue.add_host("relay", 30)
        self.venue.isolate(self.phone_host, self.laptop)
        if phone_wire:
            self.venue.shape(self.phone_host, *phone_wire)
        if laptop_wire:
            self.venue.shape(self.laptop, *laptop_wire)
        self.origin = f"https://{self.relay_host.address}"
        make_certificates(self.folder, [self.relay_host.address])
        self.ca = os.path.join(self.folder, "ca.pem")
        self.context = ssl.create_default_context(cafile=self.ca)
        self.secret = os.path.join(self.folder, "key-secret")
        self.relay = None
        if self.store == "redis":
            self._start_redis()
        self.start_relay()
        nginx_folder = os.path.join(self.folder, "nginx")
        os.mkdir(nginx_folder)
        for name in ("server.pem", "server.key"):
            os.link(os.path.join(self.folder, name), os.path.join(nginx_folder, name))
        started = []
        start_nginx(started, find_nginx(), nginx_folder, 443, RELAY_PORT, tls=True,
                    address=self.relay_host.address, prefix=self.relay_host.argv())
        self.nginx = self.venue.adopt(started[0])
        self._wait_tls()
        self.display = self._start_xvfb()
        self.env = self._laptop_env()
        self.probe = Probe(self.venue.start(self.laptop.argv(self.programs.probe),
                                            stdout=subprocess.PIPE, env=self.env))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def relay_options(self):
        """The relay's command line: behind nginx, keys verifiable across restarts where this
        relay can do that."""
        program = self.programs.relay
        options = [program, "--listen", f"127.0.0.1:{RELAY_PORT}", "--public-origin",
                   self.origin, "--trusted-proxy", "127.0.0.1/32", "--threads", "2"]
        helptext = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
        if "--key-secret-file" in helptext:
            options += ["--key-secret-file", self.secret]
        if self.store == "redis":
            options += ["--store", f"redis://127.0.0.1:{REDIS_PORT}"]
        return options

    def _start_redis(self):
        folder = os.path.join(self.folder, "redis")
        os.mkdir(folder)
        self.venue.start(self.relay_host.argv("redis-server", "--port", str(REDIS_PORT), "--bind",
                                              "127.0.0.1", "--save", "", "--appendonly", "no",
                                              "--dir", folder),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        ping = self.relay_host.argv("redis-cli", "-p", str(REDIS_PORT), "ping")
        while subprocess.run(ping, capture_output=True, text=True).stdout.strip() != "PONG":
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.05)

    def start_relay(self):
        self.relay = self.venue.start(self.relay_host.argv(*self.relay_options()),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = Lines(self.relay, WAIT_S)
        lines.wait(lambda text: "listening on" in text, "the relay's start line")

    def stop_relay(self):
        stop_process(self.relay, grace=10)

    def _wait_tls(self):
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                connection = http.client.HTTPSConnection(self.relay_host.address, 443, timeout=2,
                                                         context=self.context)
                with self.phone_host.inside():
                    connection.connect()
                connection.request("GET", "/healthz")
                status = connection.getresponse().status
                connection.close()
                if status == 200:
                    return
            except OSError:
                pass
            assert time.monotonic() < deadline, "nginx with TLS before the relay never answered"
            time.sleep(0.05)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.venue.start(self.laptop.argv("Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                          "1280x1024x24", "-nolisten", "tcp", "-noreset"),
                         pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        assert number, "Xvfb did not start in the laptop's namespace"
        return f":{number}"

    def _laptop_env(self):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        home = os.path.join(self.folder, "home")
        os.mkdir(home)
        env.update(DISPLAY=self.display, HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"))
        return env

    def start_receiver(self):
        """Starts the laptop's receiver with a new room; returns (PIN, key) and makes the phone."""
        if self.phone:
            self.phone.close()
        self.receiver = self.venue.start(
            self.laptop.argv(self.programs.receiver, "--headless", "--keyboard", "xtest",
                             "--port", str(RECEIVER_PORT), "--relay", self.origin,
                             "--relay-ca", self.ca, "--cloud"),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.lines = Lines(self.receiver, WAIT_S)
        _, pin_line = self.lines.wait(lambda line: line.startswith("Cloud room PIN: "),
                                      "the room's PIN")
        _, link_line = self.lines.wait(lambda line: line.startswith("Cloud room link: "),
                                       "the room's link")
        pin = pin_line[len("Cloud room PIN: "):]
        key = link_line.split("#k=", 1)[1]
        self.phone = Phone(self.phone_host, self.relay_host.address, self.context, self.origin,
                           pin, key)
        return pin, key

    def receiver_output(self):
        """Every line the receiver printed so far."""
        return self.lines.seen + self.lines.drain(0.3)

    def receiver_flows(self):
        """The local ports of the receiver's TCP connections to the relay host's nginx that no
        rule drops."""
        return [port for port, _, _ in self._open_flows()]

    def held_read_flows(self):
        """The local ports of the receiver's connections whose last data went out and got no
        answer yet: its held read. An answered request (an outcome report) came back a round
        trip after it went out, so on a link with some delay only the held read is left."""
        return [port for port, sent, received in self._open_flows() if received >= sent]

    def _open_flows(self):
        return [flow for flow in self.laptop.established(self.relay_host.address, 443)
                if flow[0] not in self.dropped_ports]

    def drop_held_read(self):
        """Drops the receiver's held read silently, as one flow; its other connections and its
        new ones pass (a NAT that forgot the flow). Every connection whose last data went out
        unanswered is dropped, each as a flow of its own, so the held read is among them even
        when it is not the only one; with none, every connection to the relay is. Says what
        it dropped."""
        held = self.held_read_flows()
        flows = held or self.receiver_flows()
        assert flows, "the receiver holds no connection to the relay"
        for port in flows:
            self.venue.drop_flow(self.laptop_address, port, self.relay_host.address, 443)
        self.dropped_ports.update(flows)
        others = len(self.receiver_flows())
        if len(held) == 1:
            return f"the held read's flow (port {held[0]}) dropped, {others} other flow(s) pass"
        if held:
            return (f"{len(held)} flows with a request unanswered (the held read among them) "
                    f"dropped, {others} other flow(s) pass")
        return f"{len(flows)} flows of the receiver dropped (none with a request unanswered)"

    def roam(self):
        """The laptop moves to another access point: its address goes silent (a host drop),
        then it takes a new one in its place, which carries its new connections. Says what it
        did."""
        old = self.laptop_address
        self.venue.drop_address(old)
        self.dropped_ports.update(self.receiver_flows())
        self.roams += 1
        self.laptop_address = self.venue.move_address(self.laptop, old,
                                                      self.laptop.number + self.roams)
        return f"roamed: {old} dropped and removed, now {self.laptop_address}"

    def link_bytes(self, host):
        """Bytes sent and received on `host`'s link so far."""
        out = host.run("cat", "/sys/class/net/eth0/statistics/rx_bytes",
                       "/sys/class/net/eth0/statistics/tx_bytes")
        return sum(int(value) for value in out.split())

    def tap_and_press(self, action, limit_s, wait=PAGE_WAIT):
        """Taps and waits up to `limit_s` for a press: (reply status, body, seconds to the answer,
        seconds from the tap to the press or None, the keysym pressed or None)."""
        began = time.monotonic()
        status, body, answered, _ = self.phone.command(action, wait=wait)
        press = self.probe.wait_press(max(0.01, began + limit_s - time.monotonic()))
        if press is None:
            return status, body, answered, None, None
        return status, body, answered, press[0] - began, press[1]

    def close(self):
        if self.phone:
            self.phone.close()
        self.venue.close()


def printed_pins(lines):
    """Every PIN among the receiver's `lines` it printed for a room."""
    return [line[len("Cloud room PIN: "):] for line in lines
            if line.startswith("Cloud room PIN: ")]


def outcome_of(body):
    """(pressed, reason) of a command's answer; (None, None) while no outcome is known."""
    outcome = (body or {}).get("outcome") or {}
    return outcome.get("pressed"), outcome.get("reason")


def cpu_seconds(pid):
    """CPU time the threads of process `pid` have run so far, in seconds (the scheduler's
    nanoseconds, finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
    return total / 1e9
