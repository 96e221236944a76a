"""An instance in an anycast fleet, with the real binary: GET /ready and /live (no
credentials needed), the drain file, the delayed stop of a SIGTERM ([Fleet]
ShutdownDelay), readiness that needs fresh health files, a GeoIP database put in place
after start, and operator overrides of health that expire ([Health] OverrideFile).

Every wait is a bounded poll (waypost_test.wait_for)."""

import datetime
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import dns.edns
import dns.rcode
import dns.rdatatype

import waypost_test

HERE = os.path.dirname(os.path.abspath(__file__))
GEOIP_TEST_DATA = os.path.normpath(os.path.join(HERE, "..", "data", "geoip"))

# "@" alone: no GeoIP database needed (the default targeting asks for the country one).
STATIC_ZONE = {
    "serial": 1,
    "ttl": 600,
    "targeting": "@",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        # Health-tested against edge.json: two records the override rules below match and
        # one they do not.
        "edge": {"health": {"type": "edge"}, "max_hosts": 3,
                 "a": [["127.0.0.1"], ["127.0.0.2"], ["192.0.2.50"]]},
    },
}
COUNTRY_ZONE = {
    "serial": 1,
    "ttl": 600,
    "targeting": "country @",
    "data": {"": {"ns": ["ns1.geo.example."]}, "www": {"a": [["192.0.2.9"]]}},
}


def addresses(reply):
    return sorted(rd.address for rrset in reply.answer if rrset.rdtype == dns.rdatatype.A
                  for rd in rrset)


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%fZ")


class FleetTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-fleet-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, settings="", zones=None, http_user=False):
        conf = settings
        if http_user:
            conf += "\n[HTTP]\n\tUser = ops\n\tPassword = secret\n"
        srv = self.start_server(
            config_files={"waypost.conf": conf},
            zones=zones or {"example.com.json": json.dumps(STATIC_ZONE)}, http=True)
        # The HTTP interface starts after the DNS listeners.
        up = waypost_test.wait_for(lambda: self.http_up(srv), waypost_test.START_TIMEOUT)
        self.assertTrue(up, srv.log())
        return srv

    def http_up(self, srv):
        try:
            return self.get(srv, "/live")[0] == 200
        except OSError:
            return False

    def get(self, srv, path):
        """(status, body) of a GET without credentials."""
        conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=10)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()

    def ready(self, srv):
        return self.get(srv, "/ready")

    def wait_ready(self, srv, status, timeout, reason=None):
        """Polls /ready until it answers `status` (and names `reason`); the last answer."""
        def check():
            got = self.ready(srv)
            return got if got[0] == status and (reason is None or reason in got[1]) else None
        got = waypost_test.wait_for(check, timeout)
        self.assertIsNotNone(got, "no %s%s from /ready in %ss: %s" % (
            status, " " + reason if reason else "", timeout, self.ready(srv)))
        return got

    def status_json(self, srv):
        status, body = self.get(srv, "/status.json")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def metric(self, srv, name, **labels):
        status, text = self.get(srv, "/metrics")
        self.assertEqual(status, 200)
        for m in re.finditer(r"^%s(?:\{([^}]*)\})? (\S+)$" % re.escape(name), text, re.M):
            if dict(re.findall(r'(\w+)="([^"]*)"', m.group(1) or "")) == labels:
                return float(m.group(2))
        return None

    # /ready and /live

    def test_ready_and_live_need_no_credentials(self):
        srv = self.start(http_user=True)
        self.assertEqual(self.get(srv, "/status.json")[0], 401)
        self.assertEqual(self.get(srv, "/metrics")[0], 401)
        self.assertEqual(self.ready(srv), (200, "ready\n"))
        self.assertEqual(self.get(srv, "/live"), (200, "live\n"))
        # Only the exact paths are open.
        self.assertEqual(self.get(srv, "/ready/x")[0], 401)
        self.assertEqual(self.get(srv, "/readyz")[0], 401)

    def test_zone_that_never_parses(self):
        zones = {"example.com.json": json.dumps(STATIC_ZONE), "broken.example.json": "{"}
        srv = self.start(zones=zones)
        status, body = self.ready(srv)
        self.assertEqual(status, 503)
        self.assertEqual(body, "zone broken.example never loaded\n")
        doc = self.status_json(srv)
        self.assertFalse(doc["ready"])
        self.assertEqual(doc["not_ready"], ["zone broken.example never loaded"])
        # The good zone serves all the while.
        self.assertEqual(addresses(srv.query("www.example.com")), ["192.0.2.1"])
        fixed = dict(STATIC_ZONE, data={"": {"ns": ["ns1.broken.example."]}})
        srv.write_file("broken.example.json", json.dumps(fixed))
        self.wait_ready(srv, 200, 3.0)

    # The drain file

    def test_drain_file(self):
        drain = self.path("drain")
        srv = self.start("[Fleet]\n\tDrainFile = %s\n" % drain)
        self.assertEqual(self.ready(srv)[0], 200)
        self.assertEqual(self.metric(srv, "waypost_draining"), 0)
        open(drain, "w").close()
        self.assertEqual(self.wait_ready(srv, 503, 2.0)[1], "draining\n")
        # Answers are unchanged: routing withdraws the node.
        self.assertEqual(addresses(srv.query("www.example.com")), ["192.0.2.1"])
        self.assertEqual(self.metric(srv, "waypost_draining"), 1)
        self.assertTrue(self.status_json(srv)["draining"])
        self.assertEqual(self.get(srv, "/live")[0], 200)
        os.unlink(drain)
        self.wait_ready(srv, 200, 2.0)
        self.assertFalse(self.status_json(srv)["draining"])
        self.assertTrue(srv.wait_log("gone: no longer draining"))

    def test_drain_file_present_at_start(self):
        drain = self.path("drain")
        open(drain, "w").close()
        srv = self.start("[Fleet]\n\tDrainFile = %s\n" % drain)
        self.assertEqual(self.ready(srv), (503, "draining\n"))

    # The delayed stop

    def test_shutdown_delay(self):
        srv = self.start("[Fleet]\n\tShutdownDelay = 3s\n")
        self.assertEqual(self.ready(srv)[0], 200)
        sent = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        # Draining at once.
        self.wait_ready(srv, 503, 0.5, "draining")
        # Queries are answered through the delay.
        answered = 0
        while time.monotonic() - sent < 2.5:
            self.assertEqual(addresses(srv.query("www.example.com", timeout=1.0)), ["192.0.2.1"])
            answered += 1
            time.sleep(0.1)
        self.assertGreater(answered, 5)
        self.assertIsNone(srv.proc.poll())
        status = srv.proc.wait(timeout=15)
        elapsed = time.monotonic() - sent
        self.assertEqual(status, 0)
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 3.0 + 5.0)
        log = srv.log()
        self.assertIn("SIGTERM: draining, stopping in 3 s", log)
        self.assertIn("server shutting down", log)

    def test_second_signal_stops_at_once(self):
        srv = self.start("[Fleet]\n\tShutdownDelay = 60s\n")
        srv.proc.send_signal(signal.SIGTERM)
        self.wait_ready(srv, 503, 1.0, "draining")
        sent = time.monotonic()
        srv.proc.send_signal(signal.SIGINT)
        self.assertEqual(srv.proc.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - sent, 6.0)

    def test_without_delay_sigterm_stops_at_once(self):
        srv = self.start()
        sent = time.monotonic()
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - sent, 5.0)
        self.assertNotIn("SIGTERM: draining", log)

    def test_bad_shutdown_delay(self):
        conf = "[Fleet]\n\tShutdownDelay = soon\n"
        srv = waypost_test.Server(config_files={"waypost.conf": conf})
        self.addCleanup(srv.cleanup)
        status, _, err = waypost_test.run_binary(["-config", srv.config_dir, "-checkconfig"])
        self.assertEqual(status, 2)
        self.assertIn("Fleet.ShutdownDelay", err)

    # Readiness that needs health

    def test_ready_needs_health(self):
        health = self.path("health")
        os.makedirs(health)
        srv = self.start("[Health]\n\tDirectory = %s\n\tMaxAge = 60s\n"
                         "[Fleet]\n\tReadyNeedsHealth = true\n" % health)
        self.assertEqual(self.ready(srv), (503, "no health files\n"))
        edge = os.path.join(health, "edge.json")
        with open(edge + ".tmp", "w") as f:
            json.dump({"127.0.0.1": 2}, f)
        subprocess.run(["touch", "-d", "120 seconds ago", edge + ".tmp"], check=True)
        os.replace(edge + ".tmp", edge)
        self.assertEqual(self.wait_ready(srv, 503, 3.0, "health stale")[1], "health stale\n")
        os.utime(edge)  # written again now: fresh
        self.wait_ready(srv, 200, 3.0)

    def test_no_health_directory_is_not_ready_when_health_is_needed(self):
        srv = self.start("[Fleet]\n\tReadyNeedsHealth = true\n")
        self.assertEqual(self.ready(srv), (503, "no health files\n"))

    # GeoIP databases

    def test_geoip_database_put_in_place_after_start(self):
        geoip = self.path("geoip")
        os.makedirs(geoip)
        srv = self.start("[GeoIP]\n\tDirectory = %s\n" % geoip,
                         zones={"geo.example.json": json.dumps(COUNTRY_ZONE)})
        self.assertEqual(self.ready(srv), (503, "geoip database country not loaded\n"))
        shutil.copy(os.path.join(GEOIP_TEST_DATA, "GeoLite2-Country-Test.mmdb"),
                    os.path.join(geoip, ".GeoLite2-Country.mmdb"))
        os.replace(os.path.join(geoip, ".GeoLite2-Country.mmdb"),
                   os.path.join(geoip, "GeoLite2-Country.mmdb"))
        self.wait_ready(srv, 200, 5.0)
        self.assertEqual([d["database"] for d in self.status_json(srv)["geoip"]], ["country"])

    # Overrides

    def override_server(self, rules=None):
        """A server whose edge.json says every edge record is healthy, with an override
        file (written first when `rules` is given)."""
        health = self.path("health")
        os.makedirs(health)
        with open(os.path.join(health, "edge.json"), "w") as f:
            json.dump({"127.0.0.1": 2, "127.0.0.2": 2, "192.0.2.50": 2}, f)
        self.overrides = self.path("overrides.json")
        if rules is not None:
            self.write_overrides(rules)
        return self.start("[Health]\n\tDirectory = %s\n\tOverrideFile = %s\n" % (
            health, self.overrides))

    def write_overrides(self, rules):
        text = rules if isinstance(rules, str) else json.dumps(rules)
        with open(self.overrides + ".tmp", "w") as f:
            f.write(text)
        os.replace(self.overrides + ".tmp", self.overrides)

    def health_report(self, srv):
        r = srv.query("_health.edge.example.com", "TXT")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        return json.loads(b"".join(r.answer[0][0].strings))

    def test_override_that_expires(self):
        srv = self.override_server()
        everyone = ["127.0.0.1", "127.0.0.2", "192.0.2.50"]
        self.assertEqual(addresses(srv.query("edge.example.com")), everyone)
        until = time.time() + 5
        self.write_overrides([{"match": "edge/127.0.0.*", "status": "down",
                               "until": rfc3339(until), "note": "maintenance"}])
        got = waypost_test.wait_for(
            lambda: addresses(srv.query("edge.example.com")) == ["192.0.2.50"], 2.0)
        self.assertTrue(got, addresses(srv.query("edge.example.com")))
        self.assertEqual(self.health_report(srv), {"127.0.0.1": "down-override",
                                                   "127.0.0.2": "down-override",
                                                   "192.0.2.50": "healthy"})
        doc = self.status_json(srv)
        self.assertEqual(doc["overrides"], [{"match": "edge/127.0.0.*", "status": "down",
                                             "until": rfc3339(until), "note": "maintenance",
                                             "state": "active"}])
        self.assertIsNone(doc["override_error"])
        self.assertEqual(self.metric(srv, "waypost_health_overrides", state="active"), 1)
        # Explain names the rule.
        status, body = self.get(srv, "/explain?name=edge.example.com")
        self.assertEqual(status, 200, body)
        records = [r for step in json.loads(body)["chain"] for r in step["records"]]
        dropped = [r for r in records if not r["kept"]]
        self.assertEqual(sorted(r["data"] for r in dropped), ["127.0.0.1", "127.0.0.2"])
        for r in dropped:
            self.assertEqual(r["override"], {"match": "edge/127.0.0.*", "status": "down",
                                             "until": rfc3339(until), "note": "maintenance"})
        self.assertEqual([r["override"] for r in records if r["kept"]], [None])
        # Back at `until`, within about a second.
        waypost_test.wait_for(lambda: time.time() >= until, 10.0)
        got = waypost_test.wait_for(
            lambda: addresses(srv.query("edge.example.com")) == everyone, 1.5, 0.02)
        self.assertTrue(got, "the override still held %.2f s after its end" % (
            time.time() - until))
        self.assertEqual(self.health_report(srv)["127.0.0.1"], "healthy")
        self.assertEqual(self.status_json(srv)["overrides"][0]["state"], "expired")
        self.assertEqual(self.metric(srv, "waypost_health_overrides", state="expired"), 1)
        self.assertEqual(self.metric(srv, "waypost_health_overrides", state="active"), 0)

    def test_override_up_and_later_rules_win(self):
        srv = self.override_server([{"match": "edge/*", "status": "down"},
                                    {"match": "edge/192.0.2.50", "status": "up"}])
        self.assertEqual(addresses(srv.query("edge.example.com")), ["192.0.2.50"])
        self.assertEqual(self.health_report(srv)["192.0.2.50"], "up-override")

    def test_override_file_with_a_json_error(self):
        srv = self.override_server([{"match": "edge/127.0.0.1", "status": "down"}])
        self.assertEqual(addresses(srv.query("edge.example.com")), ["127.0.0.2", "192.0.2.50"])
        self.write_overrides('[{"match": "edge/127.0.0.2", "status": "down"},')
        doc = waypost_test.wait_for(
            lambda: (lambda d: d if d["override_error"] else None)(self.status_json(srv)), 3.0)
        self.assertIsNotNone(doc)
        self.assertIn("syntax error", doc["override_error"])
        self.assertEqual([r["match"] for r in doc["overrides"]], ["edge/127.0.0.1"])
        self.assertEqual(addresses(srv.query("edge.example.com")), ["127.0.0.2", "192.0.2.50"])
        self.assertTrue(srv.wait_log("the rules read before stay in force"))
        # Fixed: the new rules, no error.
        self.write_overrides([{"match": "edge/127.0.0.2", "status": "down"}])
        got = waypost_test.wait_for(
            lambda: addresses(srv.query("edge.example.com")) == ["127.0.0.1", "192.0.2.50"], 3.0)
        self.assertTrue(got)
        self.assertIsNone(self.status_json(srv)["override_error"])
        # Removed: no rules.
        os.unlink(self.overrides)
        got = waypost_test.wait_for(
            lambda: len(addresses(srv.query("edge.example.com"))) == 3, 3.0)
        self.assertTrue(got)
        self.assertEqual(self.status_json(srv)["overrides"], [])


if __name__ == "__main__":
    waypost_test.main()
