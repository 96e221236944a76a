"""Response rate limiting ([RRL]) and minimal answers to ANY ([DNS] MinimalANY): the real
binary on 127.0.0.1, flooded over UDP with dnspython messages from one socket (every flood
at most 300 queries, sent in well under 2 seconds), asked over TCP meanwhile."""

import json
import os
import re
import shutil
import socket
import tempfile
import time
import urllib.request

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

import waypost_test

ZONE = {
    "serial": 1,
    "ttl": 600,
    "data": {
        "": {"ns": ["ns1.example.com."], "a": [["192.0.2.1"]]},
        "www": {"a": [["192.0.2.10"]]},
        "multi": {"a": [["192.0.2.20"]], "aaaa": [["2001:db8::20"]],
                  "txt": ["a text"], "mx": [{"preference": 10, "mx": "mx.example.com."}]},
    },
}
ZONES = {"example.com.json": json.dumps(ZONE)}

FLOOD_RRL = "[RRL]\nResponsesPerSecond = 10\nWindow = 1\nSlip = 2\n"
FLOOD_SIZE = 300


def metric(srv, action):
    url = "http://127.0.0.1:%d/metrics" % srv.http_port
    with urllib.request.urlopen(url, timeout=5) as resp:
        text = resp.read().decode()
    m = re.search(r'^waypost_rrl_actions_total\{action="%s"\} (\S+)$' % action, text, re.M)
    return float(m.group(1)) if m else None


class Flood:
    """What came back of one flood: full replies, slipped (TC, empty) replies, and the
    queries that got no reply."""

    def __init__(self, full, slipped, dropped, sent):
        self.full, self.slipped, self.dropped, self.sent = full, slipped, dropped, sent


