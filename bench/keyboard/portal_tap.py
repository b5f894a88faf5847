#!/usr/bin/python3
"""Tap to key of the RemoteDesktop portal backend beside XTest, in one run.

Portal: the GNOME or KDE stack of tests/portal/desktop_portal_e2e.py (headless mutter or
kwin_wayland, the real xdg-desktop-portal and its backend, `wev` focused, the receiver with
--keyboard portal). XTest: this
script's own Xvfb with the focused x11_probe window and a second receiver with --keyboard xtest.
Each tap is one "next" request on a fresh connection to 127.0.0.1; its time runs from sending the
request to the press line at the probe. The two targets alternate in rounds of BENCH_TAPS taps
(default 100) for BENCH_ROUNDS rounds (default 5); the script prints the medians and p90 of
each and the ratio of the medians.

usage: bench/keyboard/portal_tap.py BUILD_DIR [gnome|kde]
"""

import os
import statistics
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "portal"), os.path.join(TESTS, "support")]
import desktop_portal_e2e as e2e  # noqa: E402
from process_lines import Lines  # noqa: E402
from receiver_port import free_receiver_port  # noqa: E402


def one_tap(port, token, lines, pressed):
    sent = time.monotonic()
    e2e.post(port, token, "next")
    stamp, _ = lines.wait(pressed, "the press", timeout=10)
    return (stamp - sent) * 1000


def main():
    build = sys.argv[1]
    desktop = sys.argv[2] if len(sys.argv) > 2 else "gnome"
    receiver = os.path.join(build, "src/shell/lecternix-receiver")
    probe_program = os.path.join(build, "tests/support/x11_probe")
    port_program = os.path.join(build, "tests/support/free_receiver_port")
    taps = int(os.environ.get("BENCH_TAPS", "100"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    children = e2e.Children()
    try:
        display_pipe = os.pipe()
        children.processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(display_pipe[1]), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"], pass_fds=[display_pipe[1]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(display_pipe[1])
        display = ":" + os.read(display_pipe[0], 64).decode().strip()
        x_env = dict(os.environ, DISPLAY=display)
        x_env.pop("WAYLAND_DISPLAY", None)
        x_probe = Lines(children.start([probe_program], x_env), e2e.WAIT_S)
        x_probe.wait(lambda line: line == "ready", "x11_probe ready")
        x_terminal = Lines(children.start(
            [receiver, "--headless", "--keyboard", "xtest", "--port",
             str(free_receiver_port(port_program))],
            x_env), e2e.WAIT_S)
        _, link = x_terminal.wait(lambda line: line.startswith("LAN pairing link: "), "the link")
        x_port = int(link.rsplit(":", 1)[1].split("/")[0])
        x_token = link.split("?k=")[1]

        def measure(port, token, wayland_probe):
            figures = {"portal": [], "xtest": []}
            for _ in range(rounds):
                for _ in range(taps):
                    figures["portal"].append(one_tap(
                        port, token, wayland_probe,
                        lambda line: "wl_keyboard] key:" in line and "(pressed)" in line))
                for _ in range(taps):
                    figures["xtest"].append(one_tap(
                        x_port, x_token, x_probe, lambda line: line.startswith("press ")))
            for name, delays in figures.items():
                delays.sort()
                print(f"{name}: n={len(delays)} median={statistics.median(delays):.2f} ms "
                      f"p90={delays[int(0.9 * (len(delays) - 1))]:.2f} ms")
            ratio = statistics.median(figures["portal"]) / statistics.median(figures["xtest"])
            print(f"portal/xtest median ratio: {ratio:.2f}")

        {"gnome": e2e.run_gnome, "kde": e2e.run_kde}[desktop](receiver, port_program, "",
                                                              after=measure)
    except e2e.Skip as reason:
        print(f"cannot measure: {reason}")
        return 1
    finally:
        children.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
