#!/usr/bin/python3
"""Checks the server's answer encoder with dnspython, an independent implementation.

Usage: encoder_dnspython_test.py PATH_TO_encode_tool

Queries are built with dnspython in many shapes (name case, the root, long names,
NOTIFY, no EDNS, small and large payload sizes, DO, the options NSID, client subnet with
odd prefixes, COOKIE and unknown ones); encode_tool reads each as the listener does,
answers it with a given set of records under a given client limit, and prints the
encoder's bytes (after checking that the packer writes the same); one run of the tool
answers all the cases of a test, a line each. dnspython parses the
reply and every field is checked against what the request and the answer call for:
header bits, the question as sent, the records in order owned by the question, cut to
whole records with TC when the client takes less, and the OPT record with the request's
payload size, DO and the carried options, kept (and last) under truncation.
"""
import itertools
import subprocess
import sys
import unittest

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype

TOOL = None

NSID = 3
ECS = 8
COOKIE = 10
SUPPORTED = (NSID, ECS, COOKIE)


def encode_lines(cases):
    """The tool's output line for each (query_wire, args) case, in order."""
    text = "".join(" ".join(args + [query_wire.hex()]) + "\n" for query_wire, args in cases)
    p = subprocess.run([TOOL], input=text, capture_output=True, text=True, timeout=300)
    lines = p.stdout.splitlines()
    if p.returncode != 0 or len(lines) != len(cases):
        raise AssertionError("encode_tool: status %d, %d lines for %d cases: %s" %
                             (p.returncode, len(lines), len(cases), p.stderr))
    return lines


def reply_bytes(line, args):
    if line.startswith("error") or line == "mismatch":
        raise AssertionError("encode_tool %s: %s" % (args, line))
    return bytes.fromhex(line)


def encode(query_wire, args):
    return reply_bytes(encode_lines([(query_wire, args)])[0], args)


def ecs_option(address, srclen, scopelen=0):
    return dns.edns.ECSOption(address, srclen, scopelen)


def make_query(name, rdtype, *, rd=True, cd=False, opcode=dns.opcode.QUERY, edns=None,
               payload=1232, do=False, options=(), qid=0x4242):
    q = dns.message.Message(id=qid)
    q.flags = (dns.flags.RD if rd else 0) | (dns.flags.CD if cd else 0)
    q.set_opcode(opcode)
    q.find_rrset(q.question, dns.name.from_text(name), dns.rdataclass.IN,
                 dns.rdatatype.from_text(rdtype), create=True, force_unique=True)
    if edns is not None:
        q.use_edns(edns, dns.flags.DO if do else 0, payload, options=list(options))
    return q


