"""Limits against clients that try to exhaust the server, with the real binary: the query
counter's label values, the process log under a flood of failing lookups, DNS over TCP
when one client holds many connections, and the HTTP status interface under idle and
flooding connections. Every case is bounded to a few seconds."""

import http.client
import json
import os
import re
import select
import resource
import shutil
import socket
import struct
import tempfile
import threading
import time
import urllib.request

import dns.edns
import dns.message
import dns.rcode
import dns.rdatatype

import waypost_test

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
GEOIP_DATA = os.path.join(REPO, "tests", "data", "geoip")

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ country region",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.europe": {"a": [["192.0.2.2"]]},
    },
}


def metrics_text(port, timeout=5):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=timeout) as resp:
        return resp.read().decode()


def query_series(text):
    """The dns_queries_total series of a /metrics page: {(zone, qtype, qname, rcode): value}."""
    series = {}
    for line in text.splitlines():
        if line.startswith("dns_queries_total{"):
            labels = dict(re.findall(r'(\w+)="([^"]*)"', line[:line.index("}")]))
            key = (labels["zone"], labels["qtype"], labels["qname"], labels["rcode"])
            series[key] = float(line.rsplit(" ", 1)[1])
    return series


def udp_burst(port, messages, timeout=5.0):
    """Sends every wire message over one UDP socket, a hundred at a time; returns the
    replies received (parsed)."""
    replies = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        for start in range(0, len(messages), 100):
            batch = messages[start:start + 100]
            for wire in batch:
                s.sendto(wire, ("127.0.0.1", port))
            for _ in batch:
                try:
                    replies.append(dns.message.from_wire(s.recv(65535), ignore_trailing=True))
                except socket.timeout:
                    break
    return replies


class MetricsLabelTest(waypost_test.TestCase):
    def test_unknown_types_share_one_series(self):
        for detailed in ("false", "true"):
            with self.subTest(DetailedMetrics=detailed):
                srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)},
                                        config_files={"waypost.conf":
                                                      "[DNS]\nDetailedMetrics = %s\n" % detailed})
                srv.query("www.example.com", "A")
                before = query_series(metrics_text(srv.http_port))
                # 1,000 distinct types, none of which the server holds records of.
                wires = []
                for i, qtype in enumerate(range(1000, 2000)):
                    q = dns.message.make_query("www.example.com", qtype)
                    q.id = i
                    wires.append(q.to_wire())
                replies = udp_burst(srv.port, wires)
                self.assertEqual(len(replies), 1000)
                self.assertTrue(all(r.rcode() == dns.rcode.NOERROR for r in replies))
                after = query_series(metrics_text(srv.http_port))
                added = set(after) - set(before)
                self.assertLessEqual(len(added), 3, sorted(added))
                qname = "www" if detailed == "true" else "_"
                self.assertEqual(after.get(("example.com", "other", qname, "NOERROR")), 1000,
                                 sorted(after))
                # The types the server answers keep their own series.
                self.assertIn(("example.com", "A", qname, "NOERROR"), after)
                self.stop_server(srv)


