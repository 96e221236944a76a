#!/usr/bin/python3
"""The measuring half of bench/coverage.sh.

usage: coverage_run.py WAYPOST DIR ROUNDS

DIR/dns holds waypost.conf and the generated example.com.json. The zone's targeting is
set so that every kind of variant the generator writes is reachable (continents,
countries, a region group, an autonomous system). Each command runs ROUNDS times; the
best wall-clock time is printed with the peak memory and the size of its output.
"""
import json
import os
import subprocess
import sys
import time


def main():
    binary, d, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    zone_path = os.path.join(d, "dns", "example.com.json")
    with open(zone_path) as f:
        zone = json.load(f)
    zone["targeting"] = "@ continent country regiongroup asn"
    with open(zone_path, "w") as f:
        json.dump(zone, f)
    print("zone file: %.1f MiB, %d labels" % (os.path.getsize(zone_path) / 1048576,
                                              len(zone["data"])))

    runs = [("checkconfig", []), ("coverage, text", ["-coverage"]),
            ("coverage, json", ["-coverage", "-format", "json"])]
    reference = None
    for name, args in runs:
        best = None
        for _ in range(rounds):
            out = os.path.join(d, "out")
            with open(out, "w") as f, open(os.devnull, "w") as null:
                t0 = time.monotonic()
                p = subprocess.Popen([binary, "-config", os.path.join(d, "dns"), "-checkconfig"]
                                     + args, stdout=f, stderr=null)
                _, status, usage = os.wait4(p.pid, 0)
                secs = time.monotonic() - t0
            if status != 0:
                sys.exit("%s: exit status %d" % (name, status))
            if best is None or secs < best[0]:
                best = (secs, usage.ru_maxrss / 1024, os.path.getsize(out) / 1048576)
        reference = reference or best[0]
        print("%-16s %6.2f s (x%.2f of checkconfig)  %6.0f MiB peak  %7.1f MiB output" %
              (name, best[0], best[0] / reference, best[1], best[2]))


if __name__ == "__main__":
    main()
