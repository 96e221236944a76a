"""The scope prefix of client-subnet answers in both [DNS] ECSScope modes: the real binary
with MaxMind's test databases under their production names (tests/data/geoip), asked over
UDP and TCP with dnspython's client-subnet option."""

import json
import os
import shutil
import tempfile

import dns.edns
import dns.rcode

import waypost_test
from test_geo import addresses, ecs, geoip_dir, subnet_option

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ continent country regiongroup region asn",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.europe": {"a": [["192.0.2.10"]]},
        "www.us-west": {"a": [["192.0.2.20"]]},
        "static": {"a": [["192.0.2.9"]]},
        # A name that exists only for European clients.
        "only.europe": {"a": [["192.0.2.30"]]},
        # Aliases: to a label with variants, and to one without.
        "to-www": {"alias": "www"},
        "to-static": {"alias": "static"},
    },
}

# A zone that targets addresses: an address variant makes the answer the client's alone.
IP_ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ country ip",
    "data": {
        "": {"ns": ["ns1.example.net."]},
        "net": {"a": [["192.0.2.50"]]},
        "net.[214.78.120.0]": {"a": [["192.0.2.51"]]},
        "plain": {"a": [["192.0.2.52"]]},
        "plain.us": {"a": [["192.0.2.53"]]},
    },
}

US = ("214.78.120.0", 24)     # GeoIP2-City-Test: 214.78.120.0/22, California
DE = ("2a02:d180::", 48)      # GeoLite2-Country-Test: 2a02:d180::/29, Germany
NOWHERE = ("8.8.8.0", 24)     # in no test database: the lookups end at /7


class SubnetScopeTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-scope-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.geoip = geoip_dir(self)

    def start(self, mode):
        conf = "[GeoIP]\n\tDirectory = %s\n" % self.geoip
        if mode is not None:
            conf += "[DNS]\n\tECSScope = %s\n" % mode
        return self.start_server(config_files={"waypost.conf": conf},
                                 zones={"example.com.json": json.dumps(ZONE),
                                        "example.net.json": json.dumps(IP_ZONE)})

    def ask(self, srv, name, subnet, tcp, rdtype="A"):
        """The reply and its echoed (address, source, scope)."""
        r = srv.query(name, rdtype, tcp=tcp, options=ecs(*subnet))
        opt = subnet_option(r)
        self.assertIsNotNone(opt, name)
        return r, opt.scopelen

    def test_scope_by_mode(self):
        # (name, subnet, rcode, answer, scope legacy, scope network)
        cases = [
            # The city's /22 beats the ASN database's /8 for the same address.
            ("www", US, dns.rcode.NOERROR, ["192.0.2.20"], 16, 22),
            ("www", DE, dns.rcode.NOERROR, ["192.0.2.10"], 16, 29),
            ("www", NOWHERE, dns.rcode.NOERROR, ["192.0.2.1"], 16, 7),
            # No variants: every client gets this answer.
            ("static", US, dns.rcode.NOERROR, ["192.0.2.9"], 16, 0),
            # An alias to a name with variants depends on the client; to one without, not.
            ("to-www", US, dns.rcode.NOERROR, ["192.0.2.20"], 16, 22),
            ("to-static", US, dns.rcode.NOERROR, ["192.0.2.9"], 16, 0),
            # A name that exists only as a variant: NXDOMAIN here, an answer in Europe.
            ("only", US, dns.rcode.NXDOMAIN, [], 16, 22),
            ("only", DE, dns.rcode.NOERROR, ["192.0.2.30"], 16, 29),
            # No such name, with no variants either: the same NXDOMAIN for everyone.
            ("nosuch", US, dns.rcode.NXDOMAIN, [], 16, 0),
            # An address variant: the answer holds for the client's address alone.
            ("net.example.net", US, dns.rcode.NOERROR, ["192.0.2.51"], 16, 32),
            # Variants, but no address variant: the country network (214.78.0.0/19).
            ("plain.example.net", ("214.78.0.0", 24), dns.rcode.NOERROR, ["192.0.2.53"], 16, 19),
        ]
        for mode in ("legacy", "network", None):
            srv = self.start(mode)
            for tcp in (False, True):
                for name, subnet, rcode, want, legacy, network in cases:
                    qname = name if "." in name else name + ".example.com"
                    with self.subTest(mode=mode, name=name, subnet=subnet, tcp=tcp):
                        r, scope = self.ask(srv, qname, subnet, tcp)
                        self.assertEqual(r.rcode(), rcode)
                        self.assertEqual(addresses(r), want)
                        self.assertEqual(scope, network if mode == "network" else legacy)
            self.stop_server(srv)

    def test_subnet_not_used_for_targeting(self):
        # A private subnet leaves targeting to the peer: the answer is the resolver's own.
        for mode, want in (("legacy", 16), ("network", 0)):
            srv = self.start(mode)
            for tcp in (False, True):
                with self.subTest(mode=mode, tcp=tcp):
                    r, scope = self.ask(srv, "www.example.com", ("10.1.0.0", 16), tcp)
                    self.assertEqual(addresses(r), ["192.0.2.1"])
                    self.assertEqual(scope, want)
            self.stop_server(srv)

    def test_country_diagnostic(self):
        # The diagnostic is about this very query (scope: the source prefix) and shows the
        # scope an answer for this client carries.
        for mode, scope_want, shown in (("legacy", 16, "/0"), ("network", 24, "/22")):
            srv = self.start(mode)
            with self.subTest(mode=mode):
                r, scope = self.ask(srv, "_country.example.com", US, False, rdtype="TXT")
                self.assertEqual(scope, scope_want)
                strings = [s.decode() for s in r.answer[0][0].strings]
                self.assertEqual(strings[1], "214.78.120.0")
                self.assertEqual(strings[3], shown)
            self.stop_server(srv)


if __name__ == "__main__":
    waypost_test.main()