def raise_descriptor_limit():
    """Lets this test process hold the thousands of sockets the cases open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect_from(source, port, timeout=3.0):
    """A TCP connection to 127.0.0.1:port from the loopback address `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_server(sock, timeout):
    """True when the server closes `sock` (end of stream or reset) within `timeout`."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


# The DNS TCP limits (src/server/listener.h).
TCP_TABLE = 512
TCP_PER_SOURCE = 64
TCP_PER_NETWORK = 128
# A message incomplete this long no longer counts as work in progress when room is needed.
TCP_PARTIAL_GRACE = 0.5


def tcp_probe(port, source, timeout=2.0):
    """Asks www.example.com A over TCP from `source` on a new connection, opening another
    when the server closes one at once (room is made as messages grow stale); returns
    (seconds until the answer, the answer), or (None, None) when none came within
    `timeout`."""
    q = dns.message.make_query("www.example.com", "A")
    start = time.monotonic()
    while True:
        left = timeout - (time.monotonic() - start)
        if left <= 0:
            return None, None
        try:
            with connect_from(source, port, timeout=left) as s:
                s.sendall(waypost_test.tcp_frame(q.to_wire()))
                r = dns.message.from_wire(waypost_test.tcp_read_message(s))
            return time.monotonic() - start, r
        except (EOFError, OSError):
            time.sleep(0.05)


class TcpHolders:
    """Clients that hold DNS-over-TCP connections: `per_address` from each address, each
    one "idle" (sends nothing), "one_byte" (the first byte of a length prefix and nothing
    more) or "trickle" (a length prefix of 512, then a byte of the message every 0.3 s).
    A connection the server closes is opened again at the next round (every 0.5 s), as a
    client that means to keep the table full would. Runs on a thread of its own."""

    def __init__(self, port, addresses, per_address, kind):
        self.port, self.addresses, self.per_address, self.kind = port, addresses, per_address, kind
        self.socks = {a: [] for a in addresses}
        self.opened = 0
        self.first_round = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def __enter__(self):
        self._thread.start()
        self.first_round.wait(60)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for socks in self.socks.values():
            for s in socks:
                s.close()

    def _open(self, address):
        try:
            s = connect_from(address, self.port, timeout=1.0)
            if self.kind == "one_byte":
                s.sendall(b"\x00")
            elif self.kind == "trickle":
                s.sendall(b"\x02\x00")
            s.setblocking(False)
            self.socks[address].append(s)
            self.opened += 1
        except OSError:
            pass

    def _run(self):
        next_round = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_round:
                for address, socks in self.socks.items():
                    # Those the server closed go; the others stay.
                    for s in list(socks):
                        try:
                            closed = s.recv(1) == b""
                        except BlockingIOError:
                            closed = False
                        except OSError:
                            closed = True
                        if closed:
                            socks.remove(s)
                            s.close()
                    while len(socks) < self.per_address and not self._stop.is_set():
                        before = len(socks)
                        self._open(address)
                        if len(socks) == before:
                            break
                self.first_round.set()
                next_round = now + 0.5
            if self.kind == "trickle":
                for socks in self.socks.values():
                    for s in socks:
                        try:
                            s.send(b"\x00")
                        except OSError:
                            pass
            self._stop.wait(0.3)


class TcpConnectionTableTest(waypost_test.TestCase):
    def test_held_connections_keep_no_one_out(self):
        """Clients hold connections idle, with one byte of a message, or trickling one:
        another client is answered within 2 s every time, and so is a new connection from
        a holder's own address."""
        raise_descriptor_limit()
        placements = {
            "one address": ["127.0.0.2"],
            "ten addresses of one /24": ["127.0.0.%d" % i for i in range(2, 12)],
            "ten networks": ["127.0.%d.2" % i for i in range(10, 20)],
        }
        for kind in ("idle", "one_byte", "trickle"):
            for placement, addresses in placements.items():
                with self.subTest(kind=kind, placement=placement):
                    srv = self.start_server(zones={"example.com.json": json.dumps(ZONE)})
                    with TcpHolders(srv.port, addresses, TCP_PER_SOURCE, kind) as holders:
                        self.assertGreaterEqual(holders.opened, min(TCP_TABLE, 64 * len(addresses)) // 4)
                        # The holders' messages grow stale.
                        time.sleep(TCP_PARTIAL_GRACE + 0.3)
                        for source in ["127.1.0.1"] * 5 + [addresses[0]]:
                            took, r = tcp_probe(srv.port, source)
                            self.assertIsNotNone(took, "no answer for %s" % source)
                            self.assertLess(took, 2.0)
                            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                            self.assertEqual(r.answer[0][0].address, "192.0.2.1")
                    self.stop_server(srv)

    def test_idle_connections_make_room_source_network_and_table(self):
        raise_descriptor_limit()
        srv = self.start_server(zones={"example.com.json": json.dumps(ZONE)})
        held = []
        try:
            # One source past its share: each connection beyond it takes the place of that
            # source's own connection idle longest.
            first = [connect_from("127.0.2.2", srv.port) for _ in range(TCP_PER_SOURCE)]
            extra = [connect_from("127.0.2.2", srv.port) for _ in range(3)]
            held += first + extra
            for s in first[:3]:
                self.assertTrue(closed_by_server(s, 3.0))
            for s in extra:
                self.assertFalse(closed_by_server(s, 0.1))
            # One network past its share: three addresses of 127.0.3.0/24 hold 128 at most.
            net = [connect_from("127.0.3.%d" % (2 + i % 3), srv.port) for i in range(192)]
            held += net
            self.assertTrue(all(closed_by_server(s, 3.0) for s in net[:64]))
            self.assertFalse(any(closed_by_server(s, 0.01) for s in net[64:]))
            # Nine more networks fill the table and more.
            for i in range(4, 13):
                held += [connect_from("127.0.%d.2" % i, srv.port) for _ in range(TCP_PER_SOURCE)]
            # The connections idle longest made room: the first source's.
            self.assertTrue(closed_by_server(first[3], 3.0))
            # A client at another address is answered over TCP at once.
            start = time.monotonic()
            with connect_from("127.0.200.1", srv.port) as s:
                q = dns.message.make_query("www.example.com", "A")
                s.sendall(waypost_test.tcp_frame(q.to_wire()))
                r = dns.message.from_wire(waypost_test.tcp_read_message(s))
            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
            self.assertEqual(r.answer[0][0].address, "192.0.2.1")
            self.assertLess(time.monotonic() - start, 2.0)
            # The table never held more than its size.
            gone = sum(1 for s in held if closed_by_server(s, 0.01))
            self.assertGreaterEqual(gone, len(held) - TCP_TABLE)
        finally:
            for s in held:
                s.close()


# The HTTP limits (src/http/connections.h).
HTTP_CONNECTIONS = 256


def http_get(port, target, timeout):
    """One GET on a fresh connection; (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


class HttpConnectionTest(waypost_test.TestCase):
    def test_a_fresh_request_is_served_beside_600_idle_connections(self):
        raise_descriptor_limit()
        srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)})
        idle = []
        try:
            for _ in range(600):
                idle.append(socket.create_connection(("127.0.0.1", srv.http_port), timeout=3))
            # One of them has begun a request and stalls: it holds no worker either.
            idle[-1].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
            start = time.monotonic()
            status, body = http_get(srv.http_port, "/metrics", timeout=2)
            self.assertLess(time.monotonic() - start, 2.0)
            self.assertEqual(status, 200)
            self.assertIn("waypost_instance_info", body)
            status, body = http_get(srv.http_port, "/version", timeout=2)
            self.assertEqual(status, 200)
            # The server held no more than its limit: the oldest idle ones were closed.
            self.assertTrue(closed_by_server(idle[0], 2.0))
        finally:
            for s in idle:
                s.close()

    def test_a_descriptor_flood_leaves_dns_and_zone_reading_working(self):
        raise_descriptor_limit()
        limit = 4096
        srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)},
                                nofile=limit)
        stop = threading.Event()
        counts = {"connected": 0}

        def flood():
            # Keeps limit + 500 connections open or opening (non-blocking connects, so a
            # full accept queue holds none of them up), more than the server's whole
            # limit, and opens a new one for every one the server closes.
            poller = select.poll()
            by_fd = {}
            while not stop.is_set():
                while len(by_fd) < limit + 500:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", srv.http_port))
                    by_fd[s.fileno()] = [s, False]
                    poller.register(s, select.POLLOUT | select.POLLIN)
                for fd, ev in poller.poll(50):
                    entry = by_fd[fd]
                    if ev & (select.POLLIN | select.POLLERR | select.POLLHUP):
                        poller.unregister(fd)
                        del by_fd[fd]
                        entry[0].close()
                    elif ev & select.POLLOUT and not entry[1]:
                        entry[1] = True  # connected: from now on only its end matters
                        counts["connected"] += 1
                        poller.modify(fd, select.POLLIN)
            for s, _ in by_fd.values():
                s.close()

        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            # The flood runs for a while (an unbounded server reaches its limit in about
            # two seconds) while the server's descriptors are counted.
            most = 0
            deadline = time.monotonic() + 2.5
            while time.monotonic() < deadline or counts["connected"] <= limit:
                most = max(most, len(os.listdir("/proc/%d/fd" % srv.proc.pid)))
                time.sleep(0.1)
            # The HTTP interface holds its share, an eighth of the limit, and little else
            # is open.
            self.assertLess(most, limit // 4)
            # DNS over TCP answers.
            r = srv.query("www.example.com", "A", tcp=True, timeout=2)
            self.assertEqual(r.answer[0][0].address, "192.0.2.1")
            # A zone edit is applied within 3 seconds.
            zone = json.loads(json.dumps(ZONE))
            zone["serial"] = 2
            zone["data"]["www"]["a"] = [["192.0.2.99"]]
            srv.write_file("example.com.json", json.dumps(zone))
            deadline = time.monotonic() + 3.0
            seen = None
            while time.monotonic() < deadline:
                seen = srv.query("www.example.com", "A", timeout=1).answer[0][0].address
                if seen == "192.0.2.99":
                    break
                time.sleep(0.1)
            self.assertEqual(seen, "192.0.2.99", srv.log()[-2000:])
            r = srv.query("www.example.com", "A", tcp=True, timeout=2)
            self.assertEqual(r.answer[0][0].address, "192.0.2.99")
        finally:
            stop.set()
            flooder.join()
        self.assertNotIn("too many open files", srv.log())
        # The interface serves again once the flood is over (within a few seconds: the
        # flood's last connections may still be in the accept queue).
        deadline = time.monotonic() + 5.0
        while True:
            try:
                status, _ = http_get(srv.http_port, "/version", timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.assertEqual(status, 200)


def zone_of_labels(labels, address):
    """A zone of `labels` labels: the apex, www (at `address`) and h1, h2, ..."""
    zone = json.loads(json.dumps(ZONE))
    del zone["targeting"]
    zone["data"] = {"": {"ns": ["ns1.example.com."]}, "www": {"a": [[address]]}}
    for i in range(1, labels - 1):
        zone["data"]["h%d" % i] = {"a": [["192.0.2.%d" % (i % 250 + 1)]]}
    return json.dumps(zone)


def wait_answer(srv, name, address, timeout):
    """Asks for name's A record until it is `address` or `timeout` has passed; returns
    the last address seen and the seconds it took."""
    start = time.monotonic()
    seen = None
    while True:
        r = srv.query(name, "A", timeout=1)
        seen = r.answer[0][0].address if r.answer else None
        if seen == address or time.monotonic() - start > timeout:
            return seen, time.monotonic() - start
        time.sleep(0.05)


def proc_field(pid, name, field):
    """A number from /proc/PID/NAME ("status": "VmHWM:" in kB, "io": "rchar:" in bytes)."""
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    raise KeyError(field)


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ZoneFileLimitTest(waypost_test.TestCase):
    def test_a_file_far_over_the_label_limit_is_cut_short_and_not_read_again(self):
        cap = 10000
        srv = self.start_server(config_files={"waypost.conf": "[Zones]\nMaxLabels = %d\n" % cap},
                                zones={"example.com.json": zone_of_labels(10, "192.0.2.1")})
        pid = srv.proc.pid
        peak_before = proc_field(pid, "status", "VmHWM:") * 1024
        # 100 times the limit: 38 MB of JSON that would take about half a gigabyte and
        # many seconds to build whole.
        big = zone_of_labels(cap * 100, "192.0.2.2")
        srv.write_file("example.com.json", big)
        self.assertTrue(srv.wait_log("more than the %d labels a zone may hold" % cap, timeout=60),
                        srv.log()[-2000:])
        growth = proc_field(pid, "status", "VmHWM:") * 1024 - peak_before
        self.assertLess(growth, 100 << 20, "peak grew by %d bytes" % growth)
        self.assertEqual(srv.query("www.example.com").answer[0][0].address, "192.0.2.1")

        # Later passes (one every 2 s) do not read the refused file again. (The pass after
        # the refusal may, when the file changed within the clock tick of its read.)
        time.sleep(2.5)
        read_before = proc_field(pid, "io", "rchar:")
        cpu_before = cpu_seconds(pid)
        time.sleep(3 * 2 + 0.5)
        read = proc_field(pid, "io", "rchar:") - read_before
        cpu = cpu_seconds(pid) - cpu_before
        self.assertLess(read, len(big) // 10, "%d bytes read in three passes" % read)
        self.assertEqual(srv.log().count("more than the %d labels" % cap), 1)
        print("peak growth %.1f MB; three later passes: %d bytes read, %.2f s CPU"
              % (growth / 1e6, read, cpu))

        # Touched: read (and refused) once more, then left alone again.
        os.utime(os.path.join(srv.config_dir, "example.com.json"))
        self.assertTrue(srv.wait_log("Reloading example.com.json", timeout=10))
        self.assertTrue(waypost_test.wait_for(
            lambda: srv.log().count("more than the %d labels" % cap) == 2, timeout=30))
        time.sleep(2.5)
        read_before = proc_field(pid, "io", "rchar:")
        time.sleep(2 * 2 + 0.5)
        self.assertLess(proc_field(pid, "io", "rchar:") - read_before, len(big) // 10)

    def test_a_zone_above_the_label_limit_is_refused_and_the_old_one_serves(self):
        srv = self.start_server(config_files={"waypost.conf": "[Zones]\nMaxLabels = 50\n"},
                                zones={"example.com.json": zone_of_labels(50, "192.0.2.1")})
        self.assertEqual(srv.query("www.example.com").answer[0][0].address, "192.0.2.1")
        self.assertEqual(srv.query("h48.example.com").rcode(), dns.rcode.NOERROR)
        srv.write_file("example.com.json", zone_of_labels(51, "192.0.2.51"))
        self.assertTrue(srv.wait_log("more than the 50 labels a zone may hold "
                                     "([Zones] MaxLabels)", timeout=5), srv.log()[-2000:])
        self.assertIn("error reading zone 'example.com'", srv.log())
        # The version loaded before is in service.
        self.assertEqual(srv.query("www.example.com").answer[0][0].address, "192.0.2.1")
        self.assertEqual(srv.query("h49.example.com").rcode(), dns.rcode.NXDOMAIN)
        # One within the limit is taken.
        srv.write_file("example.com.json", zone_of_labels(20, "192.0.2.20"))
        seen, _ = wait_answer(srv, "www.example.com", "192.0.2.20", timeout=5)
        self.assertEqual(seen, "192.0.2.20")

    def test_a_zone_that_loads_long_does_not_hold_back_an_edit_of_another(self):
        # 100,000 labels take seconds to read in this build (a million take 7 to 14 s in
        # a release build), far more than the bound below.
        big_labels = 100000
        srv = self.start_server(zones={"a-big.example.json": zone_of_labels(10, "192.0.2.1"),
                                       "b-small.example.json": zone_of_labels(3, "192.0.2.1")})
        srv.write_file("a-big.example.json", zone_of_labels(big_labels, "192.0.2.2"))
        self.assertTrue(srv.wait_log("Reloading a-big.example.json", timeout=5))
        srv.write_file("b-small.example.json", zone_of_labels(3, "192.0.2.3"))
        seen, took = wait_answer(srv, "www.b-small.example", "192.0.2.3", timeout=3)
        self.assertEqual(seen, "192.0.2.3", srv.log()[-2000:])
        self.assertLess(took, 3.0)
        # The big zone arrives once it is read; the old version served meanwhile.
        seen, _ = wait_answer(srv, "www.a-big.example", "192.0.2.2", timeout=120)
        self.assertEqual(seen, "192.0.2.2", srv.log()[-2000:])
        self.assertEqual(srv.query("h%d.a-big.example" % (big_labels - 2)).rcode(),
                         dns.rcode.NOERROR)


class LookupErrorLogTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-limits-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def corrupt_city_database(self):
        """A directory with MaxMind's City test database whose search tree is broken: the
        first node's records point past the end of the file, so every lookup fails."""
        d = os.path.join(self.tmp, "geoip")
        os.makedirs(d)
        with open(os.path.join(GEOIP_DATA, "GeoIP2-City-Test.mmdb"), "rb") as f:
            data = bytearray(f.read())
        data[0:8] = b"\xff" * 8
        with open(os.path.join(d, "GeoIP2-City.mmdb"), "wb") as f:
            f.write(data)
        return d

    def test_a_failing_lookup_logs_a_line_a_minute(self):
        conf = "[GeoIP]\nDirectory = %s\n" % self.corrupt_city_database()
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        wires = []
        for i in range(100):
            q = dns.message.make_query("www.example.com", "A",
                                       options=[dns.edns.ECSOption("81.2.%d.1" % i, 24)])
            q.id = i
            wires.append(q.to_wire())
        replies = udp_burst(srv.port, wires)
        # Without a location the client gets the "@" variant.
        self.assertEqual(len(replies), 100)
        self.assertTrue(all(r.answer[0][0].address == "192.0.2.1" for r in replies))
        _, log = self.stop_server(srv)
        lines = [l for l in log.splitlines() if "Could not lookup" in l]
        self.assertGreaterEqual(len(lines), 1, log)
        self.assertLessEqual(len(lines), 2, log)


if __name__ == "__main__":
    waypost_test.main()
