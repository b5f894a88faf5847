"""The cloud road on one machine: real relays, a counting proxy in front of them, a phone's
requests and the headless receiver, for the end-to-end tests and the benchmark.

Every process is started here and ended by its PID; every wait is bounded.
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_lines import Lines, stop_process  # noqa: E402
from receiver_port import free_receiver_port  # noqa: E402

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Children:
    """Processes ended in reverse order of start, by PID."""

    def __init__(self):
        self.processes = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.processes):
            stop_process(process, grace=10)


class CountingProxy:
    """A TCP forwarder on 127.0.0.1 in front of one upstream port that keeps the request line of
    every request sent through it (HTTP/1.1, kept-alive connections; heads are read up to their
    blank line, bodies by Content-Length)."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.upstream = None
        self.lock = threading.Lock()
        self.heads = []  # (time, request head) of every request, in arrival order

    def start(self, upstream_port):
        self.upstream = upstream_port
        threading.Thread(target=self._accept, daemon=True).start()

    def requests(self):
        with self.lock:
            return list(self.heads)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream), timeout=60)
        except OSError:
            client.close()
            return
        upstream.settimeout(None)

        def back():
            try:
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    client.sendall(data)
            except OSError:
                pass
            finally:
                client.close()

        threading.Thread(target=back, daemon=True).start()
        buffered = b""
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                upstream.sendall(data)
                buffered += data
                while b"\r\n\r\n" in buffered:
                    head, rest = buffered.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value.strip())
                    if len(rest) < length:
                        break
                    with self.lock:
                        self.heads.append((time.monotonic(), head.decode("latin-1")))
                    buffered = rest[length:]
        except OSError:
            pass
        finally:
            upstream.close()


def start_relay(children, relay_program, public_origin, *extra):
    """Starts a relay on a free port of 127.0.0.1 (`public_origin` None: its listen origin);
    returns (process, port)."""
    origin = [] if public_origin is None else ["--public-origin", public_origin]
    relay = children.start([relay_program, "--listen", "127.0.0.1:0", *origin, "--threads", "2",
                            *extra],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(relay, 20)
    _, line = lines.wait(lambda text: "listening on" in text, "the relay's start line")
    port = int(re.search(r"listening on http://127\.0\.0\.1:(\d+)", line).group(1))
    return relay, port


def http(method, url, body=None, headers=None, timeout=20):
    """(status, parsed JSON body or None) of one request."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with OPENER.open(request, timeout=timeout) as answer:
            status, raw = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, raw = error.code, error.read()
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, None


class Phone:
    """What the relay's phone page sends, straight to one relay."""

    def __init__(self, relay_port, origin, pin, key):
        self.base = f"http://127.0.0.1:{relay_port}"
        self.origin = origin
        self.pin = pin
        self.key = key
        self.taps = 0

    def command(self, action, wait=None):
        self.taps += 1
        body = {"action": action, "room": self.pin, "key": self.key, "id": f"tap{self.taps}"}
        if wait is not None:
            body["wait"] = wait
        return http("POST", f"{self.base}/api/room", body, {"Origin": self.origin})

    def state(self):
        return http("GET", f"{self.base}/api/room?room={self.pin}&phone=1",
                    headers={"X-Room-Key": self.key})

    def wait_until_followed(self, limit_s=20):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            status, body = self.state()
            if status == 200 and body and body.get("following"):
                return
            time.sleep(0.05)
        raise AssertionError(f"no receiver followed room {self.pin}")


def start_probe(children, probe_program, wait_s=20):
    probe = children.start([probe_program], stdout=subprocess.PIPE)
    lines = Lines(probe, wait_s)
    lines.wait(lambda line: line == "ready", "the probe")
    return lines


def start_receiver(children, receiver_program, port_program, relay_base, *room_options):
    receiver = children.start(
        [receiver_program, "--headless", "--keyboard", "xtest", "--port",
         str(free_receiver_port(port_program)), "--relay", relay_base, *room_options],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return receiver, Lines(receiver, 20)


def created_room(lines):
    """(PIN, key) from the lines a receiver prints for a room it created."""
    _, pin_line = lines.wait(lambda line: line.startswith("Cloud room PIN: "), "the room's PIN")
    _, link_line = lines.wait(lambda line: line.startswith("Cloud room link: "), "the link")
    pin = pin_line[len("Cloud room PIN: "):]
    key = link_line.split("#k=", 1)[1]
    return pin, key
