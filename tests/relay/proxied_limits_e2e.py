#!/usr/bin/env python3
"""The relay behind a real reverse proxy, HAProxy with `option forwardfor` and nginx configured as
the README says: a client that writes X-Forwarded-For fields of its own is still held to the
per-address limits, by the address the proxy saw, and another client is not.

The proxy connects to the relay from 127.0.0.2 (the one trusted proxy); clients connect to the
proxy from 127.0.0.3 and 127.0.0.4.

Usage: proxied_limits_e2e.py RELAY. Exits 77 when neither haproxy nor nginx is installed.
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nginx_proxy import find_nginx, start_nginx, start_relay, stop  # noqa: E402

WAIT_S = 15
CREATE = json.dumps({"action": "create", "total": 120}).encode()
CREATES_PER_WINDOW = 10
MISSES_PER_WINDOW = 20

HAPROXY_CONF = """global
    maxconn 256
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    option http-keep-alive
    option forwardfor
frontend web
    bind 127.0.0.1:{port}
    default_backend relay
backend relay
    source 127.0.0.2
    server relay 127.0.0.1:{relay_port}
"""

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def request(port, source, method, path, body=None, forwarded=()):
    """One request from `source` through the proxy; `forwarded` are X-Forwarded-For fields the
    client writes itself, one header field each. Returns the status."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S,
                                            source_address=(source, 0))
    try:
        connection.putrequest(method, path)
        for value in forwarded:
            connection.putheader("X-Forwarded-For", value)
        if body is not None:
            connection.putheader("Content-Type", "application/json")
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        reply = connection.getresponse()
        reply.read()
        return reply.status
    finally:
        connection.close()


def check_limits(port, proxy):
    attacker, other = "127.0.0.3", "127.0.0.4"
    deadline = time.monotonic() + WAIT_S
    while True:
        try:
            if request(port, other, "GET", "/healthz") == 200:
                break
        except OSError:
            pass
        assert time.monotonic() < deadline, f"{proxy} never answered"
        time.sleep(0.05)
    # Every create names a new forged client, in a field of its own and in a list.
    for i in range(CREATES_PER_WINDOW):
        forged = [f"203.0.113.{i}", f"198.51.100.{i}, 192.0.2.{i}"]
        status = request(port, attacker, "POST", "/api/room", CREATE, forged)
        assert status == 200, f"{proxy}: create {i} answered {status}"
    status = request(port, attacker, "POST", "/api/room", CREATE, ["203.0.113.200"])
    assert status == 429, f"{proxy}: a forged field lifted the create limit ({status})"
    assert request(port, other, "POST", "/api/room", CREATE) == 200, f"{proxy}: other client held"

    # PIN guesses: misses are counted for the proxy's client however the guesser forges.
    for i in range(MISSES_PER_WINDOW):
        status = request(port, attacker, "GET", f"/api/room?room=ZZZZ{i:02d}",
                         forwarded=[f"203.0.113.{i}:4{i:03d}"])
        assert status == 404, f"{proxy}: guess {i} answered {status}"
    status = request(port, attacker, "GET", "/api/room?room=ZZZZZZ", forwarded=["[2001:db8::1]"])
    assert status == 429, f"{proxy}: guesses were never limited ({status})"
    print(f"ok: limits hold behind {proxy}")


def start_haproxy(children, haproxy, folder, port, relay_port):
    conf = os.path.join(folder, "haproxy.conf")
    with open(conf, "w") as out:
        out.write(HAPROXY_CONF.format(port=port, relay_port=relay_port))
    children.append(subprocess.Popen([haproxy, "-db", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))


def run_behind(relay_program, name, start_proxy):
    """Checks the limits through the proxy `start_proxy(children, port, relay_port)` starts."""
    children = []
    try:
        relay_port = start_relay(children, relay_program, "--trusted-proxy", "127.0.0.2/32")
        port = free_port()
        start_proxy(children, port, relay_port)
        check_limits(port, name)
    finally:
        stop(children)


def main():
    relay_program = sys.argv[1]
    haproxy = shutil.which("haproxy") or shutil.which("/usr/sbin/haproxy")
    nginx = find_nginx()
    if haproxy is None and nginx is None:
        print("neither haproxy nor nginx is installed (scripts/setup.sh installs both)")
        return 77
    folder = tempfile.mkdtemp(prefix="relay-proxied-")
    try:
        if haproxy is not None:
            run_behind(relay_program, "haproxy",
                       lambda children, port, relay_port:
                       start_haproxy(children, haproxy, folder, port, relay_port))
        if nginx is not None:
            run_behind(relay_program, "nginx",
                       lambda children, port, relay_port:
                       start_nginx(children, nginx, folder, port, relay_port, source="127.0.0.2"))
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
