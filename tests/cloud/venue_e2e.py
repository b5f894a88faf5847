#!/usr/bin/env python3
"""The cloud road on a venue network of namespaces (venue_road.py): the phone and the laptop on
an access point that keeps them apart, the relay behind nginx with TLS on a host of its own.

One case per run:
  steady          taps one after another (Exit among them) are each pressed once, in order,
                  and confirmed
  delay-loss      the same with the phone 40 ms from the access point each way with 1 % loss
                  and the laptop 20 ms
  flow-drop       the receiver's held read dies silently while its other connections and new
                  ones pass (a NAT that forgets it): a tap 1 s later is pressed within 2.5 s
  roam            the same when the laptop roams to another access point: its old address goes
                  silent (a host drop) and a new one carries its new connections
  outage          a tap while the laptop's link is gone for 8 s is never pressed, also not once
                  the laptop is back, and the tap's answer (with the page's wait) tells
                  the phone why; the next tap works
  receiver-gone   the phone's read stops saying "following" within 3 s of the receiver's quit or
                  crash and within 10 s of a silent loss of its link
  relay-restart   a relay that restarts mid-talk: the room goes on with the same PIN and key,
                  no rescan, with the memory store (the receiver opens it again) and with Redis

Needs root and the venue's tools; skipped (77) with the reason otherwise.
usage: venue_e2e.py CASE RECEIVER RELAY X11_PROBE
"""

import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from venue_road import KEYS, Programs, VenueRoad, outcome_of, printed_pins, why_not  # noqa: E402

# Prev on a new room (below slide 1), blackout on and off, runs of next and prev, and Exit.
STEADY = (["prev", "next", "blackout", "blackout", "next", "prev"] + ["next"] * 10 +
          ["prev"] * 4 + ["blackout", "next"] * 5 + ["next"] * 9 + ["esc"])
# The goal for a tap made soon after the path died: pressed within this of the tap.
DEAD_PATH_PRESS_S = 2.5
LATE_REASON = "the receiver did not take it in time"


def tap_each(road, actions, limit_s):
    """Taps `actions` one after another, each confirmed before the next, and checks each key
    comes once, in order."""
    for number, action in enumerate(actions, 1):
        status, body, _, took, key = road.tap_and_press(action, limit_s)
        assert status == 200, (number, action, status, body)
        assert key == KEYS[action], (number, action, key, took)
        assert outcome_of(body) == (True, None), (number, action, body)
    extra = road.probe.quiet(1.0)
    assert not extra, f"keys pressed twice or late: {extra}"


def steady(programs):
    with VenueRoad(programs) as road:
        road.start_receiver()
        road.phone.wait_following()
        tap_each(road, STEADY, limit_s=5)
        print(f"ok: {len(STEADY)} taps pressed once each, in order, each confirmed")


def delay_loss(programs):
    with VenueRoad(programs, phone_wire=(40, 1.0), laptop_wire=(20, 0)) as road:
        phone_ms = road.venue.round_trip_ms(road.phone_host, road.relay_host)
        laptop_ms = road.venue.round_trip_ms(road.laptop, road.relay_host)
        assert phone_ms >= 75 and laptop_ms >= 38, (phone_ms, laptop_ms)
        road.start_receiver()
        road.phone.wait_following()
        taps = STEADY[:20]
        tap_each(road, taps, limit_s=8)
        print(f"ok: {len(taps)} taps once each, in order, confirmed over round trips of "
              f"{phone_ms:.0f} ms (phone) and {laptop_ms:.0f} ms (laptop) to the relay")


def dead_path(programs, kill, laptop_wire=None):
    """The tap made 1 s after `kill` made the receiver's path to the relay silent is pressed
    within DEAD_PATH_PRESS_S of it, once."""
    with VenueRoad(programs, laptop_wire=laptop_wire) as road:
        road.start_receiver()
        road.phone.wait_following()
        tap_each(road, ["next"], limit_s=5)
        time.sleep(1.5)  # the receiver's read is held again
        what = kill(road)
        time.sleep(1.0)
        tapped = time.monotonic()
        status, body, _, took, key = road.tap_and_press("next", limit_s=DEAD_PATH_PRESS_S)
        # The answer may come after the bound (it waits for the outcome), with the key queued.
        if key is not None and took > DEAD_PATH_PRESS_S:
            raise AssertionError(f"{what}: the tap 1 s later was pressed {took:.2f} s after it, "
                                 f"past {DEAD_PATH_PRESS_S} s")
        if key is None:
            # Say when it came, if it still comes within 70 s.
            late = road.probe.wait_press(70.0)
            after = "never" if late is None else f"{late[0] - tapped:.1f} s after the tap"
            raise AssertionError(f"{what}: the tap 1 s later (answered {status} {body}) was not "
                                 f"pressed within {DEAD_PATH_PRESS_S} s; its key came {after}")
        assert status == 200 and key == "Right", (what, status, body, key)
        tap_each(road, ["prev"], limit_s=5)
        print(f"ok: {what}; the tap 1 s later was pressed after {took * 1000:.0f} ms, once, and "
              "the next one too")


