"""Health-tested answers: the real binary with a health directory ([Health] Directory)
whose status files an outside monitor rewrites while the server runs."""

import json
import os
import shutil
import tempfile
import threading
import time

import dns.rcode
import dns.rdatatype

import waypost_test

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        # Every A record is tested under edge/<address>; the TXT record is not tested.
        "www": {
            "max_hosts": 3,
            "health": {"type": "edge"},
            "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]],
            "txt": ["always answered"],
        },
        # A label without a health object is never tested.
        "plain": {"a": [["192.0.2.9"]]},
    },
}

# How long a status change may take to show: a directory pass every second, plus a
# slow sanitizer build.
SETTLE = 4.0


def a_records(reply):
    return sorted(rd.address for rrset in reply.answer if rrset.rdtype == dns.rdatatype.A
                  for rd in rrset)


class HealthTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.health_dir = tempfile.mkdtemp(prefix="waypost-health-")
        self.addCleanup(shutil.rmtree, self.health_dir, True)
        self.status_path = os.path.join(self.health_dir, "edge.json")

    def write_status(self, statuses):
        # Written under another name and renamed, as a monitor should.
        with open(self.status_path + ".tmp", "w") as f:
            json.dump(statuses, f)
        os.replace(self.status_path + ".tmp", self.status_path)

    def answers(self, srv, count=20, tcp=False):
        """The set of distinct A answers over `count` queries."""
        seen = set()
        for _ in range(count):
            r = srv.query("www.example.com", "A", tcp=tcp)
            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
            seen.add(tuple(a_records(r)))
        return seen

    def wait_answers(self, srv, want):
        """Polls until www answers exactly `want` every time; returns the seconds taken."""
        start = time.monotonic()
        while time.monotonic() - start < SETTLE:
            if self.answers(srv, count=3) == {want}:
                return time.monotonic() - start
            time.sleep(0.05)
        self.fail("www did not settle on %s within %.1fs: %s" % (want, SETTLE,
                                                                 self.answers(srv)))

    def test_answers_follow_the_status_file(self):
        # 192.0.2.3 is not listed: unknown, like unhealthy, is never answered.
        self.write_status({"192.0.2.1": 2, "192.0.2.2": 1})
        conf = "[Health]\n\tDirectory = %s\n" % self.health_dir
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        self.wait_answers(srv, ("192.0.2.1",))
        for tcp in (False, True):
            self.assertEqual(self.answers(srv, count=30, tcp=tcp), {("192.0.2.1",)})

        # Marked healthy, the others come back within about two seconds.
        self.write_status({"192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 2})
        took = self.wait_answers(srv, ("192.0.2.1", "192.0.2.2", "192.0.2.3"))
        self.assertLess(took, 3.0)

        # One marked unhealthy again is dropped again.
        self.write_status({"192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 1})
        self.wait_answers(srv, ("192.0.2.1", "192.0.2.2"))

        # The status file removed: every tested record goes; the answer is NOERROR with
        # the SOA, and untested records stay.
        os.unlink(self.status_path)
        self.wait_answers(srv, ())
        r = srv.query("www.example.com", "A")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(r.answer, [])
        self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)
        txt = srv.query("www.example.com", "TXT")
        self.assertEqual([s for rrset in txt.answer for rd in rrset for s in rd.strings],
                         [b"always answered"])
        self.assertEqual(a_records(srv.query("plain.example.com", "A")), ["192.0.2.9"])

        # Back again when the file returns.
        self.write_status({"192.0.2.2": 2})
        self.wait_answers(srv, ("192.0.2.2",))

    def test_a_broken_status_file_keeps_the_last_good_statuses(self):
        self.write_status({"192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 1})
        conf = "[Health]\n\tDirectory = %s\n" % self.health_dir
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        self.wait_answers(srv, ("192.0.2.1", "192.0.2.2"))
        with open(self.status_path, "w") as f:
            f.write('{"192.0.2.1": "up", ')
        time.sleep(2.5)  # two directory passes over the broken file
        self.assertEqual(self.answers(srv), {("192.0.2.1", "192.0.2.2")})
        self.assertIsNone(srv.proc.poll())

    def test_a_file_replaced_by_unlink_and_create_never_empties_an_answer(self):
        # A writer that is not atomic: unlink, a gap with no file, create (empty for a
        # moment), write. Directory passes fall in the gaps and on the empty file; the
        # answers must not notice.
        statuses = {"192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 1}
        self.write_status(statuses)
        conf = "[Health]\n\tDirectory = %s\n" % self.health_dir
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        want = ("192.0.2.1", "192.0.2.2")
        self.wait_answers(srv, want)

        done = threading.Event()

        def writer():
            try:
                for _ in range(100):
                    os.unlink(self.status_path)
                    time.sleep(0.03)
                    with open(self.status_path, "w") as f:
                        f.flush()
                        time.sleep(0.01)
                        json.dump(statuses, f)
                    time.sleep(0.02)
            finally:
                done.set()

        t = threading.Thread(target=writer)
        t.start()
        self.addCleanup(t.join)
        got = {}
        while not done.is_set():
            r = srv.query("www.example.com", "A")
            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
            answer = tuple(a_records(r))
            got[answer] = got.get(answer, 0) + 1
        t.join()
        # Several passes ran meanwhile (one a second), and every answer was whole.
        self.assertGreater(sum(got.values()), 100)
        self.assertEqual(got, {want: sum(got.values())})
        self.assertNotIn("error loading", srv.log())

        # Removed for good, the file's services do go, at the second pass without it
        # (passes are a second apart).
        os.unlink(self.status_path)
        took = self.wait_answers(srv, ())
        self.assertGreater(took, 0.9)

    def test_without_a_health_directory_tested_records_are_dropped(self):
        srv = self.start_server(zones={"example.com.json": json.dumps(ZONE)})
        self.assertEqual(self.answers(srv, count=5), {()})
        self.assertEqual(a_records(srv.query("plain.example.com", "A")), ["192.0.2.9"])


if __name__ == "__main__":
    waypost_test.main()
