"""Values are served as written or refused with a reason: SOA serials over the whole
unsigned 32-bit range, record data that could never be sent, configuration files that
are not regular files, the query log on a disk that fills; and -checkconfig reports
what start-up reports. The real binary on 127.0.0.1, asked with dnspython."""

import json
import os
import shutil
import subprocess
import tempfile
import time

import avro.datafile
import avro.io
import dns.rcode

import waypost_test
from waypost_test import BINARY, run_binary


def apex_zone(**options):
    z = {"data": {"": {"ns": ["ns1.example.net."]}, "www": {"a": [["192.0.2.1"]]}}}
    z.update(options)
    return z


class TempDirTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="waypost-checks-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text, mode="w"):
        path = os.path.join(self.dir, name)
        with open(path, mode) as f:
            f.write(text)
        return path


class SerialTest(TempDirTest):
    # (zone file text of "serial", served serial or None when the zone is refused)
    CASES = [
        ("2147483648", 2147483648),
        ("4294967295", 4294967295),
        ("\"4294967295\"", 4294967295),
        ("0", 0),
        ("4294967296", None),
        ("-1", None),
        ("1.5", None),
    ]

    def zone_text(self, serial):
        return json.dumps(apex_zone())[:-1] + ", \"serial\": %s}" % serial

    def test_serials_are_served_as_written_or_refused(self):
        zones = {"z%d.example.json" % i: self.zone_text(serial)
                 for i, (serial, _) in enumerate(self.CASES)}
        srv = self.start_server(zones=zones)
        for i, (serial, want) in enumerate(self.CASES):
            with self.subTest(serial=serial):
                r = srv.query("z%d.example" % i, "SOA")
                if want is None:
                    self.assertEqual(r.rcode(), dns.rcode.REFUSED)
                    self.assertIn("z%d.example.json: serial: %s is not an integer from 0 to "
                                  "4294967295" % (i, serial), srv.log())
                else:
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                    self.assertEqual(r.answer[0][0].serial, want)

    def test_checkconfig_refuses_bad_serials(self):
        self.write("waypost.conf", "")
        for serial, want in self.CASES:
            with self.subTest(serial=serial):
                self.write("example.com.json", self.zone_text(serial))
                status, out, err = run_binary(["-checkconfig", "-config", self.dir])
                self.assertEqual(status, 0 if want is not None else 2, err)
                if want is None:
                    self.assertIn("serial: %s is not an integer" % serial, err)


