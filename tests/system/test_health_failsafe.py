"""Health checks that fail safe, with the real binary: status files that go stale
([Health] MaxAge), unknown services ([Health] Unknown), a name whose every variant is
down ([Health] AllDown, DegradedTTL), a status file rewritten as invalid JSON, the
_health report and the health metrics.

The client is placed in GB (81.2.69.142, by MaxMind's test country database) through a
client-subnet option, so its targets are gb, europe, @. `www.europe` is health-tested
against edge.json and `www` is not; `svc.europe` and `svc` are both tested, so that health
checks can leave that name's whole variant chain without records. File ages are set with
`touch -d`; every wait is a poll of at most three seconds."""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import dns.edns
import dns.rcode
import dns.rdatatype

import waypost_test

HERE = os.path.dirname(os.path.abspath(__file__))
GEOIP_TEST_DATA = os.path.normpath(os.path.join(HERE, "..", "data", "geoip"))

ZONE = {
    "serial": 1,
    "ttl": 600,
    "targeting": "country continent @",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.europe": {"health": {"type": "edge"}, "a": [["192.0.2.11"], ["192.0.2.12"]]},
        "svc": {"health": {"type": "edge"}, "a": [["192.0.2.21"]]},
        "svc.europe": {"health": {"type": "edge"}, "max_hosts": 1,
                       "a": [["192.0.2.31", 1], ["192.0.2.32", 1]]},
    },
}
EUROPE = ["192.0.2.11", "192.0.2.12"]
WWW = ["192.0.2.1"]
HEALTHY = {"192.0.2.11": 2, "192.0.2.12": 2, "192.0.2.21": 2, "192.0.2.31": 2,
           "192.0.2.32": 2}
ALL_DOWN = {"192.0.2.11": 2, "192.0.2.12": 2, "192.0.2.21": 1, "192.0.2.31": 1,
            "192.0.2.32": 1}

# The longest any one wait polls for.
POLL = 3.0


def gb():
    return [dns.edns.ECSOption("81.2.69.142", 32)]


def addresses(reply):
    return sorted(rd.address for rrset in reply.answer if rrset.rdtype == dns.rdatatype.A
                  for rd in rrset)


def poll(check):
    """Calls check() until it returns a true value or POLL seconds pass; its last value."""
    return waypost_test.wait_for(check, POLL)


def touch_ago(path, seconds):
    subprocess.run(["touch", "-d", "%d seconds ago" % seconds, path], check=True)


class HealthFailSafeTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-failsafe-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.geoip = os.path.join(self.tmp, "geoip")
        os.makedirs(self.geoip)
        shutil.copy(os.path.join(GEOIP_TEST_DATA, "GeoLite2-Country-Test.mmdb"),
                    os.path.join(self.geoip, "GeoLite2-Country.mmdb"))
        self.health = os.path.join(self.tmp, "health")
        os.makedirs(self.health)

    def write_status(self, name, content, age=None):
        """Writes a status file under a dot name, dates it `age` seconds back, and renames it
        into place (so that no pass sees it half written or with its fresh time)."""
        path = os.path.join(self.health, name)
        tmp = os.path.join(self.health, "." + name)
        with open(tmp, "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        if age is not None:
            touch_ago(tmp, age)
        os.replace(tmp, path)
        return path

    def start(self, settings=""):
        conf = "[GeoIP]\n\tDirectory = %s\n[Health]\n\tDirectory = %s\n%s" % (
            self.geoip, self.health, settings)
        return self.start_server(config_files={"waypost.conf": conf},
                                 zones={"example.com.json": json.dumps(ZONE)}, http=True)

    def health_report(self, srv, label):
        r = srv.query("_health.%s.example.com" % label, "TXT")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        return json.loads(b"".join(r.answer[0][0].strings))

    def metrics(self, srv):
        conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=10)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        conn.close()
        return text

    def metric(self, srv, name, **labels):
        """The value of the series of /metrics with exactly these labels, or None."""
        for m in re.finditer(r"^%s\{([^}]*)\} (\S+)$" % re.escape(name), self.metrics(srv),
                             re.M):
            if dict(re.findall(r'(\w+)="([^"]*)"', m.group(1))) == labels:
                return float(m.group(2))
        return None

    def test_answers_by_health_file_and_settings(self):
        # (what, files: name -> (statuses, age in seconds or None), settings, name, the
        # states _health shows for that name's europe variant once the files are read,
        # what the answer must be)
        cases = [
            ("fresh and healthy", {"edge.json": (HEALTHY, None)}, "", "www", "healthy",
             ("records", EUROPE)),
            ("stale counts as down", {"edge.json": (HEALTHY, 120)}, "MaxAge = 60s\n", "www",
             "stale", ("records", WWW)),
            ("stale kept when unknown is up", {"edge.json": (HEALTHY, 120)},
             "MaxAge = 60s\nUnknown = up\n", "www", "stale", ("records", EUROPE)),
            ("all down: NODATA, SOA TTL capped", {"edge.json": (ALL_DOWN, None)},
             "AllDown = nodata\nDegradedTTL = 30\n", "svc", "unhealthy", ("nodata", 30)),
            ("all down: the most specific variant", {"edge.json": (ALL_DOWN, None)},
             "AllDown = all\nDegradedTTL = 30\n", "svc", "unhealthy", ("one of", 30)),
            ("all down: SERVFAIL", {"edge.json": (ALL_DOWN, None)}, "AllDown = servfail\n",
             "svc", "unhealthy", ("servfail", None)),
        ]
        for what, files, settings, name, state, want in cases:
            with self.subTest(what):
                for f in os.listdir(self.health):
                    os.unlink(os.path.join(self.health, f))
                for fname, (statuses, age) in files.items():
                    self.write_status(fname, statuses, age)
                srv = self.start(settings)
                # Once the file is read, _health shows its state for every tested record.
                europe = name + ".europe"
                report = poll(lambda: (lambda r: r if set(r.values()) == {state} else None)(
                    self.health_report(srv, europe)))
                self.assertTrue(report, self.health_report(srv, europe))
                self.assertEqual(len(report), 2)
                kind, value = want
                if kind == "records":
                    got = poll(lambda: addresses(srv.query(name + ".example.com", "A",
                                                           options=gb())) == value)
                    self.assertTrue(got, addresses(srv.query(name + ".example.com", "A",
                                                             options=gb())))
                    continue
                r = srv.query(name + ".example.com", "A", options=gb())
                policy = settings.split("AllDown = ")[1].split("\n")[0]
                if kind == "nodata":
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                    self.assertEqual(r.answer, [])
                    self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)
                    self.assertEqual(r.authority[0].ttl, value)
                elif kind == "one of":
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                    self.assertEqual(len(addresses(r)), 1)  # max_hosts 1
                    self.assertIn(addresses(r)[0], ["192.0.2.31", "192.0.2.32"])
                    self.assertLessEqual(r.answer[0].ttl, value)
                else:
                    self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                    self.assertEqual(r.answer, [])
                self.assertEqual(self.metric(srv, "waypost_health_alldown_answers_total",
                                             zone="example.com", policy=policy), 1.0)
                self.stop_server(srv)

    def test_invalid_json_keeps_statuses_until_stale_and_is_reported_once(self):
        path = self.write_status("edge.json", HEALTHY)
        srv = self.start("MaxAge = 60s\n")
        ask = lambda: addresses(srv.query("www.example.com", "A", options=gb()))
        self.assertTrue(poll(lambda: ask() == EUROPE), ask())

        self.write_status("edge.json", '{"192.0.2.11": 2, "192.0.2.12": "up"}')
        errors = lambda: self.metric(srv, "waypost_health_file_errors_total", file="edge.json")
        self.assertTrue(poll(lambda: errors() == 1.0), errors())
        self.assertEqual(ask(), EUROPE)
        self.assertEqual(set(self.health_report(srv, "www.europe").values()), {"healthy"})
        # Two more passes over the same broken file: no second line, no second error.
        time.sleep(2.2)
        self.assertEqual(srv.log().count("error loading 'edge.json'"), 1, srv.log())
        self.assertEqual(errors(), 1.0)
        self.assertEqual(ask(), EUROPE)

        # Its statuses go stale with the file: the client falls back to www.
        touch_ago(path, 120)
        self.assertTrue(poll(lambda: ask() == WWW), ask())
        self.assertEqual(set(self.health_report(srv, "www.europe").values()), {"stale"})

    def test_metrics_show_file_age_and_services(self):
        self.write_status("edge.json", {"192.0.2.11": 2, "192.0.2.12": 1, "x": 0, "y": None},
                          age=30)
        self.write_status("old.json", {"a": 2, "b": 2}, age=100)
        srv = self.start("MaxAge = 60s\n")
        services = lambda f, s: self.metric(srv, "waypost_health_services", file=f, status=s)
        self.assertTrue(poll(lambda: services("old.json", "stale") == 2.0), self.metrics(srv))
        want = {("edge.json", "healthy"): 1, ("edge.json", "unhealthy"): 1,
                ("edge.json", "unknown"): 2, ("edge.json", "stale"): 0,
                ("old.json", "healthy"): 0, ("old.json", "unhealthy"): 0,
                ("old.json", "unknown"): 0, ("old.json", "stale"): 2}
        for (f, s), n in want.items():
            self.assertEqual(services(f, s), n, (f, s))
        for f, age in (("edge.json", 30), ("old.json", 100)):
            got = self.metric(srv, "waypost_health_file_age_seconds", file=f)
            self.assertGreaterEqual(got, age, f)
            self.assertLess(got, age + 30, f)
            self.assertEqual(self.metric(srv, "waypost_health_file_errors_total", file=f), 0.0)
        # /status.json tells the stale file from the fresh one.
        conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=10)
        conn.request("GET", "/status.json")
        files = {h["file"]: h for h in json.loads(conn.getresponse().read())["health"]}
        conn.close()
        self.assertEqual({f: (h["stale"], h["errors"]) for f, h in files.items()},
                         {"edge.json": (False, 0), "old.json": (True, 0)})
        # The report of a label: its tested records' states, by record data.
        self.assertEqual(self.health_report(srv, "www.europe"),
                         {"192.0.2.11": "healthy", "192.0.2.12": "unhealthy"})
        self.assertEqual(self.health_report(srv, "www"), {})

    def test_a_max_age_that_does_not_read_is_refused(self):
        conf = os.path.join(self.tmp, "dns")
        os.makedirs(conf)
        for value, message in (("soon", 'Health.MaxAge: bad duration "soon"'),
                               ("90", 'Health.MaxAge: missing unit in duration "90"'),
                               ("-5s", 'Health.MaxAge: "-5s" is negative')):
            with open(os.path.join(conf, "waypost.conf"), "w") as f:
                f.write("[Health]\n\tMaxAge = %s\n" % value)
            status, out, err = waypost_test.run_binary(["-checkconfig", "-config", conf])
            self.assertEqual(status, 2, value)
            self.assertIn(message, out + err)


if __name__ == "__main__":
    waypost_test.main()
