#!/usr/bin/python3
"""Cross-checks the wire codec against dnspython, an independent implementation.

Usage: dnspython_test.py PATH_TO_dns_wire_tool
Messages built by dnspython are parsed by the codec (its presentation text is compared
with dnspython's), and what the codec packs is parsed by dnspython.
"""
import subprocess
import sys
import unittest

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

TOOL = None


def run(args, wire=b""):
    p = subprocess.run([TOOL] + args, input=wire.hex(), capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout


def text_of(wire):
    rc, out = run(["text"], wire)
    if rc != 0:
        raise AssertionError(out)
    return out


def repack(wire, limit, rcode=None):
    args = ["repack", str(limit)] + ([str(rcode)] if rcode is not None else [])
    rc, out = run(args, wire)
    if rc != 0:
        raise AssertionError(out)
    return bytes.fromhex(out.strip())


def rdata_text(rd):
    if rd.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.NS, dns.rdatatype.CNAME,
                     dns.rdatatype.PTR, dns.rdatatype.MX, dns.rdatatype.SOA, dns.rdatatype.TXT,
                     dns.rdatatype.SPF, dns.rdatatype.SRV):
        return rd.to_text()
    if rd.rdtype == dns.rdatatype.MF:  # generic in dnspython; its data is a name
        return dns.name.from_wire(rd.data, 0)[0].to_text()
    # Every other type in RFC 3597 form, hex without blanks.
    g = rd.to_generic().to_text().split(" ", 2)
    return " ".join(g[:2] + ([g[2].replace(" ", "")] if len(g) > 2 else []))


def record_lines(section):
    lines = []
    for rrset in section:
        for rd in rrset:
            lines.append("%s\t%d\t%s\t%s\t%s" % (
                rrset.name.to_text(), rrset.ttl, dns.rdataclass.to_text(rrset.rdclass),
                dns.rdatatype.to_text(rrset.rdtype), rdata_text(rd)))
    return lines


def full_response():
    """A response with every record kind the server writes, plus unknown types."""
    q = dns.message.make_query("www.example.com.", "A", use_edns=0, payload=1232,
                               want_dnssec=True)
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    r.want_dnssec(True)
    add = lambda sec, name, ttl, typ, *texts: sec.append(
        dns.rrset.from_text(name, ttl, "IN", typ, *texts))
    add(r.answer, "www.example.com.", 300, "A", "192.0.2.1", "192.0.2.2")
    add(r.answer, "www.example.com.", 300, "AAAA", "2001:db8::1")
    add(r.answer, "www.example.com.", 300, "CNAME", "target.example.com.")
    add(r.answer, "www.example.com.", 300, "MX", "10 mail.example.com.")
    add(r.answer, "www.example.com.", 300, "PTR", "host.example.com.")
    add(r.answer, "www.example.com.", 300, "TXT", '"hello world" "with \\"quotes\\" and \\\\"',
        '"bin\\001ary"')
    add(r.answer, "www.example.com.", 300, "SPF", '"v=spf1 -all"')
    add(r.answer, "_sip._tcp.example.com.", 60, "SRV", "1 2 5060 sip.example.com.")
    add(r.answer, "odd\\.name\\032x.example.com.", 60, "A", "198.51.100.7")
    # MF has no rdata class in dnspython: give it as generic data (the name "alias.example.com.").
    add(r.answer, "www.example.com.", 300, "MF",
        "\\# 19 05616c696173076578616d706c6503636f6d00")
    add(r.answer, "www.example.com.", 300, "CAA", '0 issue "ca.example.net"')
    add(r.answer, "www.example.com.", 300, "TYPE65280", "\\# 3 abcdef")
    add(r.authority, "example.com.", 3600, "NS", "ns1.example.com.", "ns2.example.com.")
    add(r.authority, "example.com.", 3600, "SOA",
        "ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300")
    add(r.additional, "ns1.example.com.", 3600, "A", "192.0.2.53")
    return r


class ParseDnspythonMessages(unittest.TestCase):
    def test_records_compressed_by_dnspython(self):
        r = full_response()
        wire = r.to_wire()
        out = text_of(wire)
        self.assertIn(";; opcode: QUERY, status: NOERROR, id: %d\n" % r.id, out)
        self.assertIn(";; flags: qr aa rd; QUERY: 1, ANSWER: 14, AUTHORITY: 3, ADDITIONAL: 2\n", out)
        self.assertIn(";www.example.com.\tIN\tA\n", out)
        for title, section in (("ANSWER", r.answer), ("AUTHORITY", r.authority),
                               ("ADDITIONAL", r.additional)):
            body = out.split(";; %s SECTION:\n" % title, 1)[1].split("\n\n", 1)[0]
            # dnspython shuffles the records of an RRset on the wire.
            self.assertEqual(sorted(body.strip("\n").split("\n")), sorted(record_lines(section)),
                             title)
        # dnspython compressed names inside CNAME, MX, NS and SOA data; they came out whole.
        self.assertLess(len(wire), sum(len(x.to_text()) for x in r.answer))

    def test_edns_options(self):
        cookie = bytes(range(1, 17))
        q = dns.message.make_query(
            "www.example.com.", "AAAA", use_edns=0, payload=4096, want_dnssec=True,
            options=[dns.edns.ECSOption("192.0.2.0", 24), dns.edns.GenericOption(3, b""),
                     dns.edns.GenericOption(10, cookie),
                     dns.edns.ECSOption("2001:db8:1200::", 40, 0),
                     dns.edns.GenericOption(65001, b"xyz"), dns.edns.GenericOption(3, b"ab")])
        out = text_of(q.to_wire())
        self.assertIn(";; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: do; udp: 4096\n"
                      "; SUBNET: 192.0.2.0/24/0\n"
                      "; NSID:  (\"\")\n"
                      "; COOKIE: %s\n"
                      "; SUBNET: 2001:db8:1200::/40/0\n"
                      "; OPT=65001: 78797a\n"
                      "; NSID: 6162 (\"ab\")\n" % cookie.hex(), out)
        self.assertIn("ADDITIONAL: 1\n", out)

    def test_extended_rcode_and_version(self):
        q = dns.message.make_query("example.com.", "A", use_edns=1, payload=1400)
        r = dns.message.make_response(q)
        r.use_edns(1, 0, 1400)
        r.set_rcode(dns.rcode.BADVERS)
        out = text_of(r.to_wire())
        self.assertIn("status: BADVERS", out)
        self.assertIn("; EDNS: version 1; flags:; udp: 1400\n", out)


