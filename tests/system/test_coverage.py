"""`waypost -checkconfig -coverage` with the real binary: the report of a zone whose
variants leave most of the world without an answer, checked against what the running
server answers clients of those places (MaxMind's test databases, asked with EDNS
client-subnet options for addresses they know; tests/data/geoip/README.md lists them)."""

import json
import os
import shutil
import tempfile

import dns.edns
import dns.rcode

import waypost_test

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DATA = os.path.normpath(os.path.join(HERE, "..", "data", "geoip"))
DATABASES = {
    "GeoIP2-City.mmdb": "GeoIP2-City-Test.mmdb",
    "GeoLite2-Country.mmdb": "GeoLite2-Country-Test.mmdb",
}

# Europe and the US have variants, one misspelt; there is no base label "www".
LABELS = {
    "": {"ns": ["ns1.example.net."]},
    "www.europe": {"a": [["192.0.2.1"]]},
    "www.us": {"a": [["192.0.2.2"]]},
    "www.us-wset": {"a": [["192.0.2.3"]]},
}
BASE = {"www": {"a": [["192.0.2.9"]]}}
LABEL_OF = {"192.0.2.1": "www.europe", "192.0.2.2": "www.us", "192.0.2.3": "www.us-wset",
            "192.0.2.9": "www"}

# Client addresses the test databases place, with their country code.
CLIENTS = [
    ("81.2.69.142", "gb"),
    ("89.160.20.112", "se"),
    ("214.78.120.5", "us"),
    ("2001:218::1", "jp"),
]


def zone(labels):
    return json.dumps({"serial": 1, "targeting": "@ continent country regiongroup region",
                       "data": labels})


class CoverageTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-coverage-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        geoip = os.path.join(self.tmp, "geoip")
        os.makedirs(geoip)
        for name, source in DATABASES.items():
            shutil.copy(os.path.join(TEST_DATA, source), os.path.join(geoip, name))
        self.conf = "[GeoIP]\n\tDirectory = %s\n" % geoip

    def server(self, labels):
        """A server with the zone, not started yet (its directory is ready to check)."""
        srv = waypost_test.Server(config_files={"waypost.conf": self.conf},
                                  zones={"example.com.json": zone(labels)})
        self._servers.append(srv)
        return srv

    def check(self, srv, *args):
        return waypost_test.run_binary(["-config", srv.config_dir, "-checkconfig", "-coverage"]
                                       + list(args))

    def report(self, srv):
        status, out, err = self.check(srv, "-format", "json")
        self.assertEqual(status, 0, err)
        doc = json.loads(out)
        objects = {(o["zone"], o["name"], o["type"]): o for o in doc}
        return objects

    def answered(self, srv, address):
        """The label that answers www.example.com A for a client at `address`, or the rcode."""
        srclen = 128 if ":" in address else 32
        r = srv.query("www.example.com", "A", options=[dns.edns.ECSOption(address, srclen)])
        if r.rcode() != dns.rcode.NOERROR:
            return dns.rcode.to_text(r.rcode())
        if not r.answer:
            return "NODATA"
        return LABEL_OF[r.answer[0][0].address]

    @staticmethod
    def expected(www, code):
        if code in www["answers"]:
            return www["answers"][code]
        if code in www["nxdomain"]:
            return "NXDOMAIN"
        if code in www["nodata"]:
            return "NODATA"
        raise AssertionError("no row for %s" % code)

    def test_report_agrees_with_the_server(self):
        srv = self.server(LABELS)
        objects = self.report(srv)
        self.assertEqual(set(objects), {("example.com", "", ""), ("example.com", "www", "A")})
        www = objects[("example.com", "www", "A")]
        self.assertEqual(www["answers"]["gb"], "www.europe")
        self.assertIn("jp", www["nxdomain"])
        codes = [w["code"] for w in www["warnings"]]
        self.assertEqual(codes, ["W1", "W2"])
        w1, w2 = (w["message"] for w in www["warnings"])
        for continent in ("africa", "antarctica", "asia", "oceania", "south-america"):
            self.assertIn(continent + " (all)", w1)
        self.assertIn("north-america: all but us", w1)
        self.assertIn("www.us-wset", w2)
        self.assertIn("did you mean 'us-west'?", w2)

        srv.start()
        for address, code in CLIENTS:
            with self.subTest(address=address):
                self.assertEqual(self.answered(srv, address), self.expected(www, code))
        self.assertEqual(self.answered(srv, "81.2.69.142"), "www.europe")
        self.assertEqual(self.answered(srv, "2001:218::1"), "NXDOMAIN")

    def test_base_label_covers_the_rest(self):
        labels = dict(LABELS)
        labels.update(BASE)
        srv = self.server(labels)
        www = self.report(srv)[("example.com", "www", "A")]
        self.assertEqual(www["nxdomain"], [])
        self.assertEqual(www["nodata"], [])
        self.assertEqual([w["code"] for w in www["warnings"]], ["W2"])
        for code in ("jp", "asia", "ca", "br", "au", "aq", "za"):
            self.assertEqual(www["answers"][code], "www")

        srv.start()
        for address, code in CLIENTS:
            with self.subTest(address=address):
                self.assertEqual(self.answered(srv, address), self.expected(www, code))
        self.assertEqual(self.answered(srv, "2001:218::1"), "www")

    def test_statuses_and_text(self):
        srv = self.server(LABELS)
        status, out, err = self.check(srv)
        self.assertEqual(status, 0, err)
        self.assertIn("  www A\n", out)
        self.assertIn("    www.europe: europe (all)\n", out)
        self.assertIn("    W1 ", out)
        self.assertIn("    W2 label 'www.us-wset'", out)
        # With -strict a warning fails the check.
        status, _, _ = self.check(srv, "-strict")
        self.assertEqual(status, 3)
        # A zone without warnings passes -strict.
        srv.write_file("example.com.json", json.dumps(
            {"targeting": "@ continent", "data": {"": {"ns": ["ns1.example.net."]},
                                                  "www": {"a": [["192.0.2.9"]]},
                                                  "www.europe": {"a": [["192.0.2.1"]]}}}))
        status, out, err = self.check(srv, "-strict")
        self.assertEqual(status, 0, out + err)
        self.assertIn("0 warnings", out)

    def test_zone_selection_and_bad_input(self):
        srv = self.server(LABELS)
        srv.write_file("other.org.json", zone({"": {"ns": ["ns1.example.net."]},
                                               "web.asia": {"a": [["192.0.2.5"]]}}))
        status, out, err = self.check(srv, "-format", "json", "-zone", "Other.ORG.")
        self.assertEqual(status, 0, err)
        self.assertEqual({o["zone"] for o in json.loads(out)}, {"other.org"})
        status, out, err = self.check(srv, "-zone", "nosuch.org")
        self.assertEqual(status, 2)
        self.assertIn("no zone file for 'nosuch.org'", err)
        # A file that does not load keeps its status 2, and no report is written.
        srv.write_file("broken.net.json", "{")
        status, out, err = self.check(srv, "-format", "json")
        self.assertEqual(status, 2)
        self.assertEqual(out, "")
        # The report's options need -checkconfig and each other.
        for args in (["-coverage"], ["-checkconfig", "-strict"],
                     ["-checkconfig", "-coverage", "-format", "yaml"]):
            status, _, err = waypost_test.run_binary(["-config", srv.config_dir] + args)
            self.assertEqual(status, 2, args)
            self.assertIn("Usage of", err)


if __name__ == "__main__":
    waypost_test.main()
