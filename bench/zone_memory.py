#!/usr/bin/python3
"""Zone memory benchmark: the resident size of a build serving a generated big zone,
after the zone is replaced by a new version and after it is withdrawn, beside the size
with only a small zone (the reference). Shows whether the memory of a replaced or
withdrawn zone goes back to the system.

usage: bench/zone_memory.py [LABELS]   (default 300,000; BIN=build/waypost, `make build`)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dns.message
import dns.query

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BIN = os.environ.get("BIN", os.path.join(REPO, "build", "waypost"))
PORT = int(os.environ.get("PORT", "5311"))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def ask(name):
    """The A addresses of name (empty on no answer)."""
    try:
        r = dns.query.udp(dns.message.make_query(name, "A"), "127.0.0.1", port=PORT, timeout=1)
    except Exception:
        return []
    return [rr.address for rrset in r.answer for rr in rrset]


def touch_workers():
    """Asks from many source ports, so that every worker takes the zone table in force (a
    worker keeps the table it last read until its next query), then waits two passes."""
    for _ in range(64):
        ask("www.small.example")
    time.sleep(4.5)


def wait_for(name, address):
    while address not in ask(name):
        time.sleep(0.2)


def main():
    labels = int(sys.argv[1]) if len(sys.argv) > 1 else 300000
    if not os.access(BIN, os.X_OK):
        sys.exit("no %s: run 'make build' first" % BIN)
    tmp = tempfile.mkdtemp(prefix="zone_memory.")
    zones = os.path.join(tmp, "dns")
    os.makedirs(zones)
    open(os.path.join(zones, "waypost.conf"), "w").close()
    with open(os.path.join(zones, "small.example.json"), "w") as f:
        json.dump({"data": {"": {"ns": ["ns1.example.net."]}, "www": {"a": [["192.0.2.1"]]}}}, f)
    big = os.path.join(tmp, "big.json")
    subprocess.run([sys.executable, os.path.join(HERE, "zone_load_gen.py"), big, str(labels)],
                   check=True)
    with open(big) as f:
        zone = json.load(f)

    def put_big(marker):
        zone["data"]["marker"] = {"a": [[marker]]}
        with open(big, "w") as f:
            json.dump(zone, f)
        os.replace(big, os.path.join(zones, "big.example.json"))

    log = open(os.path.join(tmp, "log"), "w")
    proc = subprocess.Popen([BIN, "-config", zones + "/", "-interface", "127.0.0.1",
                             "-port", str(PORT), "-http", ""], stdout=log, stderr=log)
    try:
        wait_for("www.small.example", "192.0.2.1")
        touch_workers()
        base = rss_mib(proc.pid)
        print("small zone only:    %6.0f MiB (reference)" % base)
        put_big("192.0.2.1")
        print("big zone file:      %6.1f MiB, %d labels" %
              (os.path.getsize(os.path.join(zones, "big.example.json")) / 2**20, labels))
        wait_for("marker.big.example", "192.0.2.1")
        touch_workers()
        loaded = rss_mib(proc.pid)
        print("big zone loaded:    %6.0f MiB" % loaded)
        put_big("192.0.2.2")
        wait_for("marker.big.example", "192.0.2.2")
        touch_workers()
        replaced = rss_mib(proc.pid)
        print("big zone replaced:  %6.0f MiB" % replaced)
        os.remove(os.path.join(zones, "big.example.json"))
        while ask("marker.big.example"):
            time.sleep(0.2)
        touch_workers()
        withdrawn = rss_mib(proc.pid)
        print("big zone withdrawn: %6.0f MiB" % withdrawn)
        print("ratios to the reference: loaded %.1f, replaced %.1f, withdrawn %.2f" %
              (loaded / base, replaced / base, withdrawn / base))
    finally:
        proc.terminate()
        proc.wait()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
