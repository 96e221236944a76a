"""Explanations of an answer: the command line (-explain), the status interface's /explain
and the _explain diagnostic, with MaxMind's test databases and a health directory, checked
against each other and against real queries, for ordinary and diagnostic names.

Every 127/8 source is a loopback peer on Linux: diagnostic names asked from a peer
outside it are checked in a network namespace of the test's own (unshare -rn), whose
loopback device also holds PEER; the test is skipped where no namespace can be made."""

import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

import dns.message
import dns.query
import dns.rcode
import dns.rdata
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


# Diagnostic names and the diagnostic that answers each when permitted.
DIAGNOSTICS = [
    ("_status.example.com", "status"),
    ("_health.www.example.com", "health"),
    ("_health.www.europe.example.com", "health"),
    ("_country.example.com", "country"),
    ("_explain.www.example.com", "explain"),
]
# A peer address outside 127/8 (in the test's own network namespace only).
PEER = "192.0.2.53"
NETNS_ENV = "WAYPOST_TEST_IN_NETNS"


def rr_tuple(name, ttl, rdtype, rdata):
    value = ([s.decode() for s in rdata.strings] if rdtype == "TXT" else rdata.to_text())
    return (name.lower(), ttl, rdtype, value)


def reply_answer(r):
    """The answer section of a dnspython reply as (owner, TTL, type, value) tuples."""
    return [rr_tuple(rrset.name.to_text(), rrset.ttl, dns.rdatatype.to_text(rrset.rdtype), rd)
            for rrset in r.answer for rd in rrset]


def doc_answer(doc):
    """The "answer" lines of an explanation (presentation text) as the same tuples."""
    out = []
    for line in doc["answer"]:
        name, ttl, rdclass, rdtype, text = line.split("\t", 4)
        out.append(rr_tuple(name, int(ttl), rdtype, dns.rdata.from_text(rdclass, rdtype, text)))
    return out


def comparable(diagnostic, answer):
    """`answer` without what differs between two askings of one name: the _status
    uptime (the -explain command's process has just started) and the port of the
    _country peer (a query's source port; an explanation's peer asks from port 53)."""
    out = []
    for name, ttl, rdtype, value in answer:
        if diagnostic == "status":
            status = json.loads("".join(value))
            status.pop("up")
            value = status
        elif diagnostic == "country":
            value = [value[0].rsplit(":", 1)[0]] + value[1:]
        out.append((name, ttl, rdtype, value))
    return out


class InterfaceServer(waypost_test.Server):
    """A server listening on the addresses `interface` lists (127.0.0.1 first)."""

    def __init__(self, interface, **kwargs):
        super().__init__(**kwargs)
        self.interface = interface

    def command(self):
        cmd = super().command()
        cmd[cmd.index("-interface") + 1] = self.interface
        return cmd


