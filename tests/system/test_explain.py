"""Explanations of an answer: the command line (-explain), the status interface's /explain
and the _explain diagnostic, with MaxMind's test databases and a health directory, checked
against each other and against real queries."""

import base64
import http.client
import json
import os
import shutil
import tempfile
import time
import urllib.parse

import dns.rcode
import dns.rdatatype

import waypost_test
from test_geo import addresses, ecs, geoip_dir, subnet_option

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ continent country regiongroup region asn",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.us-west": {"a": [["192.0.2.20"]]},
        # Both records are marked unhealthy in edge.json.
        "www.europe": {"health": {"type": "edge"}, "max_hosts": 2,
                       "a": [["192.0.2.11", 10], ["192.0.2.12", 20]]},
        # A weighted draw: one of three per answer.
        "pool": {"max_hosts": 1,
                 "a": [["192.0.2.31", 10], ["192.0.2.32", 20], ["192.0.2.33", 30]]},
        "to-www": {"alias": "www"},
    },
}

USER, PASSWORD = "ops", "explain pass"
US_CLIENT = "214.78.120.5"   # GeoIP2-City-Test: 214.78.120.0/22, California; as721
GB_CLIENT = "81.2.69.142"    # GeoIP2-City-Test: England
# A status change reaches the server with the next pass of the health reader.
SETTLE = 3.0


def chain(doc):
    return [(step["label"], step["status"]) for step in doc["chain"]]


def step(doc, label):
    found = [s for s in doc["chain"] if s["label"] == label]
    assert len(found) == 1, (label, doc["chain"])
    return found[0]


class ExplainTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-explain-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.health_dir = os.path.join(self.tmp, "health")
        os.makedirs(self.health_dir)
        with open(os.path.join(self.health_dir, "edge.json"), "w") as f:
            json.dump({"192.0.2.11": 1, "192.0.2.12": 1}, f)
        self.geoip = geoip_dir(self)
        conf = ("[GeoIP]\n\tDirectory = %s\n[Health]\n\tDirectory = %s\n"
                "[HTTP]\n\tUser = %s\n\tPassword = \"%s\"\n"
                % (self.geoip, self.health_dir, USER, PASSWORD))
        self.srv = self.start_server(config_files={"waypost.conf": conf},
                                     zones={"example.com.json": json.dumps(ZONE)}, http=True)

    def cli(self, *args):
        status, out, err = waypost_test.run_binary(
            ["-explain", "-config", self.srv.config_dir] + list(args))
        self.assertEqual(status, 0, err)
        return out

    def http(self, params, auth=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.http_port, timeout=10)
        headers = {}
        if auth:
            token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            headers["Authorization"] = "Basic " + token
        target = "/explain?" + (params if isinstance(params, str)
                                else urllib.parse.urlencode(params))
        conn.request("GET", target, headers=headers)
        resp = conn.getresponse()
        body = resp.read().decode()
        conn.close()
        return resp.status, body

    def explain_txt(self, name, client):
        """The strings of the _explain answer for `name` asked with `client`/32."""
        r = self.srv.query("_explain." + name, "TXT", options=ecs(client, 32))
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(len(r.answer), 1)
        self.assertEqual(r.answer[0].ttl, 0)
        strings = [s.decode() for s in r.answer[0][0].strings]
        return dict(s.split("=", 1) for s in strings)

    def wait_unhealthy(self):
        """Waits until the server's health reader has read edge.json."""
        if not waypost_test.wait_for(
                lambda: "unhealthy" in self.explain_txt("www.example.com", GB_CLIENT)["drop"],
                SETTLE):
            self.fail("edge.json not read within %.1fs" % SETTLE)

    def test_variant_chain_agrees_with_http_and_queries(self):
        out = self.cli("-name", "www.example.com", "-client", US_CLIENT)
        doc = json.loads(out)
        self.assertEqual(doc["client"], {"address": US_CLIENT, "source": "subnet",
                                         "subnet": US_CLIENT + "/32"})
        self.assertEqual(doc["targets"], ["as721", "us-ca", "us-west", "us", "north-america", "@"])
        self.assertEqual(chain(doc), [("www.as721", "absent"), ("www.us-ca", "absent"),
                                      ("www.us-west", "answered")])
        self.assertEqual(step(doc, "www.us-west")["records"],
                         [{"data": "192.0.2.20", "weight": 1, "health_key": None,
                           "health": None, "kept": True, "distance_km": None}])
        lookups = {l["database"]: l for l in doc["lookups"]}
        self.assertEqual(sorted(lookups), ["asn", "city"])
        self.assertEqual(lookups["asn"]["result"], "as721")
        self.assertEqual(lookups["city"]["network"], "214.78.120.0/22")
        self.assertTrue(lookups["city"]["result"].startswith("us-ca us-west us north-america"))
        self.assertEqual(doc["answer"], ["www.example.com.\t60\tIN\tA\t192.0.2.20"])
        self.assertEqual((doc["rcode"], doc["ttl"]), ("NOERROR", 60))

        # The status interface answers the same question alike, byte for byte.
        status, body = self.http({"name": "www.example.com", "client": US_CLIENT})
        self.assertEqual(status, 200, body)
        self.assertEqual(body, out)

        # And a real query gets that answer with that scope.
        r = self.srv.query("www.example.com", "A", options=ecs(US_CLIENT, 32))
        self.assertEqual(addresses(r), ["192.0.2.20"])
        self.assertEqual(subnet_option(r).scopelen, doc["scope"])

        # So does the asking client itself over DNS.
        txt = self.explain_txt("www.example.com", US_CLIENT)
        self.assertEqual(txt["targets"], "as721 us-ca us-west us north-america @")
        self.assertEqual(txt["chain"], "www.as721:absent www.us-ca:absent www.us-west:answered")
        self.assertEqual(txt["pick"], "192.0.2.20")
        self.assertEqual(txt["scope"], str(doc["scope"]))

    def test_unhealthy_variant_falls_back(self):
        self.wait_unhealthy()
        out = self.cli("-name", "www.example.com", "-client", GB_CLIENT)
        doc = json.loads(out)
        europe = step(doc, "www.europe")
        self.assertEqual(europe["status"], "all-dropped")
        self.assertEqual([(r["data"], r["weight"], r["health_key"], r["health"], r["kept"])
                          for r in europe["records"]],
                         [("192.0.2.12", 20, "edge/192.0.2.12", "unhealthy", False),
                          ("192.0.2.11", 10, "edge/192.0.2.11", "unhealthy", False)])
        self.assertEqual((europe["weight_sum"], europe["max_hosts"]), (0, 2))
        self.assertEqual(chain(doc)[-1], ("www", "answered"))
        self.assertEqual(doc["answer"], ["www.example.com.\t60\tIN\tA\t192.0.2.1"])

        status, body = self.http({"name": "www.example.com", "client": GB_CLIENT})
        self.assertEqual((status, body), (200, out))
        r = self.srv.query("www.example.com", "A", options=ecs(GB_CLIENT, 32))
        self.assertEqual(addresses(r), ["192.0.2.1"])
        txt = self.explain_txt("www.example.com", GB_CLIENT)
        self.assertIn("www.europe:all-dropped", txt["chain"])
        self.assertEqual(txt["drop"], "192.0.2.12:unhealthy 192.0.2.11:unhealthy")
        self.assertEqual(txt["pick"], "192.0.2.1")

        # An alias shows its own step, then its target's.
        doc = json.loads(self.cli("-name", "to-www.example.com", "-client", US_CLIENT))
        self.assertEqual(chain(doc)[:2], [("to-www.as721", "absent"), ("to-www.us-ca", "absent")])
        self.assertIn(("to-www", "alias"), chain(doc))
        self.assertEqual(chain(doc)[-1], ("www.us-west", "answered"))
        self.assertEqual(doc["answer"], ["to-www.example.com.\t60\tIN\tA\t192.0.2.20"])

    def test_health_settings_judge_the_statuses(self):
        # edge.json two minutes old: with MaxAge = 60s its statuses are stale, and with
        # Unknown = up stale services are kept, so www.europe answers again.
        self.wait_unhealthy()
        old = time.time() - 120
        os.utime(os.path.join(self.health_dir, "edge.json"), (old, old))
        conf_dir = os.path.join(self.tmp, "stale-conf")
        shutil.copytree(self.srv.config_dir, conf_dir)
        with open(os.path.join(conf_dir, "waypost.conf"), "w") as f:
            f.write("[GeoIP]\n\tDirectory = %s\n[Health]\n\tDirectory = %s\n"
                    "\tMaxAge = 60s\n\tUnknown = up\n" % (self.geoip, self.health_dir))
        status, out, err = waypost_test.run_binary(
            ["-explain", "-config", conf_dir, "-name", "www.example.com", "-client", GB_CLIENT])
        self.assertEqual(status, 0, err)
        doc = json.loads(out)
        europe = step(doc, "www.europe")
        self.assertEqual(europe["status"], "answered")
        self.assertTrue(all(r["kept"] for r in europe["records"]), europe["records"])
        self.assertEqual(sorted(doc["answer"]), ["www.example.com.\t60\tIN\tA\t192.0.2.11",
                                                 "www.example.com.\t60\tIN\tA\t192.0.2.12"])

    def test_seed_repeats_the_weighted_draw(self):
        first = self.cli("-name", "pool.example.com", "-seed", "7")
        self.assertEqual(self.cli("-name", "pool.example.com", "-seed", "7"), first)
        status, body = self.http({"name": "pool.example.com", "seed": "7"})
        self.assertEqual((status, body), (200, first))
        doc = json.loads(first)
        pool = step(doc, "pool")
        self.assertEqual((pool["weight_sum"], pool["max_hosts"]), (60, 1))
        self.assertEqual(len(doc["answer"]), 1)
        # Without a subnet the peer is the client and no scope is echoed.
        self.assertEqual(doc["client"], {"address": "127.0.0.1", "source": "peer",
                                         "subnet": None})
        self.assertIsNone(doc["scope"])
        # Different seeds reach every record sooner or later: the draw is not fixed.
        picks = {json.loads(self.cli("-name", "pool.example.com", "-seed", str(s)))["answer"][0]
                 for s in range(12)}
        self.assertEqual(len(picks), 3, picks)

    def test_other_outcomes(self):
        # (params, rcode, the last step of the chain); the peer 127.0.0.1 is in no
        # database, so "@" is the last target.
        cases = [
            ({"name": "nowhere.example.com"}, "NXDOMAIN", ("nowhere", "absent")),
            ({"name": "www.example.com", "type": "aaaa"}, "NOERROR", ("www", "no-type")),
            ({"name": "www.example.org"}, "REFUSED", None),
        ]
        for params, rcode, last in cases:
            with self.subTest(params=params):
                status, body = self.http(params)
                self.assertEqual(status, 200, body)
                doc = json.loads(body)
                self.assertEqual(doc["rcode"], rcode)
                self.assertEqual(doc["answer"], [])
                self.assertEqual(chain(doc)[-1] if doc["chain"] else None, last)

    def test_bad_requests(self):
        self.assertEqual(self.http({"name": "www.example.com"}, auth=False)[0], 401)
        cases = [
            {},
            {"name": ""},
            {"name": "a" * 2000},
            {"name": "a..b.example.com"},
            {"name": "www.example.com", "type": "BOGUS"},
            {"name": "www.example.com", "type": "TYPE70000"},
            {"name": "www.example.com", "client": "1.2.3"},
            {"name": "www.example.com", "client": "1.2.3.4/33"},
            {"name": "www.example.com", "client": "1.2.3.4/"},
            {"name": "www.example.com", "client": "\n<b>"},
            {"name": "www.example.com", "resolver": "localhost"},
            {"name": "www.example.com", "seed": "-1"},
            {"name": "www.example.com", "seed": "99999999999999999999"},
            {"name": "www.example.com", "other": "1"},
            "name=www.example.com&name=www.example.com",
        ]
        for params in cases:
            with self.subTest(params=params):
                status, body = self.http(params)
                self.assertEqual(status, 400, body)
                self.assertTrue(body.endswith("\n") and body.count("\n") == 1, repr(body))

        # The command line refuses the same with status 2 and the reason.
        for args in (["-explain", "-config", self.srv.config_dir],
                     ["-explain", "-config", self.srv.config_dir, "-name", "www.example.com",
                      "-client", "1.2.3"],
                     ["-explain", "-config", os.path.join(self.tmp, "missing"), "-name",
                      "www.example.com"],
                     ["-name", "www.example.com"]):
            with self.subTest(args=args):
                status, out, err = waypost_test.run_binary(args)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertTrue(err.strip(), args)


if __name__ == "__main__":
    waypost_test.main()
