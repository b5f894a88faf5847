#!/usr/bin/python3
"""The headless receiver presses keys into a native Wayland window through a real desktop's
RemoteDesktop portal.

GNOME: `mutter --headless --wayland --no-x11`, xdg-desktop-portal-gnome and xdg-desktop-portal
(XDG_CURRENT_DESKTOP=GNOME) on a private session bus, Debian's `wev` as the focused probe
window, and `lecternix-receiver --headless --keyboard portal` on a free port. When the desktop's
consent dialog takes the focus, the test accepts it as a user would, through mutter's own
org.gnome.Mutter.RemoteDesktop session: a click on "Allow remote interaction", then Alt+S
("Share"); that session also gives the headless seat the keyboard it otherwise lacks. Then each of
the four commands must arrive at the probe as one press and one release of its key.

KDE: a copy of `kwin_wayland --virtual --no-lockscreen` (the installed binary's file capability
is refused in a container), xdg-desktop-portal-kde and xdg-desktop-portal
(XDG_CURRENT_DESKTOP=KDE), the same probe and receiver. Plasma 5.27 grants a session of input
devices only without a dialog, and kwin's seat has a keyboard from the start.

Exits 77 (skipped) with the reason when a package is missing. Every child is ended by its PID;
every wait is bounded.

With --screenshots DIR, where PipeWire, wireplumber and GStreamer are installed, the GNOME run
leaves the consent dialog as DIR/gnome-consent-dialog.png (as it opens) and
DIR/gnome-consent-dialog-allowed.png (the switch on, before "Share").

usage: desktop_portal_e2e.py gnome|kde RECEIVER FREE_RECEIVER_PORT [--screenshots DIR]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_lines import Lines, stop_process  # noqa: E402
from receiver_port import free_receiver_port  # noqa: E402

SKIPPED = 77
WAIT_S = 30
GRANTED = "🟢 Keyboard Access Active — Keystrokes enabled"
KEYS = [("next", "Right"), ("prev", "Left"), ("blackout", "b"), ("esc", "Escape")]
XK_TAB, XK_SPACE, XK_ALT_L, XK_S, XK_SHIFT_L = 0xFF09, 0x20, 0xFFE9, 0x73, 0xFFE1
BTN_LEFT = 0x110
# The "Allow remote interaction" switch of xdg-desktop-portal-gnome 43's dialog on 1024x768.
GNOME_DIALOG_SWITCH = (692, 308)


class Skip(Exception):
    pass


class Children:
    """Every process the test starts; all ended by PID at the end, newest first."""

    def __init__(self):
        self.processes = []

    def start(self, argv, env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL):
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=stderr)
        self.processes.append(process)
        return process

    def end_all(self):
        for process in reversed(self.processes):
            stop_process(process, grace=5)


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


class MutterScreenshots:
    """Pictures of mutter's monitor through its own ScreenCast interface and PipeWire; only
    where pipewire, wireplumber and GStreamer's pipewiresrc are installed."""

    @staticmethod
    def unavailable_reason():
        for program in ("pipewire", "wireplumber", "gst-launch-1.0"):
            if shutil.which(program) is None:
                return f"{program} is missing"
        return None

    def __init__(self, dbus, address):
        from dbus.mainloop.glib import DBusGMainLoop
        from gi.repository import GLib
        self.glib = GLib
        self.bus = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        service = "org.gnome.Mutter.ScreenCast"
        manager = self.bus.get_object(service, "/org/gnome/Mutter/ScreenCast")
        self.session = self.bus.get_object(
            service, manager.CreateSession({}, dbus_interface=service))
        stream = self.bus.get_object(service, self.session.RecordMonitor(
            "", {}, dbus_interface=service + ".Session"))
        self.node = None
        loop = GLib.MainLoop()

        def added(node):
            self.node = int(node)
            loop.quit()

        stream.connect_to_signal("PipeWireStreamAdded", added,
                                 dbus_interface=service + ".Stream")
        self.session.Start(dbus_interface=service + ".Session")
        GLib.timeout_add(WAIT_S * 1000, loop.quit)
        loop.run()
        assert self.node is not None, "mutter's screen cast never started"

    def take(self, path, env):
        subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", f"path={self.node}",
                        "num-buffers=3", "!", "videoconvert", "!", "pngenc", "snapshot=true",
                        "!", "filesink", f"location={path}"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT_S)
        print(f"screenshot: {path}")


