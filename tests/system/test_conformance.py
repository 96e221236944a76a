"""Protocol conformance as resolvers and EDNS test suites check it: the real binary on
127.0.0.1, asked over UDP and TCP with dnspython and with raw bytes where dnspython will
not write the request. Every reply to a request with an OPT record carries one (version
0, payload at least 512, DO mirrored) whatever its rcode; zone transfers, NOTIFY and
meta types as the question are turned away; malformed COOKIE options and a TSIG record
that is not last are FORMERR; a client subnet of source prefix 0 is scoped 0."""

import json
import shutil
import struct
import tempfile

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype

import waypost_test
from test_geo import geoip_dir, subnet_option

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ country continent",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.europe": {"a": [["192.0.2.10"]]},
        "txtonly": {"txt": "hello"},
    },
}

COOKIE = bytes(range(1, 41))  # client cookie (8 bytes) and server cookies cut from it


def query(name="www.example.com", rdtype="A", edns=True, payload=1232, do=False,
          options=None, rdclass="IN"):
    """A query's wire form; EDNS version 0 when `edns`."""
    q = dns.message.make_query(name, rdtype, rdclass=rdclass, use_edns=0 if edns else False,
                               payload=payload, want_dnssec=do, options=options)
    return bytes(q.to_wire())


def with_opcode(wire, opcode):
    flags = struct.unpack("!H", wire[2:4])[0] & ~0x7800 | opcode << 11
    return wire[:2] + struct.pack("!H", flags) + wire[4:]


def with_qtype(wire, qtype):
    """`wire` (a query with no compression in its question) asking for type `qtype`."""
    end = 12
    while wire[end] != 0:
        end += 1 + wire[end]
    return wire[:end + 1] + struct.pack("!H", qtype) + wire[end + 3:]


def opt_rr(payload=1232, do=False, version=0, data=b""):
    ttl = version << 16 | (0x8000 if do else 0)
    return b"\x00" + struct.pack("!HHIH", 41, payload, ttl, len(data)) + data


def with_additional(wire, records):
    """`wire` (a query without EDNS) with `records` (wire bytes) as its additional section."""
    return wire[:10] + struct.pack("!H", len(records)) + wire[12:] + b"".join(records)


def tsig_rr():
    """A TSIG record for key "k." (its MAC is not checked here, only its place)."""
    alg = b"\x0bhmac-sha256\x00"
    rdata = alg + struct.pack("!HIH", 0, 1700000000, 300) + struct.pack("!H", 4) + b"\x00" * 4
    rdata += struct.pack("!HHH", 0x1234, 0, 0)
    return b"\x01k\x00" + struct.pack("!HHIH", 250, 255, 0, len(rdata)) + rdata


def header_only(qdcount, records):
    """A query header with `qdcount` questions "www.example.com./A" and `records` after."""
    name = b"\x03www\x07example\x03com\x00"
    head = struct.pack("!HHHHHH", 0x4242, 0, qdcount, 0, 0, len(records))
    return head + (name + struct.pack("!HH", 1, 1)) * qdcount + b"".join(records)


class ConformanceTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-conformance-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.geoip = geoip_dir(self)

    def start(self, scope_mode=None):
        conf = "[GeoIP]\n\tDirectory = %s\n" % self.geoip
        if scope_mode is not None:
            conf += "[DNS]\n\tECSScope = %s\n" % scope_mode
        return self.start_server(config_files={"waypost.conf": conf},
                                 zones={"example.com.json": json.dumps(ZONE)})

    def exchange(self, srv, wire, tcp):
        """The parsed reply to raw `wire`, over TCP or UDP."""
        if tcp:
            with srv.tcp_connect() as s:
                s.sendall(waypost_test.tcp_frame(wire))
                raw = waypost_test.tcp_read_message(s)
        else:
            raw = srv.send_raw_udp(wire)
        self.assertIsNotNone(raw, "no reply")
        return dns.message.from_wire(raw, ignore_trailing=True)

    def check_opt(self, r, want_opt, payload, do):
        if not want_opt:
            self.assertEqual(r.edns, -1, "an OPT record in the reply")
            return
        self.assertEqual(r.edns, 0, "no OPT record (or not version 0) in the reply")
        self.assertEqual(r.payload, max(payload, 512))
        self.assertEqual(bool(r.ednsflags & dns.flags.DO), do)

    def test_rcodes_and_opt_record(self):
        srv = self.start()
        nxdomain, nodata = "nosuch.example.com", "txtonly.example.com"
        notify = with_opcode(query(rdtype="SOA", name="example.com"), dns.opcode.NOTIFY)
        # (what, request, rcode, OPT in the reply; when it is, the payload and DO sent)
        cases = []
        for payload in (0, 1, 511, 512, 513, 4096):
            for do in (False, True):
                cases.append(("payload %d DO %s" % (payload, do),
                              query(payload=payload, do=do), dns.rcode.NOERROR, True,
                              payload, do))
        cases += [
            ("no EDNS, no OPT", query(edns=False), dns.rcode.NOERROR, False, 0, False),
            ("REFUSED: no zone", query("www.example.org", payload=512), dns.rcode.REFUSED,
             True, 512, False),
            ("REFUSED without EDNS", query("www.example.org", edns=False), dns.rcode.REFUSED,
             False, 0, False),
            ("class CH", query("version.bind", "TXT", payload=512, rdclass="CH"),
             dns.rcode.REFUSED, True, 512, False),
            ("class CH in a served zone", query(rdclass="CH", payload=512, do=True),
             dns.rcode.REFUSED, True, 512, True),
            ("class NONE", query(rdclass="NONE", payload=512), dns.rcode.REFUSED, True, 512,
             False),
            ("NOTIMP: opcode UPDATE", with_opcode(query(payload=512, do=True),
                                                  dns.opcode.UPDATE),
             dns.rcode.NOTIMP, True, 512, True),
            ("NOTIMP without EDNS", with_opcode(query(edns=False), dns.opcode.STATUS),
             dns.rcode.NOTIMP, False, 0, False),
            ("BADVERS", with_additional(query(edns=False), [opt_rr(512, version=1)]),
             dns.rcode.BADVERS, True, 512, False),
            ("NXDOMAIN", query(nxdomain, payload=512), dns.rcode.NXDOMAIN, True, 512, False),
            ("NODATA", query(nodata, payload=512), dns.rcode.NOERROR, True, 512, False),
            ("FORMERR: no question", header_only(0, [opt_rr(1400, do=True)]),
             dns.rcode.FORMERR, True, 1400, True),
            ("FORMERR: two questions", header_only(2, [opt_rr(512)]), dns.rcode.FORMERR,
             True, 512, False),
            ("FORMERR: a record after the OPT does not read",
             with_additional(query(edns=False), [opt_rr(512), b"\x00\x00\x01"]),
             dns.rcode.FORMERR, True, 512, False),
            # Zone transfers: this server transfers no zones.
            ("AXFR", query("example.com", "AXFR", payload=512), dns.rcode.REFUSED, True, 512,
             False),
            ("IXFR", query("example.com", "IXFR", payload=512), dns.rcode.REFUSED, True, 512,
             False),
            ("AXFR without EDNS", query("example.com", "AXFR", edns=False), dns.rcode.REFUSED,
             False, 0, False),
            # This server is nobody's secondary: it takes NOTIFY from no one.
            ("NOTIFY", notify, dns.rcode.REFUSED, True, 1232, False),
            # COOKIE: 8 bytes (client cookie) or 16 to 40 (with a server cookie).
            ("COOKIE of 8 bytes", query(options=[dns.edns.GenericOption(10, COOKIE[:8])]),
             dns.rcode.NOERROR, True, 1232, False),
            ("COOKIE of 16 bytes", query(options=[dns.edns.GenericOption(10, COOKIE[:16])]),
             dns.rcode.NOERROR, True, 1232, False),
            ("COOKIE of 40 bytes", query(options=[dns.edns.GenericOption(10, COOKIE[:40])]),
             dns.rcode.NOERROR, True, 1232, False),
            ("COOKIE of 7 bytes", query(options=[dns.edns.GenericOption(10, COOKIE[:7])]),
             dns.rcode.FORMERR, True, 1232, False),
            ("COOKIE of 12 bytes", query(options=[dns.edns.GenericOption(10, COOKIE[:12])]),
             dns.rcode.FORMERR, True, 1232, False),
            ("COOKIE of 41 bytes",
             query(options=[dns.edns.GenericOption(10, COOKIE[:40] + b"\x29")]),
             dns.rcode.FORMERR, True, 1232, False),
            # TSIG must be the last record; where it is last this server answers as if
            # it were not there (it knows no keys).
            ("TSIG before the OPT record",
             with_additional(query(edns=False), [tsig_rr(), opt_rr(512)]), dns.rcode.FORMERR,
             True, 512, False),
            ("TSIG last", with_additional(query(edns=False), [opt_rr(512), tsig_rr()]),
             dns.rcode.NOERROR, True, 512, False),
        ]
        # Meta types as the question: 0, OPT and TSIG can never be asked for (FORMERR);
        # TKEY, MAILB and MAILA are questions this server does not implement (NOTIMP).
        for qtype, rcode in ((0, dns.rcode.FORMERR), (41, dns.rcode.FORMERR),
                             (250, dns.rcode.FORMERR), (249, dns.rcode.NOTIMP),
                             (253, dns.rcode.NOTIMP), (254, dns.rcode.NOTIMP)):
            cases.append(("meta type %d" % qtype, with_qtype(query(payload=512), qtype), rcode,
                          True, 512, False))
        for tcp in (False, True):
            for what, wire, rcode, want_opt, payload, do in cases:
                with self.subTest(what, tcp=tcp):
                    r = self.exchange(srv, wire, tcp)
                    self.assertEqual(r.id, struct.unpack("!H", wire[:2])[0])
                    self.assertEqual(r.rcode(), rcode)
                    self.check_opt(r, want_opt, payload, do)
                    if rcode != dns.rcode.NOERROR:
                        self.assertEqual(len(r.answer), 0)
        # The records of a NOERROR answer and of the two negative answers.
        r = self.exchange(srv, query(payload=512), False)
        self.assertEqual([rd.address for rd in r.answer[0]], ["192.0.2.1"])
        for name in (nxdomain, nodata):
            r = self.exchange(srv, query(name, payload=512), False)
            self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)

    def test_options_echoed_on_every_path(self):
        srv = self.start()
        cookie = dns.edns.GenericOption(10, COOKIE[:8])
        subnet = dns.edns.ECSOption("81.2.69.142", 32)
        for what, name, rdtype, rcode in [
                ("answer", "www.example.com", "A", dns.rcode.NOERROR),
                ("NXDOMAIN", "nosuch.example.com", "A", dns.rcode.NXDOMAIN),
                ("REFUSED", "www.example.org", "A", dns.rcode.REFUSED),
                ("AXFR", "example.com", "AXFR", dns.rcode.REFUSED)]:
            with self.subTest(what):
                r = self.exchange(srv, query(name, rdtype, options=[subnet, cookie]), False)
                self.assertEqual(r.rcode(), rcode)
                # The client cookie comes back alone: no server cookie.
                self.assertEqual([o.otype for o in r.options], [dns.edns.ECS, 10])
                self.assertEqual(r.options[1].to_wire(), COOKIE[:8])
                # An answer made for no one in particular is scoped 0.
                if rcode == dns.rcode.REFUSED:
                    self.assertEqual(subnet_option(r).scopelen, 0)

    def test_subnet_of_source_prefix_zero_is_scoped_zero(self):
        for mode in ("legacy", "network"):
            with self.subTest(mode):
                srv = self.start(mode)
                for address in ("0.0.0.0", "::"):
                    for tcp in (False, True):
                        r = self.exchange(srv, query(options=[dns.edns.ECSOption(address, 0)]),
                                          tcp)
                        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                        opt = subnet_option(r)
                        self.assertEqual((opt.srclen, opt.scopelen), (0, 0), (address, tcp))
                # A subnet that is used keeps its scope (/16 in legacy mode, the
                # database's network in network mode).
                gb = [dns.edns.ECSOption("81.2.69.142", 32)]
                r = self.exchange(srv, query(options=gb), False)
                self.assertEqual([rd.address for rd in r.answer[0]], ["192.0.2.10"])
                scope = subnet_option(r).scopelen
                self.assertEqual(scope, 16) if mode == "legacy" else self.assertGreater(scope, 0)
                self.stop_server(srv)


if __name__ == "__main__":
    waypost_test.main()
