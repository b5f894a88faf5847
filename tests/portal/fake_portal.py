#!/usr/bin/env python3
"""A RemoteDesktop portal for the tests, on the session bus named by DBUS_SESSION_BUS_ADDRESS.

It owns org.freedesktop.portal.Desktop and answers the way xdg-desktop-portal does: every
request's Response signal is sent before the call's reply, so a client that subscribes only
after the reply misses it. It records every call with the D-Bus type of each argument; the test
reads them and steers the fake through org.lecternix.test.FakePortal on the same path.

Options: --version N (interface version, default 1), --device-types N (default 7),
--start-response N (0 granted, 1 refused, 2 error; default 0), --session-handle-type s|o
(how CreateSession's results carry the handle; 1.16 sends a string), --restore-token TEXT
(what Start returns on version 2 and later), --granted-devices N (the devices Start grants;
by default those SelectDevices asked for that the portal offers). Prints "ready" on stdout once the name is owned.
"""
import argparse
import json
import random
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL_PATH = "/org/freedesktop/portal/desktop"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
CONTROL = "org.lecternix.test.FakePortal"


def signature(value):
    """The D-Bus type of a value as dbus-python hands it over."""
    kinds = [
        (dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
        (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"),
        (dbus.Double, "d"), (dbus.ObjectPath, "o"), (dbus.Signature, "g"), (dbus.String, "s"),
    ]
    for kind, code in kinds:
        if isinstance(value, kind):
            return code
    if isinstance(value, dbus.Dictionary):
        return "a{%s}" % (value.signature or "sv")
    if isinstance(value, dbus.Array):
        return "a%s" % (value.signature or "v")
    return "?"


def describe(value):
    """An argument as {"type": ..., "value": ...}; a{sv} as a map of such entries."""
    if isinstance(value, dbus.Dictionary):
        return {"type": signature(value),
                "value": {str(k): describe(v) for k, v in value.items()}}
    plain = value
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        plain = str(value)
    elif isinstance(value, dbus.Boolean):
        plain = bool(value)
    elif isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int16, dbus.UInt16, dbus.Int64,
                            dbus.UInt64, dbus.Byte)):
        plain = int(value)
    return {"type": signature(value), "value": plain}


def sender_part(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, path, sender):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.sender = sender
        self.open = True
        self.selected = 0

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="",
                         sender_keyword="sender")
    def Close(self, sender=None):
        self.portal.record("Session.Close", [], path=self.path, sender=sender)
        self.open = False
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.args = args
        self.start_response = args.start_response
        self.calls = []
        self.sessions = {}

    def record(self, method, arguments, **extra):
        entry = {"method": method, "args": [describe(a) for a in arguments]}
        entry.update({k: str(v) for k, v in extra.items() if v is not None})
        self.calls.append(entry)

    def respond(self, sender, options, code, results):
        """Sends the request's Response now, before the method returns its handle."""
        token = str(options.get("handle_token", "t%d" % len(self.calls)))
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender_part(sender), token)
        request = Request(self.bus, path)
        request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
        request.remove_from_connection()
        return dbus.ObjectPath(path)

    # org.freedesktop.DBus.Properties, for the RemoteDesktop interface only.
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        properties = self.GetAll(interface)
        if name not in properties:
            raise dbus.exceptions.DBusException(
                "no property " + name, name="org.freedesktop.DBus.Error.InvalidArgs")
        return properties[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != REMOTE_DESKTOP:
            raise dbus.exceptions.DBusException(
                "no interface " + interface, name="org.freedesktop.DBus.Error.InvalidArgs")
        return {"AvailableDeviceTypes": dbus.UInt32(self.args.device_types),
                "version": dbus.UInt32(self.args.version)}

    @dbus.service.method(REMOTE_DESKTOP, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("CreateSession", [options], sender=sender)
        path = "%s/session/%s/%s" % (PORTAL_PATH, sender_part(sender),
                                     options.get("session_handle_token", "s"))
        self.sessions[path] = Session(self, path, sender)
        if self.args.session_handle_type == "o":
            handle = dbus.ObjectPath(path, variant_level=1)
        else:
            handle = dbus.String(path, variant_level=1)
        return self.respond(sender, options, 0, {"session_handle": handle})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.record("SelectDevices", [session, options], sender=sender)
        known = self.sessions.get(str(session))
        if known is not None:
            known.selected = int(options.get("types", 1))
        return self.respond(sender, options, 0, {})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        self.record("Start", [session, parent_window, options], sender=sender)
        results = {}
        if self.start_response == 0:
            granted = self.args.granted_devices
            if granted < 0:
                known = self.sessions.get(str(session))
                granted = (known.selected if known is not None else 1) & self.args.device_types
            results["devices"] = dbus.UInt32(granted, variant_level=1)
            if self.args.version >= 2 and self.args.restore_token:
                results["restore_token"] = dbus.String(self.args.restore_token, variant_level=1)
        return self.respond(sender, {"handle_token": options.get("handle_token", "")},
                            self.start_response, results)

    # Like xdg-desktop-portal, which handles every call on a thread of its own, the fake takes a
    # key event a random moment after it came: events sent without waiting for the previous
    # reply can be taken out of order.
    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu", out_signature="",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def NotifyKeyboardKeysym(self, session, options, keysym, state, sender=None, reply=None,
                             error=None):
        self.take_later("NotifyKeyboardKeysym", [session, options, keysym, state], sender, reply,
                        error)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}dd", out_signature="",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def NotifyPointerMotion(self, session, options, dx, dy, sender=None, reply=None, error=None):
        self.take_later("NotifyPointerMotion", [session, options, dx, dy], sender, reply, error)

    def take_later(self, method, args, sender, reply, error):
        """Records a Notify call and answers it 0 to 5 ms later, as a busy portal does: refused
        unless its session (the first argument) is open."""
        def take():
            self.record(method, args, sender=sender)
            known = self.sessions.get(str(args[0]))
            if known is None or not known.open:
                error(dbus.exceptions.DBusException(
                    "no such session", name="org.freedesktop.portal.Error.NotAllowed"))
            else:
                reply()
            return False

        GLib.timeout_add(random.randrange(0, 6), take)

    # What the test steers and reads.
    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def SetStartResponse(self, code):
        self.start_response = int(code)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def CloseSessions(self):
        """Ends every open session as the desktop would (Session.Closed); returns how many."""
        closed = 0
        for session in self.sessions.values():
            if session.open:
                session.open = False
                session.Closed(dbus.Dictionary({}, signature="sv"))
                session.remove_from_connection()
                closed += 1
        return dbus.UInt32(closed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--device-types", type=int, default=7)
    parser.add_argument("--start-response", type=int, default=0)
    parser.add_argument("--session-handle-type", choices=["s", "o"], default="s")
    parser.add_argument("--restore-token", default="")
    parser.add_argument("--granted-devices", type=int, default=-1)
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