def rdata_a(i):
    return bytes([192, 0, 2 + i // 250, 1 + i % 250])


def rdata_txt(n, fill):
    data = b""
    while n > 0:
        k = min(n, 255)
        data += bytes([k]) + bytes([fill]) * k
        n -= k
    return data


def name_labels(name):
    return tuple(name.labels)


class EncoderTest(unittest.TestCase):
    def setUp(self):
        self.pending = []

    def check(self, query, records, **kwargs):
        """Answers `query` with `records` [(type, ttl, rdata)] and checks the reply (when
        the pending cases run: run_pending)."""
        self.pending.append((query, records, kwargs))

    def run_pending(self):
        cases = [(query.to_wire(), self.case_args(records, **kwargs))
                 for query, records, kwargs in self.pending]
        for (query, records, kwargs), (_, args), line in zip(self.pending, cases,
                                                              encode_lines(cases)):
            self.verify(query, records, reply_bytes(line, args), **kwargs)
        self.pending = []

    @staticmethod
    def case_args(records, *, limit, nsid="pop1", scope=None, extra=None, authority=None,
                  what=""):
        del what
        args = ["--limit", str(limit), "--nsid", nsid]
        if scope is not None:
            args += ["--scope", str(scope)]
        for rtype, ttl, rdata in records:
            args += ["--record", str(rtype), str(ttl), rdata.hex()]
        if extra:
            args += ["--extra"] + [str(x) for x in extra[:3]] + [extra[3].hex()]
        if authority:
            args += ["--authority"] + [str(x) for x in authority[:3]] + [authority[3].hex()]
        return args

    def verify(self, query, records, wire, *, limit, nsid="pop1", scope=None, extra=None,
               authority=None, what=""):
        qwire = query.to_wire()
        msg = f"{what} limit={limit}"
        self.assertLessEqual(len(wire), limit, msg)
        r = dns.message.from_wire(wire, one_rr_per_rrset=True)
        q = dns.message.from_wire(qwire)

        # Header.
        self.assertEqual(r.id, query.id, msg)
        self.assertTrue(r.flags & dns.flags.QR, msg)
        self.assertEqual(r.opcode(), q.opcode(), msg)
        self.assertTrue(r.flags & dns.flags.AA, msg)
        is_query = q.opcode() == dns.opcode.QUERY
        self.assertEqual(bool(r.flags & dns.flags.RD), is_query and bool(q.flags & dns.flags.RD),
                         msg)
        self.assertEqual(bool(r.flags & dns.flags.CD), is_query and bool(q.flags & dns.flags.CD),
                         msg)
        self.assertFalse(r.flags & (dns.flags.RA | dns.flags.AD), msg)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR, msg)

        # The question exactly as sent, letter case included.
        self.assertEqual(len(r.question), 1, msg)
        self.assertEqual(name_labels(r.question[0].name), name_labels(q.question[0].name), msg)
        self.assertEqual(r.question[0].rdtype, q.question[0].rdtype, msg)

        # The records, in order, owned by the question name; a prefix of them when cut.
        wanted = [(rdata, rtype, ttl, q.question[0].name) for rtype, ttl, rdata in records]
        if extra:
            wanted.append((extra[3], extra[1], extra[2], dns.name.from_text(extra[0])))
        got = [(rrset_wire(rrset), rrset.rdtype, rrset.ttl, rrset.name) for rrset in r.answer]
        tc = bool(r.flags & dns.flags.TC)
        self.assertLessEqual(len(got), len(wanted), msg)
        for g, w in zip(got, wanted):
            self.assertEqual(g[0], w[0], msg)
            self.assertEqual(g[1], w[1], msg)
            self.assertEqual(g[2], w[2], msg)
            self.assertEqual(name_labels(g[3]), name_labels(w[3]), msg)
        if len(got) < len(wanted):
            self.assertTrue(tc, msg + ": records left out without TC")
            rdata, _, _, owner = wanted[len(got)]
            owner_len = 1 if owner == dns.name.root else 2
            if not extra or len(got) < len(records):
                self.assertGreater(len(wire) + owner_len + 10 + len(rdata), limit,
                                   msg + ": one more record would have fitted")
        elif authority:
            self.assertEqual(len(r.authority), 0 if tc else 1, msg)
        else:
            self.assertFalse(tc, msg)
        if authority and not tc:
            self.assertEqual(len(r.authority), 1, msg)
            a = r.authority[0]
            self.assertEqual(name_labels(a.name), name_labels(dns.name.from_text(authority[0])),
                             msg)
            self.assertEqual(rrset_wire(a), authority[3], msg)

        # The OPT record: carried whenever the request had one (RFC 6891 section 7).
        carried = []
        if q.edns >= 0:
            for o in q.options:
                if o.otype not in SUPPORTED:
                    continue
                data = o.to_wire()
                if o.otype == NSID:
                    data = nsid.encode()
                elif o.otype == ECS and scope is not None:
                    data = data[:3] + bytes([scope]) + data[4:]
                carried.append((int(o.otype), data))
        do = q.edns >= 0 and bool(q.ednsflags & dns.flags.DO)
        payload = max(q.payload, 512) if q.edns >= 0 else 0
        if payload or do or carried:
            self.assertEqual(r.edns, 0, msg)
            self.assertEqual(r.payload, payload if payload else 512, msg)
            self.assertEqual(bool(r.ednsflags & dns.flags.DO), do, msg)
            self.assertEqual(r.ednsflags & ~dns.flags.DO & 0xFFFF, 0, msg)
            self.assertEqual([(int(o.otype), o.to_wire()) for o in r.options], carried, msg)
            self.assertEqual(wire[-11 - sum(4 + len(d) for _, d in carried):][:3], b"\x00\x00\x29",
                             msg + ": the OPT record comes last")
        else:
            self.assertEqual(r.edns, -1, msg)

    def test_shapes_sizes_limits_and_options(self):
        options = {
            "none": [],
            "nsid": [dns.edns.GenericOption(NSID, b"")],
            "ecs/0": [ecs_option("0.0.0.0", 0)],
            "ecs/7": [ecs_option("254.0.0.0", 7)],
            "ecs/20": [ecs_option("81.2.64.0", 20)],
            "ecs/24 scope set": [ecs_option("81.2.69.0", 24, 12)],
            "ecs/32": [ecs_option("81.2.69.160", 32)],
            "ecs v6/33": [ecs_option("2001:db8:8000::", 33)],
            "ecs v6/56": [ecs_option("2001:db8:1:2300::", 56)],
            "ecs v6/128": [ecs_option("2001:db8::1", 128)],
            "cookie": [dns.edns.GenericOption(COOKIE, bytes(range(8)))],
            "long cookie": [dns.edns.GenericOption(COOKIE, bytes(range(40)))],
            "unknown": [dns.edns.GenericOption(65001, b"\x01\x02\x03")],
            "all, in order": [dns.edns.GenericOption(COOKIE, bytes(range(8))),
                              dns.edns.GenericOption(12, b"\x00\x00"),
                              ecs_option("81.2.69.0", 24),
                              dns.edns.GenericOption(NSID, b""),
                              ecs_option("2001:db8::", 32),
                              dns.edns.GenericOption(65001, b"")],
        }
        shapes = [
            ("plain", lambda opts: make_query("www.example.com", "A")),
            ("mixed case", lambda opts: make_query("WwW.ExAmPlE.CoM", "AAAA", cd=True, edns=0,
                                                   options=opts)),
            ("root", lambda opts: make_query(".", "NS", edns=0, payload=4096, do=True,
                                             options=opts)),
            ("payload 512", lambda opts: make_query("a.example.com", "TXT", edns=0, payload=512,
                                                    options=opts)),
            ("payload below 512", lambda opts: make_query("b.example.com", "A", edns=0,
                                                          payload=100, options=opts)),
            ("notify", lambda opts: make_query("www.example.com", "A", opcode=dns.opcode.NOTIFY,
                                               edns=0, do=True, options=opts)),
            ("long name", lambda opts: make_query(".".join(["x" * 60] * 3) + ".example.com",
                                                  "A", edns=0, payload=1232, options=opts)),
        ]
        answers = {
            "no records": [],
            "one A": [(1, 300, rdata_a(0))],
            "two A": [(1, 300, rdata_a(0)), (1, 60, rdata_a(1))],
            "40 A": [(1, 300, rdata_a(i)) for i in range(40)],
            "300 A": [(1, 30, rdata_a(i)) for i in range(300)],
            "TXT of 300 x3": [(16, 120, rdata_txt(300, 0x61 + i)) for i in range(3)],
            "AAAA": [(28, 300, bytes(range(16)))],
        }
        for (shape, make), (oname, opts), (aname, records) in itertools.product(
                shapes, options.items(), answers.items()):
            if shape == "plain" and oname != "none":
                continue  # no OPT record to carry options
            query = make(opts)
            udp = 512 if query.edns < 0 else max(query.payload, 512)
            for limit in sorted({udp, 65535}):
                for scope in (None, 16):
                    self.check(query, records, limit=limit, scope=scope,
                               what=f"{shape} / {oname} / {aname} / scope {scope}")
        self.run_pending()

    def test_records_with_an_owner_of_their_own(self):
        # The SOA of NODATA and NXDOMAIN, and a diagnostic answer: compressed against the
        # question by bytes, so letter case matters.
        soa = (dns.name.from_text("ns1.example.com").to_wire() +
               dns.name.from_text("hostmaster.example.com").to_wire() +
               bytes.fromhex("00000001 00001c20 00000e10 00127500 0000012c".replace(" ", "")))
        for qname, owner in [("www.example.com", "example.com"),
                             ("WWW.Example.COM", "example.com"),
                             ("a.b.example.com", "b.example.com"),
                             ("www.example.com", "other.net"),
                             (".", ".")]:
            for edns in (None, 0):
                query = make_query(qname, "MX", edns=edns, do=edns is not None)
                self.check(query, [], limit=512, authority=(owner, 6, 3600, soa),
                           what=f"SOA {owner} for {qname}")
        txt = rdata_txt(200, 0x7a)
        for qname in ("_status.example.com", "_Status.Example.com"):
            query = make_query(qname, "TXT", edns=0, payload=4096)
            self.check(query, [], limit=512, extra=("_status.example.com", 16, 1, txt),
                       what=f"diagnostic for {qname}")
        # A diagnostic record larger than the client takes: cut, with TC.
        big = make_query("_status.example.com", "TXT")
        self.check(big, [], limit=512, extra=("_status.example.com", 16, 1, rdata_txt(600, 0x79)),
                   what="diagnostic cut")
        self.run_pending()

    def test_error_replies(self):
        q = make_query("WWW.example.com", "A", cd=True, edns=0, payload=4096, do=True,
                       options=[ecs_option("81.2.69.0", 24)])
        for kind, rcode in [("refused", dns.rcode.REFUSED), ("servfail", dns.rcode.SERVFAIL)]:
            r = dns.message.from_wire(encode(q.to_wire(), ["--skeleton", kind]))
            self.assertEqual(r.rcode(), rcode, kind)
            self.assertEqual(len(r.question), 1, kind)
            self.assertEqual(name_labels(r.question[0].name), name_labels(q.question[0].name))
            self.assertTrue(r.flags & dns.flags.RD and r.flags & dns.flags.CD, kind)
            self.assertFalse(r.flags & dns.flags.AA, kind)
            # The payload size, DO and the options come back; the client subnet with
            # scope 0 (the reply is the same for everyone).
            self.assertEqual(r.edns, 0, kind)
            self.assertEqual(r.payload, 4096, kind)
            self.assertTrue(r.ednsflags & dns.flags.DO, kind)
            self.assertEqual([(o.otype, o.address, o.srclen, o.scopelen) for o in r.options],
                             [(dns.edns.ECS, "81.2.69.0", 24, 0)], kind)
        r = dns.message.from_wire(encode(q.to_wire(), ["--skeleton", "header"]))
        self.assertEqual(r.rcode(), dns.rcode.FORMERR)
        self.assertEqual(len(r.question), 0)
        self.assertEqual(r.edns, -1)
        # BADVERS: an OPT record carries the upper rcode bits, and nothing else.
        bad = make_query("www.example.com", "A", edns=1, payload=4096, do=True,
                         options=[dns.edns.GenericOption(NSID, b"")])
        r = dns.message.from_wire(encode(bad.to_wire(), []))
        self.assertEqual(r.rcode(), dns.rcode.BADVERS)
        self.assertEqual(len(r.question), 0)
        self.assertEqual(r.edns, 0)
        self.assertEqual(r.payload, 512)
        self.assertFalse(r.ednsflags & dns.flags.DO)
        self.assertEqual(list(r.options), [])
        # NOTIFY: RD and CD are not echoed, DO is (the EDNS echo mirrors it).
        n = make_query("www.example.com", "A", opcode=dns.opcode.NOTIFY, cd=True, edns=0, do=True)
        r = dns.message.from_wire(encode(n.to_wire(), ["--record", "1", "60", "c0000201"]))
        self.assertFalse(r.flags & (dns.flags.RD | dns.flags.CD))
        self.assertTrue(r.ednsflags & dns.flags.DO)

    def test_an_opt_record_larger_than_the_client_takes_is_an_error(self):
        cookies = [dns.edns.GenericOption(COOKIE, bytes(40)) for _ in range(12)]
        q = make_query("www.example.com", "A", edns=0, payload=512, options=cookies)
        line = encode_lines([(q.to_wire(max_size=65535), ["--limit", "512"])])[0]
        self.assertIn("message buffer too small", line)


def rrset_wire(rrset):
    """The RDATA of a one-record RRset in wire form, uncompressed."""
    return rrset[0].to_digestable()


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