class DnspythonParsesPackedMessages(unittest.TestCase):
    def test_repack_round_trip(self):
        r = full_response()
        wire = r.to_wire()
        ours = repack(wire, 65535)
        back = dns.message.from_wire(ours)
        self.assertEqual(back, r)  # header and sections, records compared as sets
        self.assertEqual((back.edns, back.payload), (0, r.payload))
        self.assertTrue(back.ednsflags & dns.flags.DO)

    def test_owner_names_point_at_the_question(self):
        q = dns.message.make_query("WWW.Example.com.", "A")
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text("WWW.Example.com.", 60, "IN", "A", "192.0.2.1",
                                            "192.0.2.2"))
        ours = repack(r.to_wire(), 512)
        qlen = len(dns.name.from_text("WWW.Example.com.").to_wire())
        first = 12 + qlen + 4
        self.assertEqual(ours[first:first + 2], b"\xc0\x0c")
        self.assertEqual(ours[first + 16:first + 18], b"\xc0\x0c")
        back = dns.message.from_wire(ours)
        self.assertEqual(back.answer[0].name.to_text(), "WWW.Example.com.")
        self.assertEqual(len(back.answer[0]), 2)

    def test_truncation_keeps_opt_and_sets_tc(self):
        q = dns.message.make_query("t.example.com.", "TXT", use_edns=0, payload=1232)
        r = dns.message.make_response(q, our_payload=1232)
        r.answer.append(dns.rrset.from_text(
            "t.example.com.", 60, "IN", "TXT", *['"%s"' % (chr(97 + i) * 100) for i in range(20)]))
        r.additional.append(dns.rrset.from_text("t.example.com.", 60, "IN", "A", "192.0.2.9"))
        wire = r.to_wire(max_size=65535)
        ours = repack(wire, 512)
        self.assertLessEqual(len(ours), 512)
        back = dns.message.from_wire(ours, raise_on_truncation=False)
        self.assertTrue(back.flags & dns.flags.TC)
        self.assertEqual(back.edns, 0)
        self.assertEqual(back.payload, 1232)
        self.assertEqual(len(back.answer[0]), 4)  # whole records only
        self.assertEqual(back.additional, [])
        # Over TCP everything goes out.
        back = dns.message.from_wire(repack(wire, 65535))
        self.assertFalse(back.flags & dns.flags.TC)
        self.assertEqual(len(back.answer[0]), 20)

    def test_opt_rule(self):
        def packed(use_edns, payload, dnssec, rcode=None):
            q = dns.message.make_query("example.com.", "A", use_edns=use_edns, payload=payload,
                                       want_dnssec=dnssec)
            return dns.message.from_wire(repack(q.to_wire(), 512, rcode))
        self.assertEqual(packed(False, 0, False).edns, -1)
        # An OPT record of 512 without DO is kept: a reply answers one with one.
        m = packed(0, 512, False)
        self.assertEqual((m.edns, m.payload, bool(m.ednsflags & dns.flags.DO)), (0, 512, False))
        m = packed(0, 512, True)
        self.assertEqual((m.edns, m.payload, bool(m.ednsflags & dns.flags.DO)), (0, 512, True))
        m = packed(0, 1400, False)
        self.assertEqual((m.edns, m.payload), (0, 1400))
        # BADVERS without any EDNS in the message: OPT added with payload 512 for the upper bits.
        m = packed(False, 0, False, rcode=16)
        self.assertEqual((m.rcode(), m.edns, m.payload), (dns.rcode.BADVERS, 0, 512))

    def test_client_subnet_cut_to_source_prefix(self):
        cases = [
            (1, 24, 0, "c00002ff", "192.0.2.0", 24),
            (1, 21, 16, "c63364ff", "198.51.96.0", 21),
            (1, 0, 0, "01020304", "0.0.0.0", 0),
            (2, 33, 48, "20010db8ffffffffffff", "2001:db8:8000::", 33),
        ]
        for family, source, scope, addr, want, want_len in cases:
            rc, out = run(["ecs", str(family), str(source), str(scope), addr])
            self.assertEqual(rc, 0, out)
            m = dns.message.from_wire(bytes.fromhex(out.strip()))
            ecs = [o for o in m.options if o.otype == 8]
            self.assertEqual(len(ecs), 1)
            self.assertEqual((ecs[0].address, ecs[0].srclen, ecs[0].scopelen),
                             (want, want_len, scope), (family, source, addr))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