class MutterTypist:
    """A remote-desktop session of mutter itself, which types into the focused window."""

    def __init__(self, dbus, bus):
        self.dbus = dbus
        service = "org.gnome.Mutter.RemoteDesktop"
        manager = bus.get_object(service, "/org/gnome/Mutter/RemoteDesktop")
        path = manager.CreateSession(dbus_interface=service)
        self.session = bus.get_object(service, path)
        self.session.Start(dbus_interface=service + ".Session")

    def click_nowhere(self):
        """Moves the pointer to the monitor's top left corner."""
        self.session.NotifyPointerMotionRelative(
            -4000.0, -4000.0, dbus_interface="org.gnome.Mutter.RemoteDesktop.Session")

    def click(self, x, y):
        """Moves the pointer to (x, y) of the monitor, from its top left corner, and clicks."""
        session = "org.gnome.Mutter.RemoteDesktop.Session"
        self.click_nowhere()
        self.session.NotifyPointerMotionRelative(float(x), float(y), dbus_interface=session)
        # The window under the pointer must have seen it arrive before the button.
        time.sleep(0.5)
        for pressed in (True, False):
            self.session.NotifyPointerButton(BTN_LEFT, pressed, dbus_interface=session)
            time.sleep(0.05)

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


def run_gnome(receiver, port_program, shot_dir, after=None):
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
        address = start_bus(children, env)
        bus = dbus.bus.BusConnection(address)

        display = f"lecternix-gnome-{os.getpid()}"
        children.start(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                        "1024x768", f"--wayland-display={display}"], env)
        wait_for_file(os.path.join(runtime, display), "mutter's Wayland socket")
        env["WAYLAND_DISPLAY"] = display
        wait_for_name(bus, "org.gnome.Mutter.RemoteDesktop", "mutter")

        screenshots = None
        if shot_dir and MutterScreenshots.unavailable_reason() is None:
            children.start(["pipewire"], env)
            wait_for_file(os.path.join(runtime, "pipewire-0"), "PipeWire's socket")
            children.start(["wireplumber"], env)
            screenshots = MutterScreenshots(dbus, address)
        elif shot_dir:
            print(f"no screenshot: {MutterScreenshots.unavailable_reason()}")

        # The seat gets its keyboard with the first key of this session, which is lost, and its
        # pointer with the first motion. Both come before the probe starts: wev takes one more
        # wl_keyboard at each change of the seat and would then print every key twice.
        typist = MutterTypist(dbus, bus)
        typist.tap(XK_SHIFT_L)
        typist.click_nowhere()

        children.start(["/usr/libexec/xdg-desktop-portal-gnome"], env)
        wait_for_name(bus, "org.freedesktop.impl.portal.desktop.gnome", "xdg-desktop-portal-gnome")
        children.start(["/usr/libexec/xdg-desktop-portal"], env)
        wait_for_name(bus, "org.freedesktop.portal.Desktop", "xdg-desktop-portal")

        def accept_dialog(probe, terminal):
            # The consent dialog takes the focus from the probe. Accept it as a user would: turn
            # on "Allow remote interaction", then "Share" (Alt+S), which stays insensitive until
            # then. Which widget has the keyboard focus when the dialog opens varies (the
            # switch, "Cancel" or none), so the switch is clicked at its place in the dialog,
            # which mutter centres on the 1024x768 monitor.
            probe.wait(lambda line: "wl_keyboard] leave:" in line, "the consent dialog")
            # The dialog takes the focus before it has drawn itself and can lose input until then.
            time.sleep(2)
            if screenshots:
                screenshots.take(os.path.join(shot_dir, "gnome-consent-dialog.png"), env)
            typist.click(*GNOME_DIALOG_SWITCH)
            time.sleep(0.5)
            if screenshots:
                screenshots.take(os.path.join(shot_dir, "gnome-consent-dialog-allowed.png"), env)
            typist.tap(XK_ALT_L, XK_S)
            _, line = terminal.wait(lambda line: line == GRANTED or "did not allow" in line,
                                    "the green banner")
            assert line == GRANTED, f"the dialog was declined: {line!r}"
            probe.wait(lambda line: "wl_keyboard] enter:" in line, "the focus back at the probe")

        press_four_keys("GNOME", children, env, receiver, port_program, after, accept_dialog)
    finally:
        children.end_all()
        shutil.rmtree(home, ignore_errors=True)


