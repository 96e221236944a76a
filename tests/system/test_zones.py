"""The zone directory while the server runs: changed, broken and deleted zone files,
a reload under a stream of queries, and -checkconfig. The real binary on 127.0.0.1,
asked with dnspython."""

import json
import os
import threading
import time

import dns.exception
import dns.message
import dns.query
import dns.rcode

import waypost_test

# The manager reads the directory every two seconds; allow for slow sanitizer builds.
RELOAD_WAIT = 10.0


def zone(addrs, ttl=60):
    return json.dumps({
        "targeting": "@",
        "data": {
            "": {"ns": ["ns1.example.net."]},
            "www": {"ttl": ttl, "max_hosts": len(addrs), "a": [[a] for a in addrs]},
        },
    })


def write_zone(srv, name, text, seconds_ahead):
    """Replaces the zone file in one step, with a modification time `seconds_ahead` of
    now, so that the manager never sees the new content under an old time stamp (nor
    the time stamp moving twice for one rewrite)."""
    path = os.path.join(srv.config_dir, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    ahead = time.time_ns() + int(seconds_ahead * 1e9)
    os.utime(path + ".tmp", ns=(ahead, ahead))
    os.replace(path + ".tmp", path)


def answer_set(srv, name="www.example.com"):
    r = srv.query(name, "A")
    if r.rcode() != dns.rcode.NOERROR or not r.answer:
        return r.rcode(), frozenset()
    return r.rcode(), frozenset(x.to_text() for x in r.answer[0])


class ZoneDirectoryTest(waypost_test.TestCase):
    def wait_answer(self, srv, want, name="www.example.com"):
        deadline = time.monotonic() + RELOAD_WAIT
        got = None
        while time.monotonic() < deadline:
            got = answer_set(srv, name)
            if got == want:
                return
            time.sleep(0.05)
        self.fail("still %r, want %r\n%s" % (got, want, srv.log()))

    def test_changed_broken_and_deleted_files(self):
        srv = self.start_server(zones={"example.com.json": zone(["192.0.2.1"])})
        self.assertEqual(answer_set(srv), (dns.rcode.NOERROR, frozenset({"192.0.2.1"})))

        # A changed file is served within a pass or two.
        write_zone(srv, "example.com.json", zone(["192.0.2.2", "192.0.2.3"]), 1)
        self.wait_answer(srv, (dns.rcode.NOERROR, frozenset({"192.0.2.2", "192.0.2.3"})))

        # A broken file leaves the zone as it was, and says why.
        write_zone(srv, "example.com.json", '{"data": {"www": {"a": [["not-an-ip"]]}}}', 2)
        self.assertTrue(srv.wait_log("error reading zone 'example.com'", RELOAD_WAIT), srv.log())
        self.assertEqual(answer_set(srv),
                         (dns.rcode.NOERROR, frozenset({"192.0.2.2", "192.0.2.3"})))

        # A new file for another zone is picked up; a deleted file withdraws its zone.
        srv.write_file("example.org.json", zone(["198.51.100.1"]))
        self.wait_answer(srv, (dns.rcode.NOERROR, frozenset({"198.51.100.1"})),
                         name="www.example.org")
        os.remove(os.path.join(srv.config_dir, "example.com.json"))
        self.wait_answer(srv, (dns.rcode.REFUSED, frozenset()))
        self.assertIn("Removing zone example.com", srv.log())
        self.assertEqual(answer_set(srv, "www.example.org"),
                         (dns.rcode.NOERROR, frozenset({"198.51.100.1"})))

    def test_upper_case_file_name_serves_the_lower_case_zone(self):
        srv = self.start_server(zones={"Example.COM.JSON": zone(["192.0.2.7"])})
        self.assertEqual(answer_set(srv, "www.EXAMPLE.com"),
                         (dns.rcode.NOERROR, frozenset({"192.0.2.7"})))

    def test_reload_under_load(self):
        """While a client asks without pause, the zone file is rewritten 20 times. Every
        query is answered, and every answer is one whole version of the zone: the two
        addresses of one version, never a mix and never a failure."""
        versions = [["10.0.%d.1" % i, "10.0.%d.2" % i] for i in range(21)]
        valid = {frozenset(v) for v in versions}
        srv = self.start_server(zones={"example.com.json": zone(versions[0])})
        stop = threading.Event()
        problems = []
        answered = [0]

        def client():
            q = dns.message.make_query("www.example.com", "A")
            deadline = time.monotonic() + 240
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    r = dns.query.udp(q, "127.0.0.1", port=srv.port, timeout=2.0)
                except dns.exception.Timeout:
                    problems.append("timeout")
                    continue
                got = frozenset(x.to_text() for x in r.answer[0]) if r.answer else frozenset()
                if r.rcode() != dns.rcode.NOERROR or got not in valid:
                    problems.append((r.rcode(), sorted(got)))
                answered[0] += 1

        threads = [threading.Thread(target=client) for _ in range(2)]
        for t in threads:
            t.start()
        try:
            for i in range(1, 21):
                write_zone(srv, "example.com.json", zone(versions[i]), i)
                self.wait_answer(srv, (dns.rcode.NOERROR, frozenset(versions[i])))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(problems, [])
        self.assertGreater(answered[0], 100)
        self.assertEqual(srv.log().count("Reloading example.com.json"), 20)

    def test_checkconfig(self):
        with_zones = waypost_test.Server(zones={"example.com.json": zone(["192.0.2.1"])})
        broken = waypost_test.Server(zones={"example.com.json": zone(["192.0.2.1"]),
                                            "example.org.json": '{"data": 5}'})
        try:
            status, out, err = waypost_test.run_binary(
                ["-checkconfig", "-config", with_zones.config_dir])
            self.assertEqual(status, 0, err)
            self.assertIn("Reading new file example.com.json", err)

            status, out, err = waypost_test.run_binary(
                ["-checkconfig", "-config", broken.config_dir])
            self.assertEqual(status, 2, err)
            self.assertIn("Errors reading zones error reading zone 'example.org'", err)

            status, out, err = waypost_test.run_binary(
                ["-checkconfig", "-config", os.path.join(broken.dir, "missing")])
            self.assertEqual(status, 2, err)
            self.assertIn("Errors reading config", err)
        finally:
            with_zones.cleanup()
            broken.cleanup()

    def test_zone_that_fails_at_start_up_is_logged_and_the_rest_served(self):
        srv = self.start_server(zones={"example.com.json": zone(["192.0.2.1"]),
                                       "example.org.json": "{"})
        self.assertIn("error loading zones: error reading zone 'example.org'", srv.log())
        self.assertEqual(answer_set(srv), (dns.rcode.NOERROR, frozenset({"192.0.2.1"})))
        self.assertEqual(answer_set(srv, "www.example.org"), (dns.rcode.REFUSED, frozenset()))


if __name__ == "__main__":
    waypost_test.main()
