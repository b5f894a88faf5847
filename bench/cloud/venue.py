#!/usr/bin/env python3
"""The cloud road on the venue network (tests/cloud/venue_road.py): the real relay behind nginx
with TLS, the real headless receiver on its own Xvfb, the phone on an access point that keeps
it from the laptop.

  taps        on a plain venue and on one where the phone is 40 ms from the access point each
              way with 1 % loss and the laptop 20 ms: tap to key at the probe against the path's
              one-way sum (phone to relay to laptop), and tap to the phone's confirmation
              (`wait` 3 answered with the outcome) against the two round trips (phone to relay
              and relay to laptop); p50, p99 and the ratios, with the goal p50 <= 1.1 x + 5 ms
  dead path   on the delayed venue: the receiver's connections to the relay dropped silently
              (flow) or its address dropped as it roams to a new one; a tap 1 s later, and the
              time to its key (goal <= 2.5 s; waited for up to 70 s)
  idle        a room open, nothing tapped, over BENCH_IDLE_SECONDS: CPU of the receiver, the
              relay and nginx, and the bytes on the laptop's and the relay host's links, scaled
              to an hour (the phone is not reading meanwhile)

Round trips are TCP handshakes between the hosts' namespaces, measured in the same run.
Environment: BENCH_TAPS per venue (100), BENCH_GAP_MS between taps (100), BENCH_DEAD_TRIALS of
each kind (3), BENCH_IDLE_SECONDS (60). Needs root.
usage: venue.py BUILD_DIR
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "cloud"))
from venue_road import KEYS, Programs, VenueRoad, cpu_seconds, outcome_of, why_not  # noqa: E402

TAPS = int(os.environ.get("BENCH_TAPS", "100"))
GAP_S = int(os.environ.get("BENCH_GAP_MS", "100")) / 1000.0
DEAD_TRIALS = int(os.environ.get("BENCH_DEAD_TRIALS", "3"))
IDLE_S = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
DELAYED = {"phone_wire": (40, 1.0), "laptop_wire": (20, 0)}
DEAD_WAIT_S = 70


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def paths(road):
    phone = road.venue.round_trip_ms(road.phone_host, road.relay_host, count=9)
    laptop = road.venue.round_trip_ms(road.laptop, road.relay_host, count=9)
    return phone, laptop


def tap_times(road):
    """(tap to key, tap to confirmation) in ms for TAPS taps, one at a time."""
    keys, confirmations = [], []
    for number in range(TAPS):
        action = "next" if number % 2 == 0 else "prev"
        status, body, answered, took, key = road.tap_and_press(action, limit_s=10)
        assert status == 200 and key == KEYS[action], (number, status, body, key)
        if outcome_of(body) == (True, None):
            confirmations.append(answered * 1000)
        keys.append(took * 1000)
        time.sleep(GAP_S)
    return keys, confirmations


def report(name, values, floor):
    p50 = statistics.median(values)
    goal = 1.1 * floor + 5
    ratio = f"{p50 / floor:5.2f}" if floor >= 1 else "  n/a"
    print(f"  {name:28s} p50 {p50:7.1f} ms  p99 {percentile(values, 0.99):7.1f} ms  "
          f"path {floor:6.1f} ms  p50/path {ratio}  "
          f"goal p50 <= {goal:.1f} ms: {'met' if p50 <= goal else 'MISSED'}")


def taps(programs):
    print(f"tap to key and to the phone's confirmation, {TAPS} taps per venue, "
          f"{GAP_S * 1000:.0f} ms apart:")
    for name, wires in (("plain", {}), ("phone 40 ms 1 % loss, laptop 20 ms", DELAYED)):
        with VenueRoad(programs, **wires) as road:
            phone_rt, laptop_rt = paths(road)
            road.start_receiver()
            road.phone.wait_following()
            keys, confirmations = tap_times(road)
        print(f" {name}: round trips phone-relay {phone_rt:.1f} ms, laptop-relay "
              f"{laptop_rt:.1f} ms")
        report("tap to key", keys, (phone_rt + laptop_rt) / 2)
        if confirmations:
            report(f"confirmation ({len(confirmations)} told)", confirmations,
                   phone_rt + laptop_rt)
        else:
            print("  confirmation: no tap was answered with its outcome")


def dead_path(programs):
    print(f"tap 1 s after the path died silently, to its key (goal <= 2.5 s), {DEAD_TRIALS} "
          "trials each, on the delayed venue:")
    with VenueRoad(programs, **DELAYED) as road:
        road.start_receiver()
        road.phone.wait_following()
        road.tap_and_press("next", limit_s=10)
        for name, kill in (("held read dropped", VenueRoad.drop_held_read),
                           ("roam", VenueRoad.roam)):
            times = []
            for _ in range(DEAD_TRIALS):
                time.sleep(2.0)
                print(f"    {kill(road)}")
                time.sleep(1.0)
                _, _, _, took, _ = road.tap_and_press("next", limit_s=DEAD_WAIT_S)
                times.append(took)
                if took is None:
                    # Its key may still come: let it, so it is not taken for the next trial's.
                    road.probe.quiet(DEAD_WAIT_S)
            shown = ", ".join("none" if t is None else f"{t:.2f}" for t in times)
            every = None not in times
            median = f"{statistics.median(times):.2f} s" if every else "n/a"
            met = every and max(times) <= 2.5
            print(f"  {name:18s} median {median}  each: {shown} s  "
                  f"goal: {'met' if met else 'MISSED'}")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def idle(programs):
    with VenueRoad(programs, **DELAYED) as road:
        road.start_receiver()
        road.phone.wait_following()
        road.tap_and_press("next", limit_s=10)
        road.phone.close()
        time.sleep(2.0)
        nginx = [road.nginx.pid, *children_of(road.nginx.pid)]
        pids = {"receiver": [road.receiver.pid], "relay": [road.relay.pid], "nginx": nginx}
        before = {name: sum(cpu_seconds(p) for p in group) for name, group in pids.items()}
        links = {"laptop": road.laptop, "relay host": road.relay_host}
        bytes_before = {name: road.link_bytes(host) for name, host in links.items()}
        time.sleep(IDLE_S)
        after = {name: sum(cpu_seconds(p) for p in group) for name, group in pids.items()}
        bytes_after = {name: road.link_bytes(host) for name, host in links.items()}
        scale = 3600.0 / IDLE_S
        print(f"idle, a room open and followed, nothing tapped, over {IDLE_S} s scaled to an hour "
              "(delayed venue):")
        for name in pids:
            print(f"  CPU {name:9s} {(after[name] - before[name]) * scale:7.2f} s per hour")
        for name in links:
            moved = (bytes_after[name] - bytes_before[name]) * scale
            print(f"  bytes on the {name:10s} link {moved / 1e6:7.3f} MB per hour")


if __name__ == "__main__":
    build = sys.argv[1]
    programs = Programs.of_build(build)
    reason = why_not(programs)
    if reason:
        sys.exit(f"venue.py: {reason}")
    for section in (taps, dead_path, idle):
        section(programs)
    print(f"load average {open('/proc/loadavg').read().split()[0:3]}")
