#!/usr/bin/env python3
"""The headless receiver joins a room on the fake relay and presses keys for its state changes.

Run under its own Xvfb (with-xvfb.sh): starts the fake relay, the x11_probe window (which holds
the focus and prints every key it gets) and `lecternix-receiver --headless --join ' ab12cd '`,
scripts the room's states, and checks the terminal lines and the keys the probe saw. Every child
is ended by its PID; every wait is bounded.

usage: headless_receiver_e2e.py RECEIVER X11_PROBE FAKE_RELAY FREE_RECEIVER_PORT
"""

import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_lines import Lines, stop_process  # noqa: E402
from receiver_port import free_receiver_port  # noqa: E402

WAIT_S = 20


def main():
    receiver, probe_path, relay_script, port_program = sys.argv[1:5]
    children = []
    try:
        relay = subprocess.Popen([sys.executable, relay_script], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        children.append(relay)
        ready = relay.stdout.readline().decode().split()
        assert ready and ready[0] == "ready", ready
        https_port, control_port, ca_file = ready[1], ready[2], ready[3]
        base = f"https://127.0.0.1:{https_port}"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        def control(path, body):
            request = urllib.request.Request(f"http://127.0.0.1:{control_port}{path}",
                                             data=body.encode(), method="POST")
            opener.open(request, timeout=WAIT_S).read()

        def stats():
            url = f"http://127.0.0.1:{control_port}/stats"
            return json.loads(opener.open(url, timeout=WAIT_S).read())

        def states(*items):
            control("/poll-replies", json.dumps([json.dumps({"state": s}) for s in items]))

        states({"seq": 1, "slide": 0, "blackout": False})

        probe = subprocess.Popen([probe_path], stdout=subprocess.PIPE)
        children.append(probe)
        probe_lines = Lines(probe, WAIT_S)
        probe_lines.wait(lambda line: line == "ready", "the probe")

        app = subprocess.Popen(
            [receiver, "--headless", "--keyboard", "xtest", "--port",
             str(free_receiver_port(port_program)), "--relay", base, "--relay-ca", ca_file,
             "--join", " ab12cd "],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        children.append(app)
        app_lines = Lines(app, WAIT_S)
        subscribed = "Subscribed to Cloud Room AB12CD \u00b7 Waiting for phone taps..."
        app_lines.wait(lambda line: line == subscribed, repr(subscribed))
        assert "Cloud room PIN: AB12CD" in app_lines.seen, app_lines.seen
        assert ("Joined room AB12CD: its phone link and QR code are on the receiver that made "
                "the room") in app_lines.seen, app_lines.seen
        assert not any(line.startswith("Cloud room link: ") for line in app_lines.seen), \
            app_lines.seen

        # Once a poll has taken the baseline: two steps forward, then blackout on.
        deadline = time.monotonic() + WAIT_S
        while stats()["requests"] < 1:
            assert time.monotonic() < deadline, "the receiver never polled"
            time.sleep(0.05)
        states({"seq": 2, "slide": 2, "blackout": False},
               {"seq": 3, "slide": 2, "blackout": True})

        def presses():
            return [key.split()[1] for key in probe_lines.seen if key.startswith("press")]

        probe_lines.wait(lambda _: len(presses()) >= 3, "three presses")
        assert presses() == ["Right", "Right", "b"], probe_lines.seen
        app_lines.wait(lambda line: line.endswith("Sent BLACKOUT via Cloud AB12CD (#3)"),
                       "the blackout's activity line")
        assert any(line.endswith("Sent NEXT via Cloud AB12CD (#2)") for line in app_lines.seen), \
            app_lines.seen
        assert stats()["connections"] == 1, stats()
        # A relay that shows no log is polled with the plain poll only, byte for byte.
        for index in range(stats()["requests"]):
            url = f"http://127.0.0.1:{control_port}/request?i={index}"
            request = opener.open(url, timeout=WAIT_S).read()
            assert request == (f"GET /api/room?room=AB12CD HTTP/1.1\r\nHost: 127.0.0.1:"
                               f"{https_port}\r\n\r\n").encode(), request
        print("ok: joined AB12CD, presses", presses())
    finally:
        for child in reversed(children):
            if child is children[0] and child.poll() is None:
                child.stdin.close()
            stop_process(child, grace=10)


if __name__ == "__main__":
    main()