class ExplainFixture:
    """The zone, the health directory (both of www.europe's records unhealthy) and the
    GeoIP test databases, and the three ways to ask a server `self.srv`."""

    interface = "127.0.0.1"

    def make_dirs(self):
        self.tmp = tempfile.mkdtemp(prefix="waypost-explain-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.health_dir = os.path.join(self.tmp, "health")
        os.makedirs(self.health_dir)
        with open(os.path.join(self.health_dir, "edge.json"), "w") as f:
            json.dump({"192.0.2.11": 1, "192.0.2.12": 1}, f)
        self.geoip = geoip_dir(self)

    def start(self, extra_conf=""):
        conf = ("[GeoIP]\n\tDirectory = %s\n[Health]\n\tDirectory = %s\n"
                "[HTTP]\n\tUser = %s\n\tPassword = \"%s\"\n%s"
                % (self.geoip, self.health_dir, USER, PASSWORD, extra_conf))
        srv = InterfaceServer(self.interface, config_files={"waypost.conf": conf},
                              zones={"example.com.json": json.dumps(ZONE)}, http=True)
        self._servers.append(srv)
        self.srv = srv.start()
        return self.srv


    def cli(self, *args):
        """-explain against the server's configuration, with its listen addresses (which
        give the instance address and identifier _status and _country show)."""
        status, out, err = waypost_test.run_binary(
            ["-explain", "-config", self.srv.config_dir, "-interface", self.interface]
            + list(args))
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

    def check_diagnostics(self, peer, permitted, ask):
        """For each diagnostic name asked as TXT from `peer`: -explain, /explain and a
        real query (`ask(name)`, the reply) agree on the rcode and the answer, which is
        the diagnostic's record when it is `permitted` for that peer (_country always),
        else NXDOMAIN with the SOA."""
        for name, diagnostic in DIAGNOSTICS:
            with self.subTest(name=name, peer=peer, permitted=permitted):
                answered = permitted or diagnostic == "country"
                rcode = "NOERROR" if answered else "NXDOMAIN"
                r = ask(name)
                self.assertEqual(dns.rcode.to_text(r.rcode()), rcode)
                want = comparable(diagnostic, reply_answer(r))
                self.assertEqual(len(want), 1 if answered else 0, r)
                first = (r.answer or r.authority)[0]
                status, body = self.http({"name": name, "type": "TXT", "resolver": peer})
                self.assertEqual(status, 200, body)
                for doc in (json.loads(self.cli("-name", name, "-type", "TXT",
                                                "-resolver", peer)),
                            json.loads(body)):
                    self.assertEqual(doc["rcode"], rcode)
                    self.assertEqual(doc["diagnostic"], diagnostic if answered else None)
                    self.assertEqual(comparable(diagnostic, doc_answer(doc)), want)
                    self.assertEqual(doc["ttl"], first.ttl)


class ExplainTest(ExplainFixture, waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.make_dirs()
        self.start()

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
                           "health": None, "override": None, "kept": True,
                           "distance_km": None}])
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

    def test_diagnostic_names_agree_with_queries(self):
        # From 127.0.0.1 every diagnostic is permitted.
        self.wait_unhealthy()
        self.check_diagnostics("127.0.0.1", True, lambda name: self.srv.query(name, "TXT"))
        # The _explain of a diagnostic name explains its A answer (the SOA) and names it.
        r = self.srv.query("_explain._status.example.com", "TXT")
        self.assertEqual([s.decode() for s in r.answer[0][0].strings],
                         ["client=127.0.0.1 peer", "targets=as0 @",
                          "chain=_status.as0:absent _status:absent", "drop=", "pick=",
                          "scope=none", "diagnostic=status"])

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


class NonLoopbackPeerTest(ExplainFixture, waypost_test.TestCase):
    """Diagnostic names from PEER, outside 127/8, with and without PublicDebugQueries. The
    test runs again in a network namespace of its own (a new user and network namespace),
    where the loopback device also holds PEER and the server listens on it too."""

    interface = "127.0.0.1," + PEER

    def test_diagnostic_names_from_a_non_loopback_peer(self):
        if os.environ.get(NETNS_ENV) != "1":
            self.run_in_namespace()
            return
        for args in (["link", "set", "lo", "up"], ["addr", "add", PEER + "/32", "dev", "lo"]):
            subprocess.run(["ip"] + args, check=True)
        self.make_dirs()
        for extra, permitted in (("", False), ("[DNS]\n\tPublicDebugQueries = true\n", True)):
            srv = self.start(extra)
            self.wait_unhealthy()

            def ask(name):
                return dns.query.udp(dns.message.make_query(name, "TXT"), PEER, port=srv.port,
                                     source=PEER, timeout=3)
            self.check_diagnostics(PEER, permitted, ask)
            self.stop_server(srv)

    def run_in_namespace(self):
        for tool in ("unshare", "ip"):
            if not shutil.which(tool):
                self.skipTest("no %s command" % tool)
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no network namespace for this user: " + probe.stderr.strip())
        p = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__),
                            type(self).__name__], env=dict(os.environ, **{NETNS_ENV: "1"}),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("skipped", p.stderr.strip().splitlines()[-1], p.stderr)


if __name__ == "__main__":
    waypost_test.main()
