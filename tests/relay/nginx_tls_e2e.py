#!/usr/bin/env python3
"""The relay behind nginx with TLS, as deployed: a CA and a server certificate made here, nginx
terminating TLS on 127.0.0.1 and proxying to the relay, the headless receiver creating a room
through it with --relay-ca, and a phone's tap over HTTPS arriving as a key at the x11_probe.

Usage: nginx_tls_e2e.py RELAY RECEIVER X11_PROBE FREE_RECEIVER_PORT   (under with-xvfb.sh). Exits 77 without nginx.
"""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_certificates import make_certificates  # noqa: E402
from nginx_proxy import find_nginx, start_nginx, start_relay, stop  # noqa: E402
from process_lines import Lines  # noqa: E402
from receiver_port import free_receiver_port  # noqa: E402

WAIT_S = 15


def main():
    relay_program, receiver, probe_path, port_program = sys.argv[1:5]
    nginx = find_nginx()
    if nginx is None:
        print("nginx is not installed (scripts/setup.sh installs nginx-light)")
        return 77
    folder = tempfile.mkdtemp(prefix="relay-tls-")
    os.chmod(folder, 0o755)
    children = []
    try:
        make_certificates(folder)
        port = free_receiver_port(port_program)
        origin = f"https://127.0.0.1:{port}"
        relay_port = start_relay(children, relay_program, "--public-origin", origin,
                                 "--trusted-proxy", "127.0.0.1/32")
        proxy = start_nginx(children, nginx, folder, port, relay_port, tls=True)

        context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                assert opener.open(f"{origin}/healthz", timeout=2).read() == b"ok\n"
                break
            except OSError:
                assert proxy.poll() is None, open(os.path.join(folder, "error.log")).read()
                assert time.monotonic() < deadline, "nginx never answered"
                time.sleep(0.05)
        page = opener.open(f"{origin}/?room=AB12CD", timeout=WAIT_S).read()
        assert b"Lecternix Cloud Remote" in page

        probe = subprocess.Popen([probe_path], stdout=subprocess.PIPE)
        children.append(probe)
        probe_lines = Lines(probe, WAIT_S)
        probe_lines.wait(lambda line: line == "ready", "the probe")

        app = subprocess.Popen(
            [receiver, "--headless", "--keyboard", "xtest", "--port", str(free_receiver_port(port_program)),
             "--relay", origin, "--relay-ca", os.path.join(folder, "ca.pem"), "--cloud"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        children.append(app)
        app_lines = Lines(app, WAIT_S)
        _, line = app_lines.wait(lambda line: line.startswith("Cloud room link: "), "the room link")
        link = line[len("Cloud room link: "):]
        assert link.startswith(f"{origin}/?room="), link
        pin = link.split("room=")[1].split("#")[0]
        key = link.split("#k=")[1]
        app_lines.wait(lambda line: line.startswith(f"Subscribed to Cloud Room {pin} "),
                       "the subscription")
        time.sleep(1.0)  # the first poll only sets the receiver's baseline

        tap = urllib.request.Request(
            f"{origin}/api/room", method="POST",
            data=json.dumps({"action": "next", "room": pin, "key": key}).encode(),
            headers={"Content-Type": "application/json", "Origin": origin})
        state = json.loads(opener.open(tap, timeout=WAIT_S).read())
        assert state["state"] == {"seq": 1, "slide": 2, "blackout": False}, state
        assert state["command"] == {"seq": 1, "action": "next"}, state
        probe_lines.wait(lambda line: line == "press Right 0", "Right at the probe")
        app_lines.wait(lambda line: line.endswith(f"Sent NEXT via Cloud {pin} (#1)"),
                       "the activity line")
        print("ok: a tap over HTTPS through nginx reached the probe as Right")
        return 0
    finally:
        stop(children)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
