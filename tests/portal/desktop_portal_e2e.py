#!/usr/bin/python3
"""The headless receiver presses keys into a native Wayland window through a real desktop's
RemoteDesktop portal.

GNOME: `mutter --headless --wayland --no-x11`, xdg-desktop-portal-gnome and xdg-desktop-portal
(XDG_CURRENT_DESKTOP=GNOME) on a private session bus, Debian's `wev` as the focused probe
window, and `lecternix-receiver --headless --keyboard portal` on a free port. When the desktop's
consent dialog takes the focus, the test accepts it as a user would, typing Tab, Space
("Allow remote interaction") and Alt+S ("Share") through mutter's own org.gnome.Mutter.RemoteDesktop
session; that session also gives the headless seat the keyboard it otherwise lacks. Then each of
the four commands must arrive at the probe as one press and one release of its key.

With --measure N the test then sends N more taps, one at a time, and prints the median and 90th
percentile from sending the request to the key's press at the probe.

Exits 77 (skipped) with the reason when a package is missing. Every child is ended by its PID;
every wait is bounded.

usage: desktop_portal_e2e.py gnome RECEIVER [--measure N]
"""

import os
import queue
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIPPED = 77
WAIT_S = 30
GRANTED = "🟢 Accessibility Active — Keystrokes enabled"
KEYS = [("next", "Right"), ("prev", "Left"), ("blackout", "b"), ("esc", "Escape")]
XK_TAB, XK_SPACE, XK_ALT_L, XK_S, XK_SHIFT_L = 0xFF09, 0x20, 0xFFE9, 0x73, 0xFFE1


class Skip(Exception):
    pass


class Lines:
    """The stdout lines of a child as they come, each with the time it was read."""

    def __init__(self, process):
        self.queue = queue.Queue()
        self.seen = []

        def pump():
            for raw in process.stdout:
                self.queue.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

        threading.Thread(target=pump, daemon=True).start()

    def wait(self, predicate, what, timeout=WAIT_S):
        """The (time, line) of the next line that satisfies `predicate`; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                stamp, line = self.queue.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if predicate(line):
                return stamp, line
        text = [line for line in self.seen if not any(c in line for c in "█▀▄")]
        raise AssertionError(f"never saw {what}; last lines: {text[-15:]!r}")

    def drain(self, settle):
        """Every line that arrives until none has come for `settle` seconds."""
        found = []
        while True:
            try:
                found.append(self.queue.get(timeout=settle)[1])
            except queue.Empty:
                return found


def free_port_base():
    """A port P with P..P+6 free at the moment of asking, below the kernel's ephemeral range so
    that only explicit binds compete for it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        ephemeral_low = int(ports.read().split()[0])
    for _ in range(50):
        base = random.randrange(10000, max(10001, ephemeral_low - 7))
        held = []
        try:
            for port in range(base, base + 7):
                s = socket.socket()
                held.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("", port))
                s.listen(1)
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise AssertionError("no free port range")


class Children:
    """Every process the test starts; all ended by PID at the end, newest first."""

    def __init__(self):
        self.processes = []

    def start(self, argv, env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL):
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=stderr)
        self.processes.append(process)
        return process

    def end(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def end_all(self):
        for process in reversed(self.processes):
            self.end(process)


def require(*programs):
    for program in programs:
        if shutil.which(program) is None and not os.access(program, os.X_OK):
            raise Skip(f"{program} is missing")


def import_dbus():
    try:
        import dbus  # noqa: F401  (Debian's python3-dbus)
        return dbus
    except ImportError as error:
        raise Skip(f"python3-dbus is missing ({error})")


def wait_for_file(path, what):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} never appeared at {path}")


def wait_for_name(bus, name, what):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if bus.name_has_owner(name):
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} never took {name} on the bus")


class MutterTypist:
    """A remote-desktop session of mutter itself, which types into the focused window."""

    def __init__(self, dbus, bus):
        self.dbus = dbus
        service = "org.gnome.Mutter.RemoteDesktop"
        manager = bus.get_object(service, "/org/gnome/Mutter/RemoteDesktop")
        path = manager.CreateSession(dbus_interface=service)
        self.session = bus.get_object(service, path)
        self.session.Start(dbus_interface=service + ".Session")

    def tap(self, *keysyms):
        """Presses the keysyms in order and releases them in reverse (a chord)."""
        for pressed, order in ((True, keysyms), (False, tuple(reversed(keysyms)))):
            for keysym in order:
                self.session.NotifyKeyboardKeysym(
                    self.dbus.UInt32(keysym), pressed,
                    dbus_interface="org.gnome.Mutter.RemoteDesktop.Session")
            time.sleep(0.05)


def key_events(lines):
    """(state, sym) of every wev key line, with the sym from the line after it."""
    events = []
    for index, line in enumerate(lines):
        if "wl_keyboard] key:" not in line or index + 1 >= len(lines):
            continue
        state = "pressed" if "(pressed)" in line else "released"
        sym = lines[index + 1].split("sym:")[1].split()[0]
        events.append((state, sym))
    return events


def post(port, token, command):
    url = f"http://127.0.0.1:{port}/api/lan-cmd?k={token}&cmd={command}"
    with urllib.request.urlopen(urllib.request.Request(url, method="POST"), timeout=10) as reply:
        assert reply.status == 200, reply.status


