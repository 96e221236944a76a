"""Network maps with the real binary: the targeting word "net" and [Targeting] NetsFile,
asked with dnspython's client-subnet option in network scope (MaxMind's test databases
under their production names, tests/data/geoip, for the geography chain): the answers
and scopes of the map's entries, a map replaced by rename and a broken one kept out, the
query log's Net field, the explanation's lookup, /status.json, the metrics and
-checkconfig."""

import http.client
import json
import os
import re
import shutil
import tempfile
import time

import dns.rcode

import waypost_test
from test_geo import addresses, ecs, geoip_dir, subnet_option

NETS = "203.0.113.0/24 fra\n203.0.0.0/16 ams   # the rest of the /16\n2001:db8:1::/48 fra\n"

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "net country continent @",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]], "aaaa": [["2001:db8::1"]]},
        "www.fra": {"a": [["192.0.2.10"]], "aaaa": [["2001:db8::10"]]},
        "www.ams": {"a": [["192.0.2.20"]]},
        "www.europe": {"a": [["192.0.2.50"]]},
    },
}

def http_get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", target)
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, body


def metric(port, name):
    _, text = http_get(port, "/metrics")
    found = re.findall(r"^%s(?:\{\})? (\S+)$" % re.escape(name), text, re.M)
    return float(found[0]) if found else None


class NetsTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-nets-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.geoip = geoip_dir(self)
        self.nets = os.path.join(self.tmp, "nets.txt")
        self.write_nets(NETS)
        self.log = os.path.join(self.tmp, "query.log")

    def write_nets(self, text):
        """Puts a new nets file in place by rename, as the README says to."""
        with open(self.nets + ".new", "w") as f:
            f.write(text)
        os.replace(self.nets + ".new", self.nets)

    def config(self):
        return ("[GeoIP]\n\tDirectory = %s\n[DNS]\n\tECSScope = network\n"
                "[Targeting]\n\tNetsFile = %s\n[QueryLog]\n\tPath = %s\n"
                % (self.geoip, self.nets, self.log))

    def start(self):
        zone = json.loads(json.dumps(ZONE))
        geo_zone = json.loads(json.dumps(ZONE))
        geo_zone["targeting"] = "country continent @"
        for k in ("www.fra", "www.ams"):
            del geo_zone["data"][k]
        geo_zone["data"][""] = {"ns": ["ns1.example.net."]}
        return self.start_server(config_files={"waypost.conf": self.config()},
                                 zones={"example.com.json": json.dumps(zone),
                                        "example.net.json": json.dumps(geo_zone)},
                                 http=True)

    def ask(self, srv, name, subnet, rdtype="A"):
        """The answer's addresses and the echoed scope."""
        r = srv.query(name, rdtype, options=ecs(*subnet))
        self.assertEqual(r.rcode(), dns.rcode.NOERROR, name)
        opt = subnet_option(r)
        self.assertIsNotNone(opt, name)
        return addresses(r), opt.scopelen

    def test_answers_and_scopes(self):
        srv = self.start()
        # (subnet, rdtype, answer, the map's scope for the client)
        cases = [
            (("203.0.113.5", 32), "A", ["192.0.2.10"], 24),
            # 203.0.113.0/24 inside the /16 belongs to fra: the /16's answer holds for /18.
            (("203.0.7.1", 32), "A", ["192.0.2.20"], 18),
            # No entry: the geography chain; 0.0.0.0/1 holds no entry.
            (("81.2.69.142", 32), "A", ["192.0.2.50"], 1),
            (("2001:db8:1::1", 128), "AAAA", ["2001:db8::10"], 48),
        ]
        for subnet, rdtype, want, net_scope in cases:
            with self.subTest(subnet=subnet):
                got, scope = self.ask(srv, "www.example.com", subnet, rdtype)
                self.assertEqual(got, want)
                # The longer of the database networks (the same name without "net") and
                # the map's.
                _, db_scope = self.ask(srv, "www.example.net", subnet, rdtype)
                self.assertEqual(scope, max(db_scope, net_scope))
                if subnet[0] != "81.2.69.142":
                    self.assertEqual(scope, net_scope)  # the rows as they stand
        # The query log names the map's name for each client.
        lines = [json.loads(l) for l in waypost_test.read_log_lines(self.log, 8)]
        nets = [(e["ClientAddr"], e["Net"]) for e in lines if e["Origin"] == "example.com"]
        self.assertEqual(nets, [("203.0.113.5/32", "fra"), ("203.0.7.1/32", "ams"),
                                ("81.2.69.142/32", ""), ("2001:db8:1::1/128", "fra")])
        self.assertTrue(all(e["Net"] == "" for e in lines if e["Origin"] == "example.net"))

        # /status.json and the metrics show the map in force.
        status, body = http_get(srv.http_port, "/status.json")
        self.assertEqual(status, 200)
        nets = json.loads(body)["nets"]
        self.assertEqual((nets["file"], nets["entries"], nets["errors"], nets["error"]),
                         (self.nets, 3, 0, None))
        self.assertGreaterEqual(nets["age_seconds"], 0)
        self.assertEqual(metric(srv.http_port, "waypost_nets_entries"), 3)
        self.assertEqual(metric(srv.http_port, "waypost_nets_load_errors_total"), 0)
        self.assertGreater(metric(srv.http_port, "waypost_nets_loaded_timestamp_seconds"),
                           time.time() - 600)

    def test_reload_and_broken_file(self):
        srv = self.start()
        self.assertEqual(self.ask(srv, "www.example.com", ("203.0.7.1", 32))[0], ["192.0.2.20"])

        # A new map by rename answers within two seconds (the file is looked at every
        # second); a loaded machine gets some slack.
        self.write_nets("203.0.0.0/16 fra\n")
        renamed = time.monotonic()
        self.assertTrue(waypost_test.wait_for(
            lambda: self.ask(srv, "www.example.com", ("203.0.7.1", 32))[0] == ["192.0.2.10"],
            4.0), "the new map never answered")
        self.assertLess(time.monotonic() - renamed, 4.0)
        _, db_scope = self.ask(srv, "www.example.net", ("203.0.7.1", 32))
        self.assertEqual(self.ask(srv, "www.example.com", ("203.0.7.1", 32))[1],
                         max(db_scope, 16))

        # A broken line keeps the map in force: logged with its line, counted once.
        self.write_nets("203.0.0.0/16 ams\n203.0.113.9/24 fra\n")
        self.assertTrue(waypost_test.wait_for(
            lambda: metric(srv.http_port, "waypost_nets_load_errors_total") == 1, 5.0))
        self.assertIn("nets.txt:2: '203.0.113.9/24' has host bits set", srv.log())
        self.assertEqual(self.ask(srv, "www.example.com", ("203.0.7.1", 32))[0], ["192.0.2.10"])
        time.sleep(1.5)  # another pass or two of the watcher: the same version is not re-read
        self.assertEqual(metric(srv.http_port, "waypost_nets_load_errors_total"), 1)
        self.assertEqual(metric(srv.http_port, "waypost_nets_entries"), 1)
        status, body = http_get(srv.http_port, "/status.json")
        self.assertIn("host bits set", json.loads(body)["nets"]["error"])

    def test_explain_lists_the_lookup(self):
        srv = self.start()
        srv.stop()
        status, out, err = waypost_test.run_binary(
            ["-explain", "-config", srv.config_dir, "-name", "www.example.com",
             "-client", "203.0.7.1"])
        self.assertEqual(status, 0, err)
        doc = json.loads(out)
        nets = [l for l in doc["lookups"] if l["database"] == "nets"]
        self.assertEqual(nets, [{"database": "nets", "network": "203.0.0.0/16",
                                 "result": "ams"}])
        self.assertEqual(doc["targets"][0], "ams")

    def test_checkconfig(self):
        config_dir = os.path.join(self.tmp, "dns")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "waypost.conf"), "w") as f:
            f.write(self.config())
        with open(os.path.join(config_dir, "example.com.json"), "w") as f:
            json.dump(ZONE, f)
        status, _, err = waypost_test.run_binary(["-checkconfig", "-config", config_dir])
        self.assertEqual(status, 0, err)
        self.write_nets("192.0.2.0/24 de\n")
        status, _, err = waypost_test.run_binary(["-checkconfig", "-config", config_dir])
        self.assertEqual(status, 2)
        self.assertIn("nets.txt:1: name 'de' is a country code", err)
        # -coverage: a name with variants by map name misses "lhr".
        self.write_nets(NETS + "198.51.100.0/24 lhr\n")
        status, out, err = waypost_test.run_binary(
            ["-checkconfig", "-coverage", "-config", config_dir])
        self.assertEqual(status, 0, err)
        self.assertIn("W5 'www' has no variant for 1 of the nets map's 3 names: 'lhr'", out)


if __name__ == "__main__":
    waypost_test.main()
