"""A big zone replaced while UDP queries come in (and no TCP query): the old zone's memory
goes back to the system within 3 seconds of the new one answering, and no query waits for
its freeing. The old zone is freed on the zone directory's thread once the listener
threads have let go of their copies of the zone table (within a second when idle); a
query thread that freed it would stall its queries for the time that takes.

The zone has 300,000 labels and is replaced five times; in a sanitizer build, where
loading is several times slower, it has 64,000 (some 100 MB there) and is replaced twice."""

import json
import os
import subprocess
import sys
import time

import dns.message
import dns.query

import waypost_test

SANITIZER = waypost_test.sanitizer()
LABELS = 64000 if SANITIZER else 300000
REPLACEMENTS = 2 if SANITIZER else 5
# How long after the new zone answers the old one's memory must be back.
GIVE_BACK_SECONDS = 3.0
# The longest a query may wait for its answer. On a machine as busy as a build host the
# scheduler alone delays a query that long now and then, so one in a thousand may wait
# up to OUTLIER_SECONDS; freeing a zone this size takes far longer than that.
MAX_WAIT_SECONDS = 0.05
OUTLIER_SECONDS = 0.15

# Asks www.example.com A over UDP one query every 5 ms until its standard input closes,
# and prints when each query was sent and the seconds it waited for its answer (a lost
# one counts as 1 s). A
# process of its own, so that the test's own work does not delay the queries.
LOAD = r"""
import json, select, socket, sys, time
import dns.message
port = int(sys.argv[1])
waits = []
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
qid = 0
while not select.select([sys.stdin], [], [], 0)[0]:
    qid = (qid + 1) % 65536
    q = dns.message.make_query("www.example.com", "A")
    q.id = qid
    start = time.monotonic()
    s.sendto(q.to_wire(), ("127.0.0.1", port))
    try:
        while True:
            r = dns.message.from_wire(s.recv(65535))
            if r.id == qid:
                break
        waits.append((start, time.monotonic() - start))
    except socket.timeout:
        waits.append((start, 1.0))
    time.sleep(0.005)
print(json.dumps(waits))
"""


def zone_of_labels(labels, address):
    """A zone of `labels` labels: the apex, www (at `address`) and host-1, host-2, ... with
    three addresses each (some 75 bytes a label, so that 64,000 labels make a big file:
    one whose freeing gives memory back)."""
    data = {"": {"ns": ["ns1.example.com."]}, "www": {"a": [[address]]}}
    for i in range(1, labels - 1):
        data["host-%06d" % i] = {"a": [["192.0.2.%d" % (i % 250 + 1)], ["198.51.100.%d" % (i % 200 + 1)],
                                       ["203.0.113.%d" % (i % 150 + 1)]]}
    return json.dumps({"serial": 1, "ttl": 60, "data": data})


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def www(srv):
    r = srv.query("www.example.com", "A", timeout=1)
    return r.answer[0][0].address if r.answer else None


class ZoneMemoryTest(waypost_test.TestCase):
    def test_a_replaced_big_zone_gives_its_memory_back_without_stalling_queries(self):
        srv = self.start_server(zones={"example.com.json": zone_of_labels(3, "192.0.2.250")})
        pid = srv.proc.pid
        empty = rss_bytes(pid)
        srv.write_file("example.com.json", zone_of_labels(LABELS, "192.0.2.1"))
        self.assertEqual(waypost_test.wait_for(lambda: www(srv) == "192.0.2.1", 300, 0.2), True,
                         srv.log()[-2000:])
        # Settled: the read's memory given back.
        time.sleep(3)
        loaded = rss_bytes(pid)
        zone = loaded - empty
        self.assertGreater(zone, 50 << 20, "the zone is too small to tell")

        load = subprocess.Popen([sys.executable, "-c", LOAD, str(srv.port)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        events = []  # (time, what) of the replacements
        try:
            for n in range(REPLACEMENTS):
                address = "192.0.2.%d" % (n + 2)
                srv.write_file("example.com.json", zone_of_labels(LABELS, address))
                events.append((time.monotonic(), "written %d" % (n + 1)))
                self.assertTrue(waypost_test.wait_for(lambda: www(srv) == address, 300, 0.05),
                                srv.log()[-2000:])
                answered = time.monotonic()
                events.append((answered, "answered %d" % (n + 1)))
                if SANITIZER == "thread":
                    continue  # its allocator keeps what was freed
                # Back to one zone's memory, give or take half of it (what the allocator
                # keeps); a zone held on would keep all of it.
                back = waypost_test.wait_for(
                    lambda: rss_bytes(pid) <= loaded + zone // 2, GIVE_BACK_SECONDS + 2, 0.1)
                took = time.monotonic() - answered
                self.assertTrue(back, "replacement %d: %d MB, one zone loaded %d MB" %
                                (n + 1, rss_bytes(pid) >> 20, loaded >> 20))
                self.assertLess(took, GIVE_BACK_SECONDS, "replacement %d" % (n + 1))
        finally:
            out, _ = load.communicate("", timeout=30)
        waits = json.loads(out)
        self.assertGreater(len(waits), 100)
        if SANITIZER == "thread":
            return  # every query is several times slower
        slow = [(t, w) for t, w in waits if w > MAX_WAIT_SECONDS]

        def timeline():
            def since(t):
                before = [(e, what) for e, what in events if e <= t]
                return "%.2f s after %s" % (t - before[-1][0], before[-1][1]) if before else ""
            return "; ".join("%d ms %s" % (w * 1000, since(t)) for t, w in slow)

        self.assertLessEqual(len(slow), len(waits) // 1000, timeline())
        self.assertLessEqual(max(w for _, w in waits), OUTLIER_SECONDS, timeline())


if __name__ == "__main__":
    waypost_test.main()
