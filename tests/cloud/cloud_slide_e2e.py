#!/usr/bin/env python3
"""The slide number on a cloud room's phones, end to end: pdfpc on this test's Xvfb and a private
session bus, the real relay and the real headless receiver with `cloud-slide-number = on` in its
settings file. pdfpc tells nothing before its first change, so the phone's read has no number;
a phone's tap presses Right into pdfpc and the read shows "2 / 5"; a key pressed at the computer
(End) shows "5 / 5" without a tap; the page's notes never reach the relay, and the receiver's
own reads carry no number.

Run under its own Xvfb (with-xvfb.sh). Skips (77) without pdfpc or dbus-daemon.

usage: cloud_slide_e2e.py RECEIVER RELAY X11_DESK FREE_RECEIVER_PORT BUS_CONFIG
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_road import Children, Phone, created_room, http, start_receiver, start_relay  # noqa: E402

WAIT_S = 20
NOTE = "Private note: thank the sponsors"


def write_deck(path, pages):
    """A PDF of `pages` pages, each saying "Slide N"."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(pages))
    objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>")
    font = f"{3 + 2 * pages} 0 R"
    for i in range(pages):
        text = f"BT /F1 96 Tf 100 300 Td (Slide {i + 1}) Tj ET"
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 800 600] /Resources << "
                       f"/Font << /F1 {font} >> >> /Contents {4 + 2 * i} 0 R >>")
        objects.append(f"<< /Length {len(text)} >>\nstream\n{text}\nendstream")
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    pdf = "%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(pdf))
        pdf += f"{number} 0 obj\n{body}\nendobj\n"
    xref = len(pdf)
    pdf += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n"
    pdf += "".join(f"{offset:010d} 00000 n \n" for offset in offsets)
    pdf += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
    with open(path, "w", encoding="latin-1") as deck:
        deck.write(pdf)


def own_world(folder):
    """The programs' settings, runtime files and session in folders of the test's own."""
    for name in ("config", "runtime", "data", "cache"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    os.chmod(os.path.join(folder, "runtime"), 0o700)
    os.environ.update({
        "HOME": folder,
        "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
        "XDG_DATA_HOME": os.path.join(folder, "data"),
        "XDG_CACHE_HOME": os.path.join(folder, "cache"),
        "XDG_SESSION_TYPE": "x11",
        "QT_QPA_PLATFORM": "xcb",
    })
    os.environ.pop("WAYLAND_DISPLAY", None)
    settings = os.path.join(folder, "config", "lecternix")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "receiver.conf"), "w", encoding="utf-8") as conf:
        conf.write("cloud-slide-number = on\n")


def start_bus(children, config):
    bus = children.start(["dbus-daemon", f"--config-file={config}", "--nofork",
                          "--print-address=1"], stdout=subprocess.PIPE)
    address = bus.stdout.readline().decode().strip()
    assert address, "dbus-daemon gave no address"
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address


class Desk:
    """x11_desk, the presenter's hands at the computer: one command a line, one answer each."""

    def __init__(self, children, x11_desk):
        self.process = children.start([x11_desk], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def focus(self, pid, *keys):
        """Gives the window of `pid` the focus (waiting for it to map) and presses `keys`."""
        deadline = time.monotonic() + WAIT_S
        while not self.ask(f"focus {pid}").startswith("focused"):
            assert time.monotonic() < deadline, f"process {pid} mapped no window"
            time.sleep(0.1)
        for key in keys:
            answer = self.ask(f"press {key}")
            assert answer == f"pressed {key}", answer


def slide_seen(phone, wanted, limit_s=WAIT_S):
    """The phone's reads until one carries `wanted` as its slideNumber; every read is checked
    for the notes."""
    deadline = time.monotonic() + limit_s
    body = None
    while time.monotonic() < deadline:
        status, body = phone.state()
        assert status == 200, (status, body)
        assert NOTE not in str(body), body
        if body.get("slideNumber") == wanted:
            return body
        time.sleep(0.05)
    raise AssertionError(f"the phone never saw {wanted}; last read {body}")


def main(receiver, relay_program, x11_desk, port_program, bus_config):
    for program in ("pdfpc", "dbus-daemon"):
        if shutil.which(program) is None:
            print(f"skipped: {program} is not installed")
            sys.exit(77)
    children = Children()
    folder = tempfile.mkdtemp(prefix="cloud-slide-")
    try:
        own_world(folder)
        start_bus(children, bus_config)
        write_deck(os.path.join(folder, "deck.pdf"), 5)
        with open(os.path.join(folder, "deck.pdfpc"), "w", encoding="utf-8") as notes:
            notes.write('{"pdfpcFormat":2,"pages":[{"idx":1,"label":"2","overlay":0,'
                        f'"note":"{NOTE}"}}]}}')
        pdfpc = children.start(["pdfpc", "-w", "presenter", "-S", "deck.pdf"], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desk = Desk(children, x11_desk)
        desk.focus(pdfpc.pid)

        _, relay_port = start_relay(children, relay_program, None)
        base = f"http://127.0.0.1:{relay_port}"
        _, lines = start_receiver(children, receiver, port_program, base, "--cloud")
        pin, key = created_room(lines)
        phone = Phone(relay_port, base, pin, key)
        phone.wait_until_followed()

        # pdfpc has told no slide yet: no number, never a guess of slide 1.
        time.sleep(1)
        status, body = phone.state()
        assert status == 200 and "slideNumber" not in body, (status, body)

        # A tap: the receiver presses Right into pdfpc, which tells its new slide.
        desk.focus(pdfpc.pid)
        status, body = phone.command("next")
        assert status == 200, (status, body)
        slide_seen(phone, {"number": 2, "count": 5})

        # A key at the computer: the phones see it without a tap.
        desk.focus(pdfpc.pid, "End")
        body = slide_seen(phone, {"number": 5, "count": 5})
        assert body["state"]["slide"] == 2, body  # the phones' own count of moves

        # The receiver's own reads carry no number.
        status, polled = http("GET", f"{base}/api/room?room={pin}", headers={"X-Room-Key": key})
        assert status == 200 and "slideNumber" not in polled, (status, polled)
        print(f"ok: room {pin} showed no number, then 2 / 5 after a tap and 5 / 5 after End")
    finally:
        children.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:6])