class CheckConfigTest(TempDirTest):
    def test_checkconfig_reports_what_start_up_reports(self):
        avro = os.path.join(self.dir, "avro")
        os.makedirs(avro)
        blocker = self.write("blocker", "")
        cases = [
            # (configuration, status, text in the report)
            ("[AvroLog]\nPath = %s\nMaxTime = 10x\n" % avro, 0,
             "could not parse avrolog maxtime setting \"10x\""),
            ("[AvroLog]\nPath = %s/missing\nMaxTime = 1m\n" % self.dir, 2,
             "Could not start avro query logger: stat %s/missing: no such file or directory"
             % self.dir),
            ("[QueryLog]\nPath = %s/sub/q.log\n" % blocker, 0,
             "query log %s/sub/q.log cannot be used" % blocker),
        ]
        self.write("example.com.json", json.dumps(apex_zone()))
        for conf, status, text in cases:
            with self.subTest(conf=conf):
                self.write("waypost.conf", conf)
                got, out, err = run_binary(["-checkconfig", "-config", self.dir])
                self.assertEqual(got, status, err)
                self.assertIn(text, err)
                # Start-up says the same.
                if status == 0:
                    srv = self.start_server(config_files={"waypost.conf": conf},
                                            zones={"example.com.json": json.dumps(apex_zone())})
                    self.assertTrue(srv.wait_log(text, 10), srv.log())
                else:
                    got, out, err = run_binary(["-config", self.dir, "-interface", "127.0.0.1",
                                                "-port", str(waypost_test.free_port()),
                                                "-http", ""])
                    self.assertNotEqual(got, 0, err)
                    self.assertIn(text, err)

    def test_checkconfig_checks_zones_against_the_geoip_databases(self):
        # -checkconfig reads the zones with the databases start-up loads: no "no geo
        # provider" line per zone when [GeoIP] Directory holds them, and the reason when
        # one a zone needs is missing.
        geoip = os.path.join(self.dir, "geoip")
        os.makedirs(geoip)
        data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "geoip")
        shutil.copy(os.path.join(data, "GeoLite2-Country-Test.mmdb"),
                    os.path.join(geoip, "GeoLite2-Country.mmdb"))
        self.write("waypost.conf", "[GeoIP]\nDirectory = %s\n" % geoip)
        cases = [
            # (zone file, targeting, what the check says of it, or None)
            ("a.example.json", "@ country continent", None),
            ("b.example.json", "@ country", None),
            ("c.example.json", "@ region",
             "zone 'c.example': requested location/city targeting but geo provider isn't "
             "available: no files found for db"),
            ("d.example.json", "@ asn",
             "zone 'd.example': requested ASN targeting but geo provider isn't available: "
             "no files found for db"),
        ]
        for name, targeting, _ in cases:
            self.write(name, json.dumps(apex_zone(targeting=targeting)))
        status, out, err = run_binary(["-checkconfig", "-config", self.dir])
        self.assertEqual(status, 0, err)
        self.assertNotIn("no geo provider configured", err)
        self.assertNotIn("<nil>", err)
        for name, targeting, says in cases:
            with self.subTest(zone=name):
                zone = name[:-len(".json")]
                if says is None:
                    self.assertNotIn("zone '%s'" % zone, err)
                else:
                    self.assertEqual(err.count(says), 1, err)

    def test_oversized_record_is_refused_at_load(self):
        self.write("waypost.conf", "")
        z = apex_zone()
        z["data"]["big"] = {"txt": ["x" * 70000]}
        self.write("example.com.json", json.dumps(z))
        status, out, err = run_binary(["-checkconfig", "-config", self.dir])
        self.assertEqual(status, 2, err)
        self.assertIn("label 'big': txt record 1: TXT record data of 70275 bytes is over the "
                      "65535 bytes a record can carry", err)

    def test_configuration_that_is_not_a_regular_file(self):
        fifo = os.path.join(self.dir, "waypost.conf")
        os.mkfifo(fifo)
        for mode in (["-checkconfig"], ["-interface", "127.0.0.1", "-port",
                                        str(waypost_test.free_port()), "-http", ""]):
            with self.subTest(mode=mode[0]):
                start = time.monotonic()
                status, out, err = run_binary(["-config", self.dir] + mode, timeout=20)
                self.assertEqual(status, 2, err)
                self.assertIn("%s: not a regular file" % fifo, err)
                self.assertLess(time.monotonic() - start, 15)

    def test_text_from_files_is_escaped_in_the_log(self):
        self.write("waypost.conf", "")
        # A zone file with a byte that is not UTF-8 and a terminal escape in a bad value.
        self.write("example.com.json",
                   b'{"data": {"www": {"a": [["192.0.2.1\x1b[31m\xff"]]}}}', mode="wb")
        p = subprocess.run([BINARY, "-checkconfig", "-config", self.dir],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertNotIn(b"\xff", p.stderr)
        self.assertNotIn(b"\x1b", p.stderr)
        self.assertIn(b"\\x", p.stderr)
        # The pass reports the zone's error once (the last line is check mode's summary).
        lines = [l for l in p.stderr.split(b"\n") if b"error reading zone 'example.com'" in l]
        self.assertEqual(len(lines), 2, p.stderr)
        self.assertIn(b"directory.cc", lines[0])
        self.assertIn(b"Errors reading zones error reading zone 'example.com'", lines[1])


def whole_json_lines(test, path):
    """Asserts that the file at `path` holds whole JSON lines only; returns how many."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return 0
    test.assertTrue(data.endswith(b"\n"), data[-200:])
    lines = data.split(b"\n")[:-1]
    for line in lines:
        json.loads(line)  # raises on a piece of a line or a hole of zeros
    return len(lines)


class QueryLogFullDiskTest(TempDirTest):
    """The JSON-lines query log on a 1 MiB filesystem that fills up, and under a 1 MiB
    file size limit (writes fail with EFBIG; no mount needed): the log holds whole JSON
    lines only, the lost entries are counted, and failure and recovery are logged once
    each."""

    MIB = 1 << 20

    def mount_small_fs(self, path):
        os.makedirs(path)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path],
                           capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("mounting a tmpfs needs root (or CAP_SYS_ADMIN): %s; the file size "
                          "limit case runs instead" % p.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", path], capture_output=True)

    def check_log_under_failing_writes(self, log, fill, make_room, fsize=None):
        """Starts a server logging to `log`, fills the space with `fill`, queries until
        writes fail and 200 more, reads the log (whole lines), gives room back with
        `make_room` and queries until the log is written again."""
        srv = self.start_server(http=True, fsize=fsize,
                                config_files={"waypost.conf": "[QueryLog]\nPath = %s\n" % log},
                                zones={"example.com.json": json.dumps(apex_zone())})
        fill()
        failing = "query log %s: writes failing, entries dropped" % log
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and failing not in srv.log():
            srv.query("www.example.com", "A")
        self.assertIn(failing, srv.log())
        for _ in range(200):
            srv.query("www.example.com", "A")
        time.sleep(0.3)  # the last query's line may still be on its way (and cut back)
        written = whole_json_lines(self, log)
        make_room()
        again = "query log %s: writing again; " % log
        for _ in range(200):
            srv.query("www.example.com", "A")
            if again in srv.log():
                break
        self.assertIn(again, srv.log())
        metrics = http_metrics(srv.http_port)
        dropped = [line for line in metrics.splitlines()
                   if line.startswith('waypost_querylog_dropped_total{logger="json"}')]
        self.assertEqual(len(dropped), 1, metrics)
        self.assertGreaterEqual(float(dropped[0].split()[-1]), 200)
        self.assertEqual(srv.log().count("writes failing"), 1, srv.log())
        self.assertEqual(srv.log().count("writing again"), 1, srv.log())
        self.stop_server(srv)
        return written, whole_json_lines(self, log)

    def test_full_filesystem(self):
        fs = os.path.join(self.dir, "fs")
        self.mount_small_fs(fs)
        filler = os.path.join(fs, "filler")

        def fill():
            with open(filler, "wb") as f:
                try:
                    f.write(b"\0" * self.MIB)
                except OSError:
                    pass

        before, after = self.check_log_under_failing_writes(os.path.join(fs, "query.log"), fill,
                                                            lambda: os.remove(filler))
        self.assertGreater(after, before)

    def test_file_size_limit(self):
        log = os.path.join(self.dir, "query.log")
        # Space comes back as it does when a rotation copies the log and cuts it to
        # nothing: the log goes on at the new end.
        before, after = self.check_log_under_failing_writes(
            log, lambda: None, lambda: os.truncate(log, 0), fsize=self.MIB)
        self.assertGreater(before, 1000)
        self.assertGreater(after, 0)


class AvroLogFullDiskTest(TempDirTest):
    """The Avro query log when its files cannot grow: on a 1 MiB filesystem that fills
    up, and under a 4 KiB file size limit while queries come fast (writes fail with
    EFBIG; no mount needed). Every entry is in a finished file or counted as dropped, no
    .avro.tmp file stays behind, and the failure and the recovery are logged once each."""

    def avro_under_failing_writes(self, avro_dir, fill, make_room, fsize=None):
        srv = self.start_server(
            http=True, fsize=fsize,
            config_files={"waypost.conf": "[AvroLog]\nPath = %s\nMaxTime = 1s\n" % avro_dir},
            zones={"example.com.json": json.dumps(apex_zone())})
        fill()
        sent = 0
        failing = "avro query log %s: writes failing, entries dropped" % avro_dir
        # Until records are lost: a new file's header may fail first while the current
        # file still holds its records in memory (they go out once there is room).
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and (failing not in srv.log() or
                                               avro_dropped(srv) == 0):
            for _ in range(50):
                srv.query("www.example.com", "A")
                sent += 1
        self.assertIn(failing, srv.log())
        for _ in range(200):
            srv.query("www.example.com", "A")
            sent += 1
        make_room()
        # A few queries a second: each one-second file's block is small enough to go out.
        again = "avro query log %s: writing again; " % avro_dir
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and again not in srv.log():
            srv.query("www.example.com", "A")
            sent += 1
            time.sleep(0.1)
        self.assertIn(again, srv.log())
        dropped = avro_dropped(srv)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        self.assertEqual(log.count("writes failing"), 1, log)
        self.assertEqual(log.count("writing again"), 1, log)
        names = os.listdir(avro_dir)
        self.assertEqual([n for n in names if not n.endswith(".avro")], [])
        records = 0
        for name in names:
            with open(os.path.join(avro_dir, name), "rb") as f:
                records += sum(1 for _ in avro.datafile.DataFileReader(f, avro.io.DatumReader()))
        self.assertGreater(dropped, 0)
        self.assertGreater(records, 0)
        self.assertEqual(records + dropped, sent, (records, dropped))

    def test_full_filesystem(self):
        fs = os.path.join(self.dir, "fs")
        QueryLogFullDiskTest.mount_small_fs(self, fs)
        avro_dir = os.path.join(fs, "avro")
        os.makedirs(avro_dir)
        filler = os.path.join(fs, "filler")

        def fill():  # all but 64 KiB: a few seconds of queries fill the rest
            with open(filler, "wb") as f:
                f.write(b"\0" * (QueryLogFullDiskTest.MIB - 64 * 1024))

        self.avro_under_failing_writes(avro_dir, fill, lambda: os.remove(filler))

    def test_file_size_limit(self):
        avro_dir = os.path.join(self.dir, "avro")
        os.makedirs(avro_dir)
        self.avro_under_failing_writes(avro_dir, lambda: None, lambda: None, fsize=4096)


def avro_dropped(srv):
    """The Avro log's waypost_querylog_dropped_total."""
    metrics = http_metrics(srv.http_port)
    found = [line for line in metrics.splitlines()
             if line.startswith('waypost_querylog_dropped_total{logger="avro"}')]
    assert len(found) == 1, metrics
    return int(float(found[0].split()[-1]))


def http_metrics(port):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    body = conn.getresponse().read().decode()
    conn.close()
    return body


if __name__ == "__main__":
    waypost_test.main()
