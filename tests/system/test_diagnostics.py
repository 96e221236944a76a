"""Diagnostic names over DNS: _status, _health and _country in a served zone and in the
built-in zone tarvosk, asked from loopback peers (127.0.0.1 and, through a second
listen address, 127.0.0.2), the SOA for other question types, a zone's own _status
label, owner names, the _country strings with the MaxMind test databases and a
client-subnet option, PublicDebugQueries from the configuration file.

Every 127/8 source is a loopback peer on Linux: the refusal of _status and _health for
other peers is asked here from an address of this machine outside 127/8 when it has
one, and always in tests/server/diagnostics_test.cc (query resolution with public IPv4
and IPv6 peer addresses)."""

import json
import os
import shutil
import socket
import tempfile
import urllib.request

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype

import waypost_test

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "geoip")

ZONE = {
    "serial": 7,
    "ttl": 600,
    "targeting": "@",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.10"]]},
    },
}

LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(300))

OWN_STATUS_ZONE = {
    "serial": 1,
    "ttl": 600,
    "data": {
        "": {"ns": ["ns1.example.org."]},
        "_status": {"txt": ["zone data"]},
        "long": {"txt": [LONG_TEXT]},
    },
}

GEO_ZONE = {
    "serial": 1,
    "ttl": 600,
    "targeting": "@ continent country region",
    "data": {"": {"ns": ["ns1.example.net."]}},
}


def txt_strings(rrset):
    """The character strings of the single TXT record of an rrset, as text."""
    assert len(rrset) == 1
    return [s.decode() for s in rrset[0].strings]


class TwoAddressServer(waypost_test.Server):
    """A server listening on 127.0.0.1 and 127.0.0.2 with the same port."""

    def command(self):
        cmd = super().command()
        cmd[cmd.index("-interface") + 1] = "127.0.0.1,127.0.0.2"
        return cmd