def run_kde(receiver, port_program, shot_dir, after=None):
    require("kwin_wayland", "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
            "/usr/libexec/xdg-desktop-portal", "wev", "stdbuf", "dbus-daemon")
    dbus = import_dbus()
    children = Children()
    home = tempfile.mkdtemp(prefix="lecternix-kde-")
    try:
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CURRENT_DESKTOP="KDE",
                   XDG_SESSION_TYPE="wayland", XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_STATE_HOME=os.path.join(home, "state"), QT_QPA_PLATFORM="wayland")
        env.pop("DISPLAY", None)
        address = start_bus(children, env)
        bus = dbus.bus.BusConnection(address)

        # Debian's kwin_wayland carries a file capability (cap_sys_resource) that a container
        # refuses to exec; a copy carries none.
        kwin = os.path.join(home, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), kwin)
        display = f"lecternix-kde-{os.getpid()}"
        children.start([kwin, "--virtual", "--no-lockscreen", "--socket", display], env)
        wait_for_file(os.path.join(runtime, display), "kwin's Wayland socket")
        env["WAYLAND_DISPLAY"] = display

        children.start(["/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"], env)
        wait_for_name(bus, "org.freedesktop.impl.portal.desktop.kde", "xdg-desktop-portal-kde")
        children.start(["/usr/libexec/xdg-desktop-portal"], env)
        wait_for_name(bus, "org.freedesktop.portal.Desktop", "xdg-desktop-portal")

        def granted_without_dialog(probe, terminal):
            # Plasma 5.27 starts a session that asks for input devices only without a dialog.
            terminal.wait(lambda line: line == GRANTED, "the green banner")

        press_four_keys("KDE", children, env, receiver, port_program, after,
                        granted_without_dialog)
    finally:
        children.end_all()
        shutil.rmtree(home, ignore_errors=True)


def start_bus(children, env):
    """A private session bus for the desktop; returns its address, also set in `env`."""
    bus_daemon = children.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                env)
    address = bus_daemon.stdout.readline().decode().strip()
    assert address, "dbus-daemon gave no address"
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    return address


def press_four_keys(desktop, children, env, receiver, port_program, after, grant):
    """Focuses the probe window, starts the receiver with the portal backend, lets `grant` get
    the session, then checks that each command arrives as one press and one release. `after`,
    if given, is then called with the receiver's port, its token and the probe's lines."""
    probe = Lines(children.start(["stdbuf", "-oL", "wev"], env), WAIT_S)
    probe.wait(lambda line: "wl_keyboard] enter:" in line, "the probe window focused")

    receiver_process = children.start(
        [receiver, "--headless", "--keyboard", "portal", "--port",
         str(free_receiver_port(port_program))], env)
    terminal = Lines(receiver_process, WAIT_S)
    _, link = terminal.wait(lambda line: line.startswith("LAN pairing link: "), "the link")
    port = int(link.rsplit(":", 1)[1].split("/")[0])
    token = link.split("?k=")[1]
    grant(probe, terminal)
    probe.drain(0.3)

    for command, _ in KEYS:
        post(port, token, command)
        terminal.wait(lambda line, c=command.upper(): f"Sent {c} via LAN Wi-Fi" in line,
                      f"the activity line of {command}")
    events = key_events(probe.drain(1.0))
    expected = [(state, sym) for _, sym in KEYS for state in ("pressed", "released")]
    assert events == expected, f"probe saw {events!r}, wanted {expected!r}"
    print(f"{desktop}: each command arrived as one press and one release:", events)

    if after:
        after(port, token, probe)

    receiver_process.send_signal(signal.SIGTERM)
    assert receiver_process.wait(timeout=10) == 0, "receiver did not end cleanly"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("desktop", choices=["gnome", "kde"])
    parser.add_argument("receiver")
    parser.add_argument("port_program", help="tests/support's free_receiver_port")
    parser.add_argument("--screenshots", default="", metavar="DIR",
                        help="where the GNOME consent dialog's pictures go")
    args = parser.parse_args()
    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
    try:
        {"gnome": run_gnome, "kde": run_kde}[args.desktop](args.receiver, args.port_program,
                                                           args.screenshots)
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