def run_gnome(receiver, measure):
    require("mutter", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome",
            "wev", "stdbuf", "dbus-daemon")
    dbus = import_dbus()
    children = Children()
    home = tempfile.mkdtemp(prefix="lecternix-gnome-")
    try:
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CURRENT_DESKTOP="GNOME",
                   XDG_SESSION_TYPE="wayland", XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_STATE_HOME=os.path.join(home, "state"), GSETTINGS_BACKEND="memory",
                   NO_AT_BRIDGE="1")
        env.pop("DISPLAY", None)
        bus_daemon = children.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    env)
        address = bus_daemon.stdout.readline().decode().strip()
        assert address, "dbus-daemon gave no address"
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        bus = dbus.bus.BusConnection(address)

        display = f"lecternix-gnome-{os.getpid()}"
        children.start(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                        "1024x768", f"--wayland-display={display}"], env)
        wait_for_file(os.path.join(runtime, display), "mutter's Wayland socket")
        env["WAYLAND_DISPLAY"] = display
        wait_for_name(bus, "org.gnome.Mutter.RemoteDesktop", "mutter")

        # The seat gets its keyboard with the first key of this session, which is lost.
        typist = MutterTypist(dbus, bus)
        typist.tap(XK_SHIFT_L)

        children.start(["/usr/libexec/xdg-desktop-portal-gnome"], env)
        wait_for_name(bus, "org.freedesktop.impl.portal.desktop.gnome", "xdg-desktop-portal-gnome")
        children.start(["/usr/libexec/xdg-desktop-portal"], env)
        wait_for_name(bus, "org.freedesktop.portal.Desktop", "xdg-desktop-portal")

        probe = Lines(children.start(["stdbuf", "-oL", "wev"], env))
        probe.wait(lambda line: "wl_keyboard] enter:" in line, "the probe window focused")

        port = free_port_base()
        receiver_process = children.start(
            [receiver, "--headless", "--keyboard", "portal", "--port", str(port)], env)
        terminal = Lines(receiver_process)
        _, link = terminal.wait(lambda line: line.startswith("LAN pairing link: "), "the link")
        port = int(link.rsplit(":", 1)[1].split("/")[0])
        token = link.split("?k=")[1]

        # The consent dialog takes the focus from the probe; accept it: switch on "Allow remote
        # interaction" with Space, then "Share" (Alt+S), which stays insensitive until then. The
        # dialog sometimes gives the switch the focus as it opens and sometimes nothing (Tab then
        # reaches the switch first; Tab from the switch would reach "Cancel"), so Space and Alt+S
        # come first, and Tab, Space, Alt+S only when that did nothing.
        probe.wait(lambda line: "wl_keyboard] leave:" in line, "the consent dialog")
        time.sleep(1.5)
        for keys, timeout in (((XK_SPACE,), 4), ((XK_TAB, XK_SPACE), 8)):
            for key in keys:
                typist.tap(key)
            typist.tap(XK_ALT_L, XK_S)
            try:
                terminal.wait(lambda line: line == GRANTED or "did not allow" in line,
                              "the green banner", timeout=timeout)
                break
            except AssertionError:
                if XK_TAB in keys:
                    raise
        assert terminal.seen[-1] == GRANTED, f"the dialog was declined: {terminal.seen[-1]!r}"
        probe.wait(lambda line: "wl_keyboard] enter:" in line, "the focus back at the probe")
        probe.drain(0.3)

        for command, _ in KEYS:
            post(port, token, command)
            terminal.wait(lambda line, c=command.upper(): f"Sent {c} via LAN Wi-Fi" in line,
                          f"the activity line of {command}")
        events = key_events(probe.drain(1.0))
        expected = [(state, sym) for _, sym in KEYS for state in ("pressed", "released")]
        assert events == expected, f"probe saw {events!r}, wanted {expected!r}"
        print("GNOME: each command arrived as one press and one release:", events)

        if measure:
            report_tap_to_key("portal (GNOME)", measure, port, token, probe)

        receiver_process.send_signal(signal.SIGTERM)
        assert receiver_process.wait(timeout=10) == 0, "receiver did not end cleanly"
    finally:
        children.end_all()
        shutil.rmtree(home, ignore_errors=True)


def report_tap_to_key(name, taps, port, token, probe):
    """Median and p90 from sending "next" to its press at the probe, one tap at a time."""
    delays = []
    for _ in range(taps):
        sent = time.monotonic()
        post(port, token, "next")
        stamp, _ = probe.wait(lambda line: "wl_keyboard] key:" in line and "(pressed)" in line,
                              "the measured press", timeout=10)
        delays.append((stamp - sent) * 1000)
        probe.wait(lambda line: "wl_keyboard] key:" in line and "(released)" in line,
                   "the measured release", timeout=10)
    delays.sort()
    print(f"tap-to-key {name}: n={taps} median={statistics.median(delays):.2f} ms "
          f"p90={delays[int(0.9 * (taps - 1))]:.2f} ms")


def main():
    desktop, receiver = sys.argv[1:3]
    measure = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--measure" else 0
    try:
        {"gnome": run_gnome}[desktop](receiver, measure)
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
