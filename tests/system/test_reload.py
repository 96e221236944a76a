"""Every change of a file the server follows takes effect while it runs: the
configuration file saved by rename or by delete and re-create (HTTP credentials
rotated), zone files rolled back to an older time stamp or fixed under the same one, and
GeoIP databases replaced (a corrupt one is refused); health files rewritten by unlink and
create are in test_health.py. The real binary on 127.0.0.1, asked with dnspython and
http.client."""

import base64
import http.client
import json
import os
import re
import shutil
import struct
import tempfile
import threading
import time

import dns.edns
import dns.rcode

import waypost_test
from waypost_test import run_binary

HERE = os.path.dirname(os.path.abspath(__file__))
GEOIP_DATA = os.path.normpath(os.path.join(HERE, "..", "data", "geoip"))


def http_status(port, user, password):
    """The status of GET /version with basic credentials."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    conn.request("GET", "/version", headers={"Authorization": "Basic " + token})
    status = conn.getresponse().status
    conn.close()
    return status


def poll(check, timeout):
    """Calls `check` until it returns true or `timeout` seconds have passed; returns
    whether it did, and how long it took."""
    start = time.monotonic()
    while True:
        if check():
            return True, time.monotonic() - start
        if time.monotonic() - start > timeout:
            return False, time.monotonic() - start
        time.sleep(0.05)


def write_file(path, text, mtime=None):
    """Writes `text` to `path` in one step, with the modification time `mtime` (seconds
    since 1970) when given."""
    with open(path, "w") as f:
        f.write(text)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


class CredentialTest(waypost_test.TestCase):
    def conf(self, password, user="admin"):
        return "[HTTP]\nUser = %s\nPassword = %s\n" % (user, password)

    def test_password_rotations_by_rename_and_by_recreation(self):
        srv = self.start_server(http=True, config_files={"waypost.conf": self.conf("pw-0")})
        path = os.path.join(srv.config_dir, "waypost.conf")
        self.assertEqual(http_status(srv.http_port, "admin", "pw-0"), 200)

        def by_rename(text):
            write_file(path + ".new", text)
            os.rename(path + ".new", path)

        def by_recreation(text):
            os.unlink(path)
            write_file(path, text)

        def by_rename_with_old_time(text):
            write_file(path + ".new", text, mtime=time.time() - 86400)
            os.rename(path + ".new", path)

        old = "pw-0"
        n = 0
        for how, save in (("rename", by_rename), ("delete and re-create", by_recreation),
                          ("rename, older time", by_rename_with_old_time)):
            for _ in range(3):
                n += 1
                new = "pw-%d" % n
                with self.subTest(how=how, password=new):
                    save(self.conf(new))
                    ok, took = poll(lambda: http_status(srv.http_port, "admin", new) == 200, 2.0)
                    self.assertTrue(ok, "%s: %s not in force after %.1f s\n%s"
                                    % (how, new, took, srv.log()))
                    self.assertEqual(http_status(srv.http_port, "admin", old), 401)
                old = new
        # Every change is logged, never the password.
        self.assertEqual(srv.log().count("HTTP credentials changed: new password for user "
                                         "\"admin\""), n, srv.log())
        self.assertNotIn("pw-1", srv.log())

        # Credentials that would open the interface are refused; the ones in force stay.
        save = by_rename
        save("[HTTP]\nPassword = not-enough\n")
        self.assertTrue(srv.wait_log("HTTP.Password is set without HTTP.User", 5), srv.log())
        self.assertEqual(http_status(srv.http_port, "admin", old), 200)
        self.assertEqual(http_status(srv.http_port, "", "not-enough"), 401)

    def test_incomplete_credentials_are_refused_at_start_up(self):
        cases = [
            ("[HTTP]\nPassword = s3cret\n", "HTTP.Password is set without HTTP.User"),
            ("[HTTP]\nUser = admin\n", "HTTP.User \"admin\" has an empty HTTP.Password"),
            ("[HTTP]\nUser = admin\nPassword = \"\"\n", "has an empty HTTP.Password"),
        ]
        tmp = tempfile.mkdtemp(prefix="waypost-cred-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "waypost.conf")
        for text, message in cases:
            with self.subTest(text=text):
                write_file(conf, text)
                for mode in (["-checkconfig"], ["-interface", "127.0.0.1", "-port",
                                                str(waypost_test.free_port()), "-http", ""]):
                    status, out, err = run_binary(["-config", tmp] + mode)
                    self.assertEqual(status, 2, err)
                    self.assertIn(message, err)


def zone(address):
    return json.dumps({"data": {"": {"ns": ["ns1.example.net."]},
                                "www": {"a": [[address]]}}})


def www(srv):
    r = srv.query("www.example.com", "A")
    if r.rcode() != dns.rcode.NOERROR or not r.answer:
        return None
    return r.answer[0][0].address


class ZoneStampTest(waypost_test.TestCase):
    def test_rollback_with_an_older_time_and_a_fix_with_the_same_time(self):
        srv = self.start_server(zones={"example.com.json": zone("192.0.2.1")})
        path = os.path.join(srv.config_dir, "example.com.json")
        now = int(time.time())

        # A new version, then the old one back with its old time stamp (cp -p, rsync -a).
        write_file(path + ".tmp", zone("192.0.2.2"), mtime=now + 60)
        os.rename(path + ".tmp", path)
        self.assertTrue(poll(lambda: www(srv) == "192.0.2.2", 10)[0], srv.log())
        write_file(path + ".tmp", zone("192.0.2.1"), mtime=now - 3600)
        os.rename(path + ".tmp", path)
        ok, took = poll(lambda: www(srv) == "192.0.2.1", 3.0)
        self.assertTrue(ok, "rollback not served after %.1f s\n%s" % (took, srv.log()))

        # A broken version, then its fix under the very same time stamp.
        broken = zone("192.0.2.3")[:-1] + "]"
        write_file(path, broken, mtime=now - 7200)
        self.assertTrue(srv.wait_log("error reading zone 'example.com'", 10), srv.log())
        write_file(path, zone("192.0.2.3"), mtime=now - 7200)
        ok, took = poll(lambda: www(srv) == "192.0.2.3", 5.0)
        self.assertTrue(ok, "same-stamp fix not served after %.1f s\n%s" % (took, srv.log()))

        # Broken again and left so for a few passes: one report, not one per pass.
        write_file(path, broken, mtime=now - 7000)
        self.assertTrue(poll(lambda: srv.log().count("error reading zone 'example.com'") == 2,
                             10)[0], srv.log())
        time.sleep(5)  # two more passes
        self.assertEqual(srv.log().count("error reading zone 'example.com'"), 2, srv.log())
        self.assertNotIn("error reading zones:", srv.log())
        self.assertEqual(www(srv), "192.0.2.3")


def mmdb_metadata(data):
    """The metadata map of a MaxMind DB file (the few types metadata uses)."""
    def decode(off):
        ctrl = data[off]
        off += 1
        kind = ctrl >> 5
        if kind == 1:  # a pointer into the metadata section: decode there, go on here
            ss, vvv = (ctrl >> 3) & 3, ctrl & 7
            raw = data[off:off + ss + 1]
            target = (int.from_bytes(raw, "big") if ss == 3 else
                      (vvv << (8 * (ss + 1))) + int.from_bytes(raw, "big")
                      + [0, 2048, 526336][ss])
            return decode(base + target)[0], off + ss + 1
        if kind == 0:
            kind = 7 + data[off]
            off += 1
        size = ctrl & 0x1F
        if size >= 29:
            extra = size - 28
            size = [29, 285, 65821][extra - 1] + int.from_bytes(data[off:off + extra], "big")
            off += extra
        if kind == 2:
            return data[off:off + size].decode(), off + size
        if kind in (5, 6, 9, 10):
            return int.from_bytes(data[off:off + size], "big"), off + size
        if kind == 7:
            out = {}
            for _ in range(size):
                key, off = decode(off)
                out[key], off = decode(off)
            return out, off
        if kind == 11:
            out = []
            for _ in range(size):
                item, off = decode(off)
                out.append(item)
            return out, off
        if kind == 14:
            return bool(size), off
        if kind == 3:
            return struct.unpack(">d", data[off:off + 8])[0], off + 8
        raise ValueError("metadata type %d" % kind)
    marker = b"\xab\xcd\xefMaxMind.com"
    start = data.rindex(marker)
    base = start + len(marker)
    return decode(base)[0], start


def damaged_database(source, part):
    """The bytes of test database `source` with its search tree ("tree") or its data
    section ("data") overwritten; the metadata stays intact, so it opens."""
    with open(os.path.join(GEOIP_DATA, source), "rb") as f:
        data = bytearray(f.read())
    meta, marker = mmdb_metadata(bytes(data))
    tree = meta["node_count"] * meta["record_size"] // 4
    if part == "tree":
        data[:tree] = b"\xff" * tree
    else:
        data[tree + 16:marker] = b"\xff" * (marker - tree - 16)
    return bytes(data)


class GeoIPReplacementTest(waypost_test.TestCase):
    ZONE = {
        "targeting": "@ country continent",
        "data": {
            "": {"ns": ["ns1.example.com."]},
            "ctry": {"a": [["192.0.2.10"]]},
            "ctry.europe": {"a": [["192.0.2.11"]]},
            "ctry.jp": {"a": [["192.0.2.13"]]},
            "ctry.fr": {"a": [["192.0.2.14"]]},
        },
    }
    # (client address, answer from the test database, answer from ReloadB)
    CLIENTS = [("81.2.69.142", "192.0.2.11", "192.0.2.10"),
               ("2001:218::1", "192.0.2.13", "192.0.2.10"),
               ("192.0.2.7", "192.0.2.10", "192.0.2.14")]

    def answers(self, srv, which):
        got = []
        for client in self.CLIENTS:
            r = srv.query("ctry.example.com", "A",
                          options=[dns.edns.ECSOption(client[0], 32 if "." in client[0] else 48)])
            got.append(r.answer[0][0].address if r.answer else None)
        return got == [c[which] for c in self.CLIENTS], got

    def test_damaged_database_keeps_the_old_answers(self):
        tmp = tempfile.mkdtemp(prefix="waypost-geoip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        db = os.path.join(tmp, "GeoLite2-Country.mmdb")
        shutil.copy(os.path.join(GEOIP_DATA, "GeoLite2-Country-Test.mmdb"), db)
        os.utime(db, (1600000000, 1600000000))
        srv = self.start_server(config_files={"waypost.conf": "[GeoIP]\nDirectory = %s\n" % tmp},
                                zones={"example.com.json": json.dumps(self.ZONE)})
        ok, got = self.answers(srv, 1)
        self.assertTrue(ok, got)

        mtime = 1600000100
        for part in ("tree", "data"):
            with self.subTest(part=part):
                with open(db + ".new", "wb") as f:
                    f.write(damaged_database("GeoLite2-Country-Test.mmdb", part))
                mtime += 100
                os.utime(db + ".new", (mtime, mtime))
                os.rename(db + ".new", db)
                before = srv.log().count(" is damaged (")
                self.assertTrue(poll(lambda: srv.log().count(" is damaged (") > before, 10)[0],
                                srv.log())
                ok, got = self.answers(srv, 1)
                self.assertTrue(ok, got)

        # A good database renamed in after them is taken.
        shutil.copy(os.path.join(GEOIP_DATA, "ReloadB-Country.mmdb"), db + ".new")
        os.utime(db + ".new", (mtime + 100, mtime + 100))
        os.rename(db + ".new", db)
        self.assertTrue(poll(lambda: self.answers(srv, 2)[0], 10)[0], srv.log())
        self.assertEqual(srv.log().count(" is damaged ("), 2, srv.log())


class GeoIPWrongKindTest(waypost_test.TestCase):
    """A database of another kind renamed over a database file (the ASN file over the City
    one, ...) opens and verifies, and would then turn that kind of targeting off: it is
    refused with one log line and the answers stay as they were."""

    # One zone per database, so that each answer depends on that database alone.
    ZONES = {
        "city.example.json": {"targeting": "@ region", "data": {
            "": {"ns": ["ns1.example.com."]}, "www": {"a": [["192.0.2.20"]]},
            "www.us-ca": {"a": [["192.0.2.23"]]}}},
        "country.example.json": {"targeting": "@ country continent", "data": {
            "": {"ns": ["ns1.example.com."]}, "www": {"a": [["192.0.2.10"]]},
            "www.europe": {"a": [["192.0.2.11"]]}}},
        "asn.example.json": {"targeting": "@ asn", "data": {
            "": {"ns": ["ns1.example.com."]}, "www": {"a": [["192.0.2.40"]]},
            "www.as1221": {"a": [["192.0.2.41"]]}}},
    }
    # (zone, client, answer from the right database)
    CLIENTS = [("city.example", "214.78.120.5", "192.0.2.23"),
               ("country.example", "81.2.69.142", "192.0.2.11"),
               ("asn.example", "1.128.0.1", "192.0.2.41")]
    FILES = {"GeoIP2-City.mmdb": "GeoIP2-City-Test.mmdb",
             "GeoLite2-Country.mmdb": "GeoLite2-Country-Test.mmdb",
             "GeoLite2-ASN.mmdb": "GeoLite2-ASN-Test.mmdb"}
    # (file replaced, test database renamed over it, its type, the role refused)
    CASES = [("GeoIP2-City.mmdb", "GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN", "a City"),
             ("GeoLite2-ASN.mmdb", "GeoLite2-City-Test.mmdb", "GeoLite2-City", "an ASN"),
             ("GeoLite2-Country.mmdb", "GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN", "a Country")]

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-geoip-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def install(self, source, name, mtime):
        path = os.path.join(self.tmp, name)
        shutil.copy(os.path.join(GEOIP_DATA, source), path + ".new")
        os.utime(path + ".new", (mtime, mtime))
        os.rename(path + ".new", path)
        return path

    def answers(self, srv):
        got = []
        for zone, client, _ in self.CLIENTS:
            r = srv.query("www." + zone, "A", options=[dns.edns.ECSOption(client, 32)])
            got.append(r.answer[0][0].address if r.answer else None)
        return got

    def start(self):
        return self.start_server(
            config_files={"waypost.conf": "[GeoIP]\nDirectory = %s\n" % self.tmp},
            zones={name: json.dumps(z) for name, z in self.ZONES.items()})

    def test_a_database_of_another_kind_is_refused_and_answers_stay(self):
        for name, source in self.FILES.items():
            self.install(source, name, 1600000000)
        srv = self.start()
        want = [c[2] for c in self.CLIENTS]
        self.assertEqual(self.answers(srv), want)
        # Every load says what it loaded.
        for name, source in self.FILES.items():
            self.assertRegex(srv.log(), r"GeoIP \w+ database loaded: %s \(Geo\w+-\w+, built "
                             r"2026-02-04T22:49:29Z\)" % re.escape(os.path.join(self.tmp, name)))
        for name, wrong, kind, role in self.CASES:
            with self.subTest(name=name, wrong=wrong):
                path = self.install(wrong, name, 1600000100)
                line = '%s holds a "%s" database, not %s database; the database loaded ' \
                       'before stays in use' % (path, kind, role)
                self.assertTrue(srv.wait_log(line, timeout=10), srv.log()[-2000:])
                self.assertEqual(self.answers(srv), want)
                # Said once: another change in the directory makes the watcher look again.
                open(os.path.join(self.tmp, "unrelated"), "w").close()
                os.remove(os.path.join(self.tmp, "unrelated"))
                time.sleep(1.5)
                self.assertEqual(srv.log().count(line), 1)
        # A database of the right kind is taken again.
        path = self.install("GeoIP2-City-Test.mmdb", "GeoIP2-City.mmdb", 1600000200)
        self.assertTrue(srv.wait_log("GeoIP City database loaded: %s (GeoIP2-City, " % path, 10))
        self.assertEqual(self.answers(srv)[0], "192.0.2.23")

    def test_at_start_up_the_zone_says_why_its_database_is_missing(self):
        city = self.install("GeoLite2-ASN-Test.mmdb", "GeoIP2-City.mmdb", 1600000000)
        self.install("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb", 1600000000)
        refused = '%s holds a "GeoLite2-ASN" database, not a City database; not loaded' % city
        srv = self.start()
        log = srv.log()
        self.assertIn("failed to load City DB: " + refused, log)
        self.assertIn("zone 'city.example': requested location/city targeting but geo provider "
                      "isn't available: " + refused, log)
        self.assertIn("zone 'asn.example': requested ASN targeting but geo provider isn't "
                      "available: no files found for db", log)
        self.assertNotIn("<nil>", log)
        self.assertEqual(self.answers(srv), ["192.0.2.20", "192.0.2.11", "192.0.2.40"])
        # -checkconfig says the same.
        status, out, err = run_binary(["-checkconfig", "-config", srv.config_dir])
        self.assertEqual(status, 0, err)
        self.assertIn("zone 'city.example': requested location/city targeting but geo provider "
                      "isn't available: " + refused, err)

if __name__ == "__main__":
    waypost_test.main()
