#!/usr/bin/env python3
"""Table of bench/lan/run.sh's runs: medians over the rounds of requests/s, p50 and p99 for each
tool, connection count, route and target, and the receiver's ratios against nginx and the floor,
each the median of the per-round ratios (every round ran the targets back to back). A "baseline"
target (another receiver build) gets the same ratios beside the receiver's."""

import csv
import statistics
import sys
from collections import defaultdict


def main(path, nginx_all):
    runs = list(csv.DictReader(open(path), delimiter="\t"))
    by_key = defaultdict(list)
    for run in runs:
        by_key[(run["tool"], int(run["connections"]), run["route"], run["target"])].append(run)

    print(f"{'tool':6} {'conn':>4} {'route':9} {'target':10} {'req/s':>8} {'p50 us':>9} "
          f"{'p99 us':>9}")
    for (tool, connections, route, target), group in sorted(
            by_key.items(), key=lambda item: (item[0][1], item[0][0], item[0][2])):
        med = lambda field: statistics.median(float(run[field]) for run in group)
        print(f"{tool:6} {connections:4} {route:9} {target:10} {med('rps'):8.0f} "
              f"{med('p50_us'):9.1f} {med('p99_us'):9.1f}")

    goals = {("lan-info", nginx_all): 0.8, ("command", "floor"): 0.9}
    print("\nReceiver / other, median of per-round ratios (req/s ratio; latency ratios: above 1 is"
          " slower)")
    print(f"{'tool':6} {'conn':>4} {'target':8} {'route':9} {'against':10} {'req/s':>6} {'p50':>6}"
          f" {'p99':>6}  goal")
    pairs = [("lan-info", "nginx-1w"), ("lan-info", nginx_all), ("command", "floor"),
             ("command", nginx_all)]
    receivers = [name for name in ("receiver", "baseline")
                 if any(run["target"] == name for run in runs)]
    for tool, connections, (route, other), receiver in (
            (tool, connections, pair, receiver) for tool in ("wrk", "cycle")
            for connections in sorted({int(run["connections"]) for run in runs})
            for pair in pairs for receiver in receivers):
        mine = {r["round"]: r for r in by_key.get((tool, connections, route, receiver), [])}
        theirs = {r["round"]: r for r in by_key.get((tool, connections, route, other), [])}
        rounds = sorted(set(mine) & set(theirs))
        if not rounds:
            continue
        ratio = lambda field: statistics.median(
            float(mine[r][field]) / float(theirs[r][field]) for r in rounds
            if float(theirs[r][field]) > 0)
        rps = ratio("rps")
        goal = goals.get((route, other))
        verdict = ""
        if goal is not None:
            verdict = (f"at least {goal}: met" if rps >= goal else
                       f"at least {goal}: missed by {goal - rps:.2f}")
        print(f"{tool:6} {connections:4} {receiver:8} {route:9} {other:10} {rps:6.2f} "
              f"{ratio('p50_us'):6.2f} {ratio('p99_us'):6.2f}  {verdict}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
