#!/usr/bin/env python3
"""The headless receiver joins a room on the fake relay and presses keys for its state changes.

Run under its own Xvfb (with-xvfb.sh): starts the fake relay, the x11_probe window (which holds
the focus and prints every key it gets) and `lecternix-receiver --headless --join ' ab12cd '`,
scripts the room's states, and checks the terminal lines and the keys the probe saw. Every child
is ended by its PID; every wait is bounded.

usage: headless_receiver_e2e.py RECEIVER X11_PROBE FAKE_RELAY FREE_RECEIVER_PORT
"""

import json
import queue
import subprocess
import sys
import threading
import time
import urllib.request

WAIT_S = 20


def lines_of(process):
    """A queue that receives the process's stdout lines as they come."""
    found = queue.Queue()

    def pump():
        for raw in process.stdout:
            found.put(raw.decode("utf-8", "replace").rstrip("\n"))

    threading.Thread(target=pump, daemon=True).start()
    return found


def wait_for(lines, wanted, seen):
    """Collects lines into `seen` until one equals `wanted`; fails after WAIT_S."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            break
        seen.append(line)
        if line == wanted:
            return
    raise AssertionError(f"never saw {wanted!r}; saw {seen!r}")


def free_receiver_port(program):
    """A port for --port by the C++ tests' rule (tests/support/free_ports.h), printed by
    `program`: it and the further ports the receiver may try were free a moment ago, outside the
    kernel's ephemeral range."""
    return int(subprocess.run([program], check=True, capture_output=True, text=True).stdout)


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
        probe_lines = lines_of(probe)
        wait_for(probe_lines, "ready", [])

        app = subprocess.Popen(
            [receiver, "--headless", "--keyboard", "xtest", "--port", str(free_receiver_port(port_program)),
             "--relay", base, "--relay-ca", ca_file, "--join", " ab12cd "],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        children.append(app)
        app_lines = lines_of(app)
        seen = []
        wait_for(app_lines, "Subscribed to Cloud Room AB12CD \u00b7 Waiting for phone taps...",
                 seen)
        assert "Cloud room PIN: AB12CD" in seen, seen
        assert f"Cloud room link: {base}/?room=AB12CD" in seen, seen

        # Once a poll has taken the baseline: two steps forward, then blackout on.
        deadline = time.monotonic() + WAIT_S
        while stats()["requests"] < 1:
            assert time.monotonic() < deadline, "the receiver never polled"
            time.sleep(0.05)
        states({"seq": 2, "slide": 2, "blackout": False},
               {"seq": 3, "slide": 2, "blackout": True})
        keys = []
        deadline = time.monotonic() + WAIT_S
        while len([k for k in keys if k.startswith("press")]) < 3:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"keys so far: {keys!r}"
            try:
                keys.append(probe_lines.get(timeout=remaining))
            except queue.Empty:
                pass
        presses = [k.split()[1] for k in keys if k.startswith("press")]
        assert presses == ["Right", "Right", "b"], keys
        activity = []
        deadline = time.monotonic() + WAIT_S
        while not any(line.endswith("Sent BLACKOUT via Cloud AB12CD (#3)") for line in activity):
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"activity so far: {activity!r}"
            try:
                activity.append(app_lines.get(timeout=remaining))
            except queue.Empty:
                pass
        assert any(line.endswith("Sent NEXT via Cloud AB12CD (#2)") for line in activity), activity
        assert stats()["connections"] == 1, stats()
        print("ok: joined AB12CD, presses", presses)
    finally:
        for child in reversed(children):
            if child.poll() is None:
                if child is children[0]:
                    child.stdin.close()
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


if __name__ == "__main__":
    main()
