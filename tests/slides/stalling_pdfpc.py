#!/usr/bin/env python3
"""A stand-in for pdfpc on the session bus that answers badly: it owns io.github.pdfpc, has
five slides of seven pages, signals SlideChange(N) when asked through org.lecternix.test.Steer.Signal(N), and
answers GetNotes as its argument says: "stall" sleeps 30 s before its answer once a slide was
signalled (the whole program stalls, as a hung one would), "vanish" exits in the middle of the
call, "text:..." returns that text. Prints "ready" once the name is owned and "notes asked" at
each GetNotes call."""
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/io/github/pdfpc"
INTERFACE = "io.github.pdfpc"


class Pdfpc(dbus.service.Object):
    def __init__(self, bus, notes):
        super().__init__(bus, PATH)
        self.notes = notes
        self.signalled = False

    @dbus.service.method(INTERFACE, out_signature="s")
    def GetNotes(self):
        print("notes asked", flush=True)
        if self.notes == "stall" and self.signalled:
            time.sleep(30)
        if self.notes in ("stall", "vanish"):
            if self.notes == "stall":
                return ""
            os._exit(0)
        return self.notes[len("text:"):]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"NumberOfSlides": dbus.Int32(5), "NumberOfOverlays": dbus.Int32(7),
                "Url": "file:///deck.pdf"}

    @dbus.service.signal(INTERFACE, signature="i")
    def SlideChange(self, number):
        pass

    @dbus.service.method("org.lecternix.test.Steer", in_signature="i")
    def Signal(self, number):
        self.signalled = True
        self.SlideChange(number)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("io.github.pdfpc", bus)
    pdfpc = Pdfpc(bus, sys.argv[1] if len(sys.argv) > 1 else "text:")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, pdfpc


if __name__ == "__main__":
    main()
