"""Authoritative answers from zone files: every record type, owner names as asked,
NXDOMAIN and NODATA with the SOA, CNAME, alias, weights and max_hosts, the EDNS echo,
FORMERR for a request whose rest does not parse. The real binary on 127.0.0.1, asked
with dnspython."""

import collections
import json
import re
import struct
import urllib.request

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype

import waypost_test
from waypost_test import header

ZONE = {
    "serial": 2024061501,
    "ttl": 600,
    "targeting": "@",
    "data": {
        "": {
            "ns": ["ns1.example.com.", "ns2.example.com."],
            "mx": [{"preference": 10, "mx": "mx1.example.com."},
                   {"preference": 20, "mx": "mx2.example.com."}],
            "a": [["192.0.2.80"]],
        },
        "www": {"ttl": 300, "a": [["192.0.2.10"], ["192.0.2.11"]],
                "aaaa": [["2001:db8::10"]]},
        "txt": {"txt": ["hello world"], "spf": ["v=spf1 -all"]},
        "_sip._udp": {"srv": [{"target": "sip", "port": 5060, "priority": 10,
                               "srv_weight": 100}]},
        "ptr": {"ptr": [["www.example.com."]]},
        "blog": {"cname": "hosting.example.net."},
        "web": {"alias": "www"},
        "weighted": {"max_hosts": 2,
                     "a": [["192.0.2.1", 0], ["192.0.2.2", 1], ["192.0.2.3", 2],
                           ["192.0.2.4", 3], ["192.0.2.5", 4]]},
        "many": {"max_hosts": 3,
                 "a": [["192.0.2.%d" % i] for i in range(20, 30)]},
        "txtonly": {"txt": ["only text here"]},
        "loop1": {"alias": "loop2"},
        "loop2": {"alias": "loop1"},
    },
}

SOA_TTL = 3600  # ten times the zone TTL of 600, at most an hour


def query_counts(srv):
    """dns_queries_total from the HTTP interface: {(zone, qtype, qname, rcode): value}."""
    url = "http://127.0.0.1:%d/metrics" % srv.http_port
    with urllib.request.urlopen(url, timeout=5) as resp:
        text = resp.read().decode()
    counts = {}
    for line in text.splitlines():
        if not line.startswith("dns_queries_total{"):
            continue
        labels = dict(re.findall(r'(\w+)="([^"]*)"', line[:line.index("}")]))
        key = (labels["zone"], labels["qtype"], labels["qname"], labels["rcode"])
        counts[key] = float(line.rsplit(" ", 1)[1])
    return counts


def rrset_texts(section, name, rdtype):
    for rrset in section:
        if rrset.name == dns.name.from_text(name) and rrset.rdtype == rdtype:
            return sorted(r.to_text() for r in rrset)
    return None


