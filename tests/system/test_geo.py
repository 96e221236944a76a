"""Answers by geography: the real binary with MaxMind's test databases under their
production names, asked with EDNS client-subnet options for addresses those databases
know (tests/data/geoip/README.md lists them)."""

import ipaddress
import json
import os
import shutil

import dns.edns
import dns.rcode
import dns.rdatatype

import waypost_test

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
TEST_DATA = os.path.join(REPO, "tests", "data", "geoip")
# The GeoIP2 city test database holds the Californian networks; the GeoLite2 one does not.
DATABASES = {
    "GeoIP2-City.mmdb": "GeoIP2-City-Test.mmdb",
    "GeoLite2-Country.mmdb": "GeoLite2-Country-Test.mmdb",
    "GeoLite2-ASN.mmdb": "GeoLite2-ASN-Test.mmdb",
}

# One label per kind of variant, so that each address reaches exactly the variant the
# case is about; "@" holds the fall-back address of every label.
ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ continent country regiongroup region asn ip",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "cont": {"a": [["192.0.2.1"]]},
        "cont.europe": {"a": [["192.0.2.2"]]},
        "cont.north-america": {"a": [["192.0.2.3"]]},
        "cont.asia": {"a": [["192.0.2.4"]]},
        "ctry": {"a": [["192.0.2.10"]]},
        "ctry.europe": {"a": [["192.0.2.11"]]},
        "ctry.se": {"a": [["192.0.2.12"]]},
        "ctry.jp": {"a": [["192.0.2.13"]], "aaaa": [["2001:db8::13"]]},
        "reg": {"a": [["192.0.2.20"]]},
        "reg.us": {"a": [["192.0.2.21"]]},
        "reg.us-west": {"a": [["192.0.2.22"]]},
        "reg.us-ca": {"a": [["192.0.2.23"]]},
        "reg.gb-eng": {"a": [["192.0.2.24"]]},
        "rg": {"a": [["192.0.2.30"]]},
        "rg.us": {"a": [["192.0.2.31"]]},
        "rg.us-west": {"a": [["192.0.2.32"]]},
        "as": {"a": [["192.0.2.40"]]},
        "as.as1221": {"a": [["192.0.2.41"]]},
        "as.oceania": {"a": [["192.0.2.42"]]},
        "net": {"a": [["192.0.2.50"]]},
        "net.us-ca": {"a": [["192.0.2.51"]]},
        "net.[214.78.120.0]": {"a": [["192.0.2.52"]]},
        "net.[214.78.120.9]": {"a": [["192.0.2.53"]]},
        "net.[2001:218::]": {"a": [["192.0.2.54"]]},
    },
}


def geoip_dir(test):
    """A temporary directory with the test databases under their production names."""
    d = os.path.join(test.tmp, "geoip")
    os.makedirs(d)
    for name, source in DATABASES.items():
        shutil.copy(os.path.join(TEST_DATA, source), os.path.join(d, name))
    return d


def ecs(address, srclen):
    return [dns.edns.ECSOption(address, srclen)]


def network(address, srclen):
    """The address as the option carries it on the wire: cut to its source prefix."""
    return str(ipaddress.ip_network("%s/%d" % (address, srclen), strict=False).network_address)


def addresses(reply):
    return sorted(rd.address for rrset in reply.answer for rd in rrset)


def subnet_option(reply):
    found = [o for o in reply.options if o.otype == dns.edns.ECS]
    return found[0] if found else None


class GeoTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        import tempfile
        self.tmp = tempfile.mkdtemp(prefix="waypost-geo-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, zone=ZONE):
        conf = "[GeoIP]\n\tDirectory = %s\n" % geoip_dir(self)
        return self.start_server(config_files={"waypost.conf": conf},
                                 zones={"example.com.json": json.dumps(zone)})

    def test_variants_by_client_subnet(self):
        srv = self.start()
        cases = [
            # (name, subnet address, source prefix, expected answer)
            ("cont", "81.2.69.142", 32, "192.0.2.2"),       # GB -> europe
            ("cont", "214.78.120.5", 32, "192.0.2.3"),      # US -> north-america
            ("cont", "2001:218::1", 128, "192.0.2.4"),       # JP -> asia
            ("ctry", "89.160.20.112", 32, "192.0.2.12"),    # SE
            ("ctry", "81.2.69.142", 32, "192.0.2.11"),      # no gb label: europe
            ("ctry", "2001:218::", 32, "192.0.2.13"),       # JP over IPv6
            ("reg", "214.78.120.5", 32, "192.0.2.23"),      # us-ca before us-west, us
            ("reg", "81.2.69.142", 32, "192.0.2.24"),       # gb-eng
            ("reg", "89.160.20.112", 32, "192.0.2.20"),     # SE has no variant: @
            ("rg", "214.78.120.5", 32, "192.0.2.32"),       # us-west before us
            ("as", "1.128.0.1", 32, "192.0.2.41"),          # as1221
            ("as", "12.81.92.1", 32, "192.0.2.40"),         # as7018 has no variant
            ("as", "89.160.20.112", 32, "192.0.2.40"),      # as29518, SE: neither
            ("net", "214.78.120.9", 32, "192.0.2.53"),      # the address itself
            ("net", "214.78.120.77", 32, "192.0.2.52"),     # its /24 network
            ("net", "214.78.121.1", 32, "192.0.2.51"),      # neither: the region
            ("net", "2001:218::99", 64, "192.0.2.54"),      # the /48 of an IPv6 address
        ]
        for tcp in (False, True):
            for name, address, srclen, want in cases:
                with self.subTest(name=name, address=address, tcp=tcp):
                    r = srv.query(name + ".example.com", "A", tcp=tcp,
                                  options=ecs(address, srclen))
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                    self.assertEqual(addresses(r), [want])
                    self.assertEqual(str(r.answer[0].name), name + ".example.com.")
                    opt = subnet_option(r)
                    self.assertIsNotNone(opt)
                    self.assertEqual((opt.address, opt.srclen, opt.scopelen),
                                     (network(address, srclen), srclen, 16))

    def test_a_variant_without_the_asked_type_gives_no_data(self):
        srv = self.start()
        # ctry.jp has AAAA; ctry.se has only A: the SE client gets NOERROR with the SOA.
        r = srv.query("ctry.example.com", "AAAA", options=ecs("2001:218::", 32))
        self.assertEqual([rd.address for rd in r.answer[0]], ["2001:db8::13"])
        r = srv.query("ctry.example.com", "AAAA", options=ecs("89.160.20.112", 32))
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(r.answer, [])
        self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)

    def test_private_or_unknown_subnets_fall_back(self):
        srv = self.start()
        # A private subnet is not used: the loopback peer has no geography, so "@".
        for address, srclen in (("10.0.0.0", 8), ("192.168.1.0", 24), ("fd00::", 8)):
            with self.subTest(address=address):
                r = srv.query("cont.example.com", "A", options=ecs(address, srclen))
                self.assertEqual(addresses(r), ["192.0.2.1"])
                opt = subnet_option(r)
                self.assertEqual((opt.address, opt.srclen, opt.scopelen),
                                 (address, srclen, 16))
        # Without an option at all, and for a public address the databases do not know.
        self.assertEqual(addresses(srv.query("reg.example.com", "A")), ["192.0.2.20"])
        r = srv.query("reg.example.com", "A", options=ecs("192.0.2.0", 24))
        self.assertEqual(addresses(r), ["192.0.2.20"])

    def test_example_configuration_answers_by_geography(self):
        # The configuration `make run` uses: examples/dns with examples/geoip.
        examples = os.path.join(REPO, "examples")
        files = {}
        for name in os.listdir(os.path.join(examples, "dns")):
            with open(os.path.join(examples, "dns", name)) as f:
                files[name] = f.read()
        self.assertIn("examples/geoip", files["waypost.conf"])
        files["waypost.conf"] = files["waypost.conf"].replace(
            "examples/geoip", os.path.join(examples, "geoip"))
        srv = self.start_server(config_files=files)
        europe = addresses(srv.query("www.example.com", "A", options=ecs("81.2.69.142", 32)))
        california = addresses(srv.query("www.example.com", "A",
                                         options=ecs("214.78.120.5", 32)))
        asn = addresses(srv.query("www.example.com", "A", options=ecs("1.128.0.1", 32)))
        plain = addresses(srv.query("www.example.com", "A"))
        self.assertTrue(europe and california and asn and plain)
        self.assertEqual(len({tuple(europe), tuple(california), tuple(asn), tuple(plain)}), 4,
                         (europe, california, asn, plain))
        self.assertNotIn("Configuring geo provider", srv.log())


if __name__ == "__main__":
    waypost_test.main()