class DiagnosticsTest(waypost_test.TestCase):
    def start(self, zones=None, config="", cls=waypost_test.Server, **kwargs):
        files = {"example.com.json": json.dumps(ZONE)}
        files.update(zones or {})
        srv = cls(zones=files, config_files={"waypost.conf": config}, **kwargs)
        self._servers.append(srv)
        return srv.start()

    def ask(self, srv, name, rdtype, source="127.0.0.1", dest="127.0.0.1", tcp=False,
            options=None):
        q = dns.message.make_query(name, rdtype, use_edns=0 if options else None,
                                   options=options)
        if tcp:
            return dns.query.tcp(q, dest, port=srv.port, timeout=3, source=source)
        return dns.query.udp(q, dest, port=srv.port, timeout=3, source=source)

    def assert_soa_only(self, r, zone="example.com."):
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertTrue(r.flags & dns.flags.AA)
        self.assertEqual(r.answer, [])
        self.assertEqual(len(r.authority), 1)
        self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)
        self.assertEqual(str(r.authority[0].name), zone)

    def assert_status(self, r, owner):
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertTrue(r.flags & dns.flags.AA)
        self.assertEqual(len(r.answer), 1)
        rrset = r.answer[0]
        self.assertEqual(str(rrset.name), owner)
        self.assertEqual(rrset.rdtype, dns.rdatatype.TXT)
        self.assertEqual(rrset.ttl, 1)
        text = "".join(txt_strings(rrset))
        status = json.loads(text)
        # Compact: no blanks outside the strings.
        self.assertEqual(text, json.dumps(status, separators=(",", ":")))
        keys = list(status)
        self.assertEqual(keys, (["h"] if socket.gethostname() else []) + ["id", "up", "v"])
        if "h" in status:
            self.assertEqual(status["h"], socket.gethostname())
        self.assertTrue(all(isinstance(v, str) for v in status.values()))
        self.assertTrue(status["up"].isdigit())
        return status

    def test_status_from_loopback_peers(self):
        srv = self.start(cls=TwoAddressServer, args=["-identifier", "pop-test"])
        cases = [
            # (name, source, destination, tcp, owner)
            ("_status.example.com", "127.0.0.1", "127.0.0.1", False, "_status.example.com."),
            ("_status.example.com", "127.0.0.2", "127.0.0.2", False, "_status.example.com."),
            ("_STATUS.Example.COM", "127.0.0.1", "127.0.0.1", True, "_status.example.com."),
            ("_status.x.example.com", "127.0.0.2", "127.0.0.1", False,
             "_status.x.example.com."),
            ("_status.tarvosk", "127.0.0.1", "127.0.0.2", False, "_status.tarvosk."),
        ]
        for name, source, dest, tcp, owner in cases:
            with self.subTest(name=name, source=source, dest=dest):
                r = self.ask(srv, name, "TXT", source=source, dest=dest, tcp=tcp)
                status = self.assert_status(r, owner)
                self.assertEqual(status["id"], "pop-test")
                self.assertTrue(status["v"])
        # ANY is answered like TXT.
        self.assert_status(self.ask(srv, "_status.example.com", "ANY"), "_status.example.com.")

    def test_long_status_is_split_not_cut(self):
        ident = "pop-" + "x" * 296
        srv = self.start(args=["-identifier", ident])
        r = self.ask(srv, "_status.example.com", "TXT", tcp=True)
        strings = txt_strings(r.answer[0])
        self.assertGreater(len(strings), 1)
        self.assertTrue(all(len(s) <= 255 for s in strings))
        self.assertEqual(len(strings[0]), 255)
        self.assertEqual(self.assert_status(r, "_status.example.com.")["id"], ident)

    def test_other_types_get_the_soa(self):
        srv = self.start()
        for name in ("_status.example.com", "_health.www.example.com", "_country.example.com"):
            for rdtype in ("A", "AAAA", "MX", "SOA"):
                with self.subTest(name=name, rdtype=rdtype):
                    self.assert_soa_only(self.ask(srv, name, rdtype))
        # The built-in zone too.
        r = self.ask(srv, "_country.tarvosk", "A")
        self.assert_soa_only(r, zone="tarvosk.")

    def test_health_and_country(self):
        srv = self.start(cls=TwoAddressServer)
        r = self.ask(srv, "_health.www.example.com", "TXT")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertTrue(r.flags & dns.flags.AA)
        self.assertEqual(len(r.answer), 1)
        self.assertEqual(str(r.answer[0].name), "_health.www.example.com.")
        self.assertEqual(r.answer[0].ttl, 1)
        self.assertEqual(txt_strings(r.answer[0]), ["{}"])
        r = self.ask(srv, "_health.example.com", "TXT", source="127.0.0.2", dest="127.0.0.2")
        self.assertEqual(txt_strings(r.answer[0]), ["{}"])

        # _country keeps the question's letter case; the peer is written with its port.
        for source, dest in (("127.0.0.1", "127.0.0.1"), ("127.0.0.2", "127.0.0.2")):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((source, 0))
                port = s.getsockname()[1]
                q = dns.message.make_query("_Country.Example.com", "TXT")
                s.sendto(q.to_wire(), (dest, srv.port))
                s.settimeout(3)
                r = dns.message.from_wire(s.recv(65535))
            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
            self.assertTrue(r.flags & dns.flags.AA)
            self.assertEqual(len(r.answer), 1)
            self.assertEqual(r.answer[0].name.to_text(), "_Country.Example.com.")
            self.assertEqual(r.answer[0].ttl, 1)
            # The instance address is the first listen host that is not 127.0.0.1, and
            # so is the identifier when -identifier is not given.
            self.assertEqual(txt_strings(r.answer[0]),
                             ["%s:%d" % (source, port), source, "@", "/0", "127.0.0.2",
                              "127.0.0.2", "()"])

    def test_long_zone_txt_is_split_into_strings_of_255(self):
        srv = self.start(zones={"example.org.json": json.dumps(OWN_STATUS_ZONE)})
        r = self.ask(srv, "long.example.org", "TXT")
        strings = txt_strings(r.answer[0])
        self.assertEqual([len(s) for s in strings], [255, 45])
        self.assertEqual("".join(strings), LONG_TEXT)

    def test_zone_label_wins_over_the_diagnostic(self):
        srv = self.start(zones={"example.org.json": json.dumps(OWN_STATUS_ZONE)})
        r = self.ask(srv, "_status.example.org", "TXT")
        self.assertEqual(len(r.answer), 1)
        self.assertEqual(txt_strings(r.answer[0]), ["zone data"])
        self.assertEqual(r.answer[0].ttl, 600)
        # A name that only starts like a diagnostic is not one.
        for name in ("_statusx.example.com", "status.example.com", "x._status.example.com"):
            with self.subTest(name=name):
                r = self.ask(srv, name, "TXT")
                self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)
                self.assertEqual(r.answer, [])

    def test_public_peer_and_public_debug_queries(self):
        # A peer that is not loopback needs an address of this machine outside 127/8;
        # connecting a UDP socket sends nothing, it only picks the source address.
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.connect(("192.0.2.1", 9))
                public = s.getsockname()[0]
        except OSError:
            public = ""
        if not public or public.startswith("127."):
            self.skipTest("no IPv4 address outside 127/8 on this machine")

        class PublicServer(waypost_test.Server):
            def command(self):
                cmd = super().command()
                cmd[cmd.index("-interface") + 1] = "127.0.0.1," + public
                return cmd

        for config, permitted in (("", False), ("[DNS]\n\tPublicDebugQueries = true\n", True)):
            srv = self.start(cls=PublicServer, config=config)
            for name in ("_status.example.com", "_health.www.example.com"):
                with self.subTest(name=name, permitted=permitted):
                    r = self.ask(srv, name, "TXT", source=public, dest=public)
                    self.assertTrue(r.flags & dns.flags.AA)
                    if permitted:
                        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                        self.assertEqual(len(r.answer), 1)
                    else:
                        self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)
                        self.assertEqual(r.answer, [])
                        self.assertEqual(len(r.authority), 1)
                        self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)
            r = self.ask(srv, "_country.example.com", "TXT", source=public, dest=public)
            strings = txt_strings(r.answer[0])
            self.assertRegex(strings[0], r"^%s:\d+$" % public.replace(".", r"\."))
            self.assertEqual(strings[1], public)
            # The loopback peer of the same server is always permitted.
            self.assert_status(self.ask(srv, "_status.example.com", "TXT"),
                               "_status.example.com.")

    def test_country_with_geoip_and_client_subnet(self):
        geo_dir = os.path.join(self.make_tempdir(), "geoip")
        os.makedirs(geo_dir)
        for src, dst in (("GeoLite2-City-Test.mmdb", "GeoLite2-City.mmdb"),
                         ("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb"),
                         ("GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN.mmdb")):
            shutil.copy(os.path.join(DATA, src), os.path.join(geo_dir, dst))
        srv = self.start(zones={"example.net.json": json.dumps(GEO_ZONE)},
                         config="[GeoIP]\n\tDirectory = %s\n" % geo_dir)
        ecs = dns.edns.ECSOption("81.2.69.142", 32)
        r = self.ask(srv, "_country.example.net", "TXT", options=[ecs])
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        strings = txt_strings(r.answer[0])
        self.assertEqual(len(strings), 7)
        self.assertRegex(strings[0], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(strings[1:4], ["81.2.69.142", "gb-eng gb europe @", "/0"])
        self.assertEqual(strings[6], "(51.514,-0.093)")
        # A private subnet address leaves the peer as the client. Loopback is not in the
        # database: the lookup succeeds with an empty record, so no geo targets and the
        # location at 0,0.
        ecs = dns.edns.ECSOption("10.0.0.0", 8)
        strings = txt_strings(self.ask(srv, "_country.example.net", "TXT", options=[ecs])
                              .answer[0])
        self.assertEqual(strings[1:4], ["127.0.0.1", "@", "/0"])
        self.assertEqual(strings[6], "(0.000,0.000)")
        # A zone that targets by "@" only makes no lookup, so there is no location.
        strings = txt_strings(self.ask(srv, "_country.example.com", "TXT").answer[0])
        self.assertEqual(strings[6], "()")

    def test_not_counted_in_dns_queries_total(self):
        srv = self.start(http=True)
        for name in ("_status.example.com", "_health.www.example.com", "_country.example.com"):
            for rdtype in ("TXT", "A"):
                self.ask(srv, name, rdtype)
        # Counted: an answer and a name that matches nothing.
        self.ask(srv, "www.example.com", "A")
        self.ask(srv, "_statusx.example.com", "TXT")
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % srv.http_port,
                                    timeout=10) as resp:
            text = resp.read().decode()
        counted = sorted(line for line in text.splitlines()
                         if line.startswith("dns_queries_total{"))
        self.assertEqual(len(counted), 2, counted)
        answered = [c for c in counted if 'qname="_"' in c]
        missing = [c for c in counted if 'qname="_error"' in c]
        self.assertEqual(len(answered), 1, counted)
        self.assertEqual(len(missing), 1, counted)
        for part in ('qtype="A"', 'rcode="NOERROR"', 'zone="example.com"'):
            self.assertIn(part, answered[0])
        for part in ('qtype="TXT"', 'rcode="NXDOMAIN"', 'zone="example.com"'):
            self.assertIn(part, missing[0])
        self.assertTrue(answered[0].endswith(" 1"), answered[0])
        self.assertTrue(missing[0].endswith(" 1"), missing[0])

    def make_tempdir(self):
        d = tempfile.mkdtemp(prefix="waypost-diag-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


if __name__ == "__main__":
    waypost_test.main()