class AnswerTest(waypost_test.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zone_text = json.dumps(ZONE)

    def start(self, **kwargs):
        return self.start_server(zones={"example.com.json": self.zone_text}, **kwargs)

    def assert_soa_only(self, r):
        self.assertEqual(len(r.authority), 1)
        soa = r.authority[0]
        self.assertEqual(soa.rdtype, dns.rdatatype.SOA)
        self.assertEqual(str(soa.name), "example.com.")
        self.assertEqual(soa.ttl, SOA_TTL)
        self.assertEqual(soa[0].serial, 2024061501)
        self.assertEqual(str(soa[0].mname), "ns1.example.com.")
        self.assertEqual(str(soa[0].rname), "hostmaster.example.com.")

    def test_every_record_type(self):
        srv = self.start()
        cases = [
            ("www.example.com", "A", ["192.0.2.10", "192.0.2.11"], 300),
            ("www.example.com", "AAAA", ["2001:db8::10"], 300),
            ("example.com", "A", ["192.0.2.80"], 600),
            ("example.com", "NS", ["ns1.example.com.", "ns2.example.com."], 86400),
            ("example.com", "MX", ["10 mx1.example.com.", "20 mx2.example.com."], 600),
            ("txt.example.com", "TXT", ['"hello world"'], 600),
            ("txt.example.com", "SPF", ['"v=spf1 -all"'], 600),
            ("_sip._udp.example.com", "SRV", ["10 100 5060 sip.example.com."], 600),
            ("ptr.example.com", "PTR", ["www.example.com."], 600),
            ("blog.example.com", "CNAME", ["hosting.example.net."], 600),
        ]
        for tcp in (False, True):
            for name, rdtype, want, ttl in cases:
                with self.subTest(name=name, rdtype=rdtype, tcp=tcp):
                    r = srv.query(name, rdtype, tcp=tcp)
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                    self.assertTrue(r.flags & dns.flags.AA)
                    self.assertEqual(len(r.answer), 1)
                    rrset = r.answer[0]
                    self.assertEqual(str(rrset.name), name + ".")
                    self.assertEqual(rrset.rdclass, dns.rdataclass.IN)
                    self.assertEqual(rrset.ttl, ttl)
                    self.assertEqual(sorted(x.to_text() for x in rrset), want)
                    self.assertEqual(len(r.authority), 0)

        # The SOA itself.
        r = srv.query("example.com", "SOA")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(r.answer[0][0].serial, 2024061501)

    def test_owner_name_keeps_the_case_asked(self):
        srv = self.start()
        q = dns.message.make_query("WwW.ExAmPlE.CoM", "A")
        wire = srv.send_raw_udp(q.to_wire())
        # The owner names in the answer carry the bytes the client sent (compressed
        # against the question), whichever label supplied the records.
        r = dns.message.from_wire(wire)
        self.assertEqual(str(r.answer[0].name), "WwW.ExAmPlE.CoM.")
        self.assertIn(b"\x03WwW\x07ExAmPlE\x03CoM\x00", wire)
        self.assertNotIn(b"\x03www\x07example", wire)
        r = srv.query("WEB.example.COM", "A")  # through the alias
        self.assertEqual(str(r.answer[0].name), "WEB.example.COM.")

    def test_nxdomain_and_nodata_carry_the_soa(self):
        srv = self.start()
        r = srv.query("nosuch.example.com", "A")
        self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)
        self.assertTrue(r.flags & dns.flags.AA)
        self.assertEqual(len(r.answer), 0)
        self.assert_soa_only(r)

        for name, rdtype in [("www.example.com", "MX"), ("txtonly.example.com", "A"),
                             ("_udp.example.com", "A")]:  # a parent label made by the reader
            with self.subTest(name=name):
                r = srv.query(name, rdtype)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertTrue(r.flags & dns.flags.AA)
                self.assertEqual(len(r.answer), 0)
                self.assert_soa_only(r)

    def test_cname_answers_every_type(self):
        srv = self.start()
        for rdtype in ("A", "AAAA", "MX", "TXT"):
            r = srv.query("blog.example.com", rdtype)
            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
            self.assertEqual(len(r.answer), 1)
            self.assertEqual(r.answer[0].rdtype, dns.rdatatype.CNAME)
            self.assertEqual(r.answer[0][0].to_text(), "hosting.example.net.")

    def test_alias_is_followed_inside_the_zone(self):
        srv = self.start()
        r = srv.query("web.example.com", "A")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(rrset_texts(r.answer, "web.example.com.", dns.rdatatype.A),
                         ["192.0.2.10", "192.0.2.11"])
        r = srv.query("web.example.com", "AAAA")
        self.assertEqual(rrset_texts(r.answer, "web.example.com.", dns.rdatatype.AAAA),
                         ["2001:db8::10"])
        # An alias cycle ends: the labels exist, so NOERROR without data.
        r = srv.query("loop1.example.com", "A")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(len(r.answer), 0)

    def test_weights_and_max_hosts(self):
        srv = self.start()
        seen = collections.Counter()
        for _ in range(300):
            r = srv.query("weighted.example.com", "A")
            addrs = [x.to_text() for x in r.answer[0]]
            self.assertEqual(len(addrs), 2)  # max_hosts
            self.assertEqual(len(set(addrs)), 2)
            self.assertNotIn("192.0.2.1", addrs)  # weight 0, never drawn
            seen.update(addrs)
        # Every weighted record comes up; the heaviest more often than the lightest.
        self.assertEqual(set(seen), {"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"})
        self.assertGreater(seen["192.0.2.5"], seen["192.0.2.2"])

        counts = collections.Counter()
        for _ in range(100):
            r = srv.query("many.example.com", "A")
            addrs = [x.to_text() for x in r.answer[0]]
            self.assertEqual(len(addrs), 3)
            counts.update(addrs)
        self.assertGreater(len(counts), 5)  # drawn at random, not always the first three

    def test_edns_echo(self):
        srv = self.start(args=["-identifier", "pop1.example,groupA"])
        # No OPT record in, none out.
        r = srv.query("www.example.com", "A", use_edns=False)
        self.assertEqual(r.edns, -1)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)

        # Payload size and DO bit mirrored.
        r = srv.query("www.example.com", "A", use_edns=0, payload=4096, want_dnssec=True)
        self.assertEqual(r.edns, 0)
        self.assertEqual(r.payload, 4096)
        self.assertTrue(r.ednsflags & dns.flags.DO)
        r = srv.query("www.example.com", "A", use_edns=0, payload=1400)
        self.assertEqual(r.payload, 1400)
        self.assertFalse(r.ednsflags & dns.flags.DO)

        # Options 3, 8 and 10 kept in order; others dropped; NSID carries the identifier;
        # the subnet's scope is raised to 16.
        cookie = b"\x01\x02\x03\x04\x05\x06\x07\x08"
        options = [
            dns.edns.GenericOption(3, b""),
            dns.edns.GenericOption(5, b"\x08"),
            dns.edns.ECSOption("192.0.2.0", 24),
            dns.edns.GenericOption(10, cookie),
            dns.edns.GenericOption(12, b"\x00\x00"),
        ]
        r = srv.query("www.example.com", "A", use_edns=0, options=options)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual([o.otype for o in r.options], [3, 8, 10])
        self.assertEqual(r.options[0].to_wire(), b"pop1.example")
        ecs = r.options[1]
        self.assertEqual((ecs.address, ecs.srclen, ecs.scopelen), ("192.0.2.0", 24, 16))
        self.assertEqual(r.options[2].to_wire(), cookie)

        # A private subnet is not used for targeting but is echoed the same way.
        r = srv.query("www.example.com", "A", use_edns=0,
                      options=[dns.edns.ECSOption("10.1.2.0", 24)])
        self.assertEqual(r.options[0].scopelen, 16)
        self.assertEqual(len(r.answer[0]), 2)

        # EDNS version 1: BADVERS, no question, no records.
        q = dns.message.make_query("www.example.com", "A")
        q.use_edns(edns=1)
        r = dns.message.from_wire(srv.send_raw_udp(q.to_wire()))
        self.assertEqual(r.rcode(), dns.rcode.BADVERS)
        self.assertEqual(r.id, q.id)
        self.assertEqual(len(r.question), 0)
        self.assertEqual(len(r.answer) + len(r.authority), 0)

    def test_formerr_when_the_rest_does_not_parse(self):
        srv = self.start()
        q = dns.message.make_query("www.example.com", "A", use_edns=False)
        q.id = 0x5151
        wire = bytearray(q.to_wire())
        # Claim one additional record and give three bytes of it.
        wire[10:12] = struct.pack("!H", 1)
        wire += b"\x00\x00\x29"
        reply = srv.send_raw_udp(bytes(wire))
        self.assertIsNotNone(reply)
        qid, flags, qd, an, ns, ar = header(reply)
        self.assertEqual(qid, 0x5151)
        self.assertEqual(flags & 0xF, dns.rcode.FORMERR)
        self.assertTrue(flags & 0x8000)
        self.assertEqual((qd, an, ns), (1, 0, 0))
        # The server goes on answering.
        self.assertEqual(srv.query("www.example.com", "A").rcode(), dns.rcode.NOERROR)

    def test_query_counter(self):
        for detailed, www in (("false", "_"), ("true", "www")):
            with self.subTest(DetailedMetrics=detailed):
                srv = self.start(http=True, config_files={
                    "waypost.conf": "[DNS]\n\tDetailedMetrics = %s\n" % detailed})
                for name, rdtype in [("www.example.com", "A"), ("WWW.example.com", "A"),
                                     ("www.example.com", "MX"), ("nosuch.example.com", "A"),
                                     ("www.example.org", "A")]:  # refused: not counted
                    srv.query(name, rdtype)
                srv.query("www.example.com", "A", tcp=True)
                self.assertEqual(query_counts(srv), {
                    ("example.com", "A", www, "NOERROR"): 3,
                    ("example.com", "MX", www, "NOERROR"): 1,
                    ("example.com", "A", "_error", "NXDOMAIN"): 1,
                })
                self.stop_server(srv)

    def test_names_outside_the_zones_are_refused(self):
        srv = self.start()
        r = srv.query("www.example.org", "A")
        self.assertEqual(r.rcode(), dns.rcode.REFUSED)
        # The built-in diagnostic zone exists without a file.
        r = srv.query("tarvosk", "SOA")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertTrue(r.flags & dns.flags.AA)


if __name__ == "__main__":
    waypost_test.main()