def flow_drop(programs):
    # The laptop's 20 ms each way tell the held read from an answered request.
    dead_path(programs, VenueRoad.drop_held_read, laptop_wire=(20, 0))


def roam_drop(programs):
    dead_path(programs, VenueRoad.roam)


def outage(programs):
    outage_s = 8.0
    with VenueRoad(programs) as road:
        road.start_receiver()
        road.phone.wait_following()
        tap_each(road, ["next"], limit_s=5)
        time.sleep(1.0)
        began = time.monotonic()
        gone = road.venue.drop_host(road.laptop)
        time.sleep(1.0)
        tapped = time.monotonic()
        # The page sends its tap with its wait and shows what that one answer says.
        status, body, answered, tap_id = road.phone.command("next")
        assert status == 200, (status, body)
        told = outcome_of(body)
        # Had the answer nothing to tell, the relay's record of the tap (asked again with its
        # id, answered at once) says whether it learnt the reason only after answering.
        later = None
        if told == (None, None):
            time.sleep(max(0.0, 4.5 - (time.monotonic() - tapped)))
            _, again, _, _ = road.phone.command("next", wait=0, tap_id=tap_id)
            later = outcome_of(again)
        early = road.probe.quiet(max(0.0, outage_s - (time.monotonic() - began)))
        road.venue.allow(gone)
        late = road.probe.quiet(10.0)
        pressed_late = [(key, round(stamp - tapped, 1)) for stamp, key in early + late]
        assert not pressed_late, \
            f"the tap made during the outage was pressed (key, s after the tap): {pressed_late}"
        assert told == (False, LATE_REASON), (
            f"the tap's answer, {answered:.1f} s after it, told the phone {told}, not why it was "
            f"not pressed; asked again 4.5 s after the tap the relay had {later}")
        # The room works again once the laptop is back.
        status, body, _, took, key = road.tap_and_press("prev", limit_s=10)
        assert status == 200 and key == "Left", (status, body, key, took)
        print(f"ok: the tap during the outage was never pressed; its answer told the phone "
              f"{told[1]!r} {answered:.1f} s after the tap; the next tap after the outage was "
              "pressed")


def receiver_gone(programs):
    # (how the receiver goes, the bound for the phone to learn it)
    rows = (("quit", 3.0), ("crash", 3.0), ("silent loss", 10.0))
    failures = []
    with VenueRoad(programs) as road:
        for name, bound in rows:
            road.start_receiver()
            road.phone.wait_following()
            tap_each(road, ["next"], limit_s=5)
            gone = None
            if name == "quit":
                road.receiver.send_signal(signal.SIGTERM)
            elif name == "crash":
                road.receiver.send_signal(signal.SIGKILL)
            else:
                gone = road.venue.drop_host(road.laptop)
            try:
                took = road.phone.wait_following(want=False, limit_s=bound + 10)
            except AssertionError as error:
                took = None
                failures.append(f"{name}: {error}")
            if gone is not None:
                road.venue.allow(gone)
            road.receiver.kill()
            road.receiver.wait()
            if took is not None:
                print(f"{name}: following ended {took:.2f} s after (bound {bound} s)")
                if took > bound:
                    failures.append(f"{name}: following ended {took:.2f} s after, past {bound} s")
    assert not failures, failures
    print("ok: the phone learnt within its bound that the receiver had gone")


def relay_restart(programs):
    """Rows: the memory store, whose rooms go with the process (the receiver opens its room again
    with the same PIN and key), and Redis, which keeps them (the first tap after the restart is
    pressed)."""
    failures = []
    for store in ("memory", "redis"):
        if store == "redis" and shutil.which("redis-server") is None:
            print("redis: skipped, redis-server is not installed")
            continue
        try:
            with VenueRoad(programs, store=store) as road:
                pin, _ = road.start_receiver()
                road.phone.wait_following()
                tap_each(road, ["next", "next"], limit_s=5)
                road.stop_relay()
                road.start_relay()
                # Read as the page does, every 2 s: each read of a room the relay does not know
                # (yet) counts against the phone's address.
                took = road.phone.wait_following(limit_s=20, period_s=2.0)
                tap_each(road, ["next", "prev", "blackout"], limit_s=5)
                pins = printed_pins(road.receiver_output())
                assert pins == [pin], f"the receiver made another room: {pins}"
                print(f"{store}: room {pin} followed again {took:.1f} s after the relay came "
                      "back, with the same PIN and key; taps pressed and confirmed")
        except AssertionError as error:
            failures.append(f"{store}: {error}")
    assert not failures, failures
    print("ok: the room outlived a relay restart without a rescan")


CASES = {"steady": steady, "delay-loss": delay_loss, "flow-drop": flow_drop, "roam": roam_drop,
         "outage": outage,
         "receiver-gone": receiver_gone, "relay-restart": relay_restart}

if __name__ == "__main__":
    # A test ended by its runner still takes its network down (the venue's guard covers SIGKILL).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    programs = Programs(*sys.argv[2:5])
    reason = why_not(programs)
    if reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    CASES[sys.argv[1]](programs)