class RRLTest(waypost_test.TestCase):
    def flood(self, srv, names, rdtype="A", want_rcode=dns.rcode.NOERROR, during=None):
        """Sends FLOOD_SIZE UDP queries for `names` (in turn) from one socket as fast as it
        goes, calls `during` (if given) once they are sent, then collects the replies."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.connect(("127.0.0.1", srv.port))
        replies = {}

        def take(data):
            r = dns.message.from_wire(data)
            replies[r.id] = r

        start = time.monotonic()
        sock.setblocking(False)
        for i in range(FLOOD_SIZE):
            q = dns.message.make_query(names[i % len(names)], rdtype, use_edns=0, payload=1232)
            q.id = i
            sock.send(q.to_wire())
            # Replies are read as they come, so that none is lost to a full socket buffer.
            while True:
                try:
                    take(sock.recv(65535))
                except BlockingIOError:
                    break
        self.assertLess(time.monotonic() - start, 2.0)
        if during:
            during()
        sock.settimeout(1.0)
        while len(replies) < FLOOD_SIZE:
            try:
                take(sock.recv(65535))
            except socket.timeout:
                break
        full = slipped = 0
        for r in replies.values():
            self.assertEqual(len(r.question), 1)
            self.assertEqual(r.rcode(), want_rcode)
            self.assertEqual(r.edns, 0, "the OPT record is kept")
            if r.flags & dns.flags.TC:
                self.assertEqual((r.answer, r.authority), ([], []), "a slip is empty")
                slipped += 1
            else:
                if want_rcode != dns.rcode.REFUSED:
                    self.assertTrue(r.answer or r.authority)
                full += 1
        return Flood(full, slipped, FLOOD_SIZE - len(replies), FLOOD_SIZE)

    def check_limited(self, f):
        self.assertTrue(10 <= f.full <= 30, vars(f))
        limited = f.sent - f.full
        # Slip 2: every second limited reply of the bucket slips.
        self.assertTrue(0.4 * limited <= f.slipped <= 0.6 * limited, vars(f))

    def test_flood_is_limited_per_bucket(self):
        log_path = os.path.join(self._tmp(), "query.log")
        conf = FLOOD_RRL + "[QueryLog]\nPath = %s\n" % log_path
        srv = self.start_server(config_files={"waypost.conf": conf}, zones=ZONES, http=True)
        began = time.monotonic()
        tcp = []
        cases = [
            # (what, names, rcode): answers by name and type, errors by zone (many names
            # are one bucket), REFUSED by the network alone (any name outside the zones).
            ("answers", ["www.example.com."], dns.rcode.NOERROR),
            ("NXDOMAIN of many names", ["n%d.example.com." % i for i in range(50)],
             dns.rcode.NXDOMAIN),
            ("REFUSED", ["x%d.example.org." % i for i in range(50)], dns.rcode.REFUSED),
        ]
        floods = []
        for what, names, rcode in cases:
            with self.subTest(what):
                during = None
                if what == "answers":
                    # TCP is never limited: asked while the bucket is in debt.
                    during = lambda: tcp.append(srv.query("www.example.com.", "A", tcp=True))
                f = self.flood(srv, names, want_rcode=rcode, during=during)
                floods.append(f)
                self.check_limited(f)
        self.assertEqual(len(tcp), 1)
        self.assertFalse(tcp[0].flags & dns.flags.TC)
        self.assertEqual(len(tcp[0].answer), 1)

        slips = sum(f.slipped for f in floods)
        drops = sum(f.dropped for f in floods)
        self.assertEqual(metric(srv, "slip"), slips)
        self.assertEqual(metric(srv, "drop"), drops)
        self.assertEqual(metric(srv, "would_limit"), 0)

        # The debt of a flood is paid off after Window (1 s): 2 seconds on, a full answer.
        time.sleep(2.0)
        r = srv.query("www.example.com.", "A")
        self.assertFalse(r.flags & dns.flags.TC)
        self.assertEqual(len(r.answer), 1)

        # The query log tells each limited reply (the REFUSED ones are not logged).
        entries = self.read_log(log_path, 2 * FLOOD_SIZE + 2)
        counts = {}
        for e in entries:
            counts[e["RateLimited"]] = counts.get(e["RateLimited"], 0) + 1
        self.assertEqual(counts.get("slip", 0), floods[0].slipped + floods[1].slipped)
        self.assertEqual(counts.get("drop", 0), floods[0].dropped + floods[1].dropped)
        tcp_entries = [e for e in entries if e["IsTCP"]]
        self.assertEqual([e["RateLimited"] for e in tcp_entries], [""])

        # One log line a second at most for the network, whatever the floods.
        lines = srv.log().count("rate limiting 127.0.0.0/24:")
        self.assertGreaterEqual(lines, 1)
        self.assertLessEqual(lines, int(time.monotonic() - began) + 2)

    def test_exempt_network_is_answered(self):
        conf = FLOOD_RRL + "Exempt = 10.0.0.0/8, 127.0.0.0/8\n"
        srv = self.start_server(config_files={"waypost.conf": conf}, zones=ZONES, http=True)
        f = self.flood(srv, ["www.example.com."])
        self.assertEqual((f.full, f.slipped, f.dropped), (FLOOD_SIZE, 0, 0))
        self.assertEqual(metric(srv, "drop"), 0)

    def test_log_only_answers_and_counts(self):
        conf = FLOOD_RRL + "LogOnly = true\n"
        srv = self.start_server(config_files={"waypost.conf": conf}, zones=ZONES, http=True)
        f = self.flood(srv, ["www.example.com."])
        self.assertEqual((f.full, f.slipped, f.dropped), (FLOOD_SIZE, 0, 0))
        self.assertGreaterEqual(metric(srv, "would_limit"), FLOOD_SIZE - 30)
        self.assertEqual(metric(srv, "slip"), 0)
        self.assertTrue(srv.wait_log("rate limiting 127.0.0.0/24: answers above 10 a second "
                                     "would be limited"))

    def test_off_by_default(self):
        srv = self.start_server(zones=ZONES, http=True)
        f = self.flood(srv, ["www.example.com."])
        self.assertEqual((f.full, f.slipped, f.dropped), (FLOOD_SIZE, 0, 0))
        self.assertIsNone(metric(srv, "drop"))

    def test_minimal_any(self):
        every = {dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.TXT, dns.rdatatype.MX}
        cases = [
            # (config, over TCP, the RRset types of the answer to ANY for multi)
            ("[DNS]\nMinimalANY = true\n", False, {dns.rdatatype.A}),
            ("[DNS]\nMinimalANY = true\n", True, every),
            ("", False, every),
        ]
        for conf, tcp, want in cases:
            with self.subTest(conf=conf, tcp=tcp):
                srv = self.start_server(config_files={"waypost.conf": conf}, zones=ZONES)
                r = srv.query("multi.example.com.", "ANY", tcp=tcp)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual({rrset.rdtype for rrset in r.answer}, want)
                self.stop_server(srv)

    def _tmp(self):
        d = tempfile.mkdtemp(prefix="waypost-rrl-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def read_log(self, path, want, timeout=10.0):
        """The query log's entries once it holds `want` of them (or the time-out)."""
        return [json.loads(line) for line in waypost_test.read_log_lines(path, want, timeout)]


if __name__ == "__main__":
    waypost_test.main()
