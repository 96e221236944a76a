"""The status page, /status.json and the fleet metrics with the real binary: the page as
headless Chromium renders it (behind basic credentials, with a query label that tries to
be markup), two instances that serve the same zone directory until one copy changes, a
refused file, and the systemd unit in contrib/."""

import base64
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time

import dns.name

import waypost_test
from waypost_test import wait_for

USER, PASSWORD = "ops", "s3cret pass"
CONFIG = '[HTTP]\nUser = %s\nPassword = "%s"\n' % (USER, PASSWORD)
SCRIPT_LABEL = "<script>alert(1)</script>"
# Chromium's first start in a fresh profile is slow on a loaded machine; bounded all the same.
BROWSER_TIMEOUT = 90
CONVERGE_SECONDS = 3.0
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def zone_json(serial, address="192.0.2.1"):
    return json.dumps({"serial": serial, "data": {
        "": {"ns": ["ns1.example.net."]},
        "www": {"a": [[address]]},
        "api": {"a": [["192.0.2.20"]], "aaaa": [["2001:db8::20"]]},
    }})


def http_get(port, target, auth=True):
    """(status, headers, body text) of one GET, with the test's credentials or none."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {}
    if auth:
        token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        headers["Authorization"] = "Basic " + token
    conn.request("GET", target, headers=headers)
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, resp, body


def status_json(srv):
    status, _, body = http_get(srv.http_port, "/status.json")
    assert status == 200, (status, body)
    return json.loads(body)


def zone_info(srv, zone):
    """The digests that waypost_zone_info reports for `zone`, and its load error count."""
    _, _, text = http_get(srv.http_port, "/metrics")
    hashes = re.findall(r'^waypost_zone_info\{zone="%s",sha256="([0-9a-f]{64})"\} 1$'
                        % re.escape(zone), text, re.M)
    errors = re.findall(r'^waypost_zone_load_errors_total\{zone="%s"\} (\d+)'
                        % re.escape(zone), text, re.M)
    return hashes, int(errors[0]) if errors else None


def output_dir():
    """Where the screenshots go: WAYPOST_TEST_OUTPUT, else the test's working directory
    (CTest runs system tests in build-*/tests/system)."""
    path = os.environ.get("WAYPOST_TEST_OUTPUT") or os.getcwd()
    os.makedirs(path, exist_ok=True)
    return path


class Chromium:
    """Headless Chromium from Debian, one fresh profile per run."""

    # The console goes to stderr, where a Content-Security-Policy violation shows.
    FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--enable-logging=stderr", "--v=0"]

    def __init__(self):
        self.binary = shutil.which("chromium")
        if not self.binary:
            raise RuntimeError("chromium is not installed (scripts/install-deps installs it)")

    def run(self, url, *args):
        profile = tempfile.mkdtemp(prefix="waypost-chromium-")
        try:
            proc = subprocess.run([self.binary] + self.FLAGS + ["--user-data-dir=" + profile]
                                  + list(args) + [url],
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=BROWSER_TIMEOUT)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        if proc.returncode != 0:
            raise RuntimeError("chromium failed (%d): %s" % (proc.returncode,
                                                             proc.stderr.decode()[-2000:]))
        # The page's own stylesheet must pass its policy (a digest that does not match
        # leaves the page unstyled), and nothing else may try to load or run.
        console = proc.stderr.decode(errors="replace")
        if "Content Security Policy" in console:
            raise AssertionError("the page breaks its policy: " + console[-2000:])
        return proc.stdout.decode()

    def dump_dom(self, url):
        return self.run(url, "--dump-dom")

    def screenshot(self, url, path, width, height):
        if os.path.exists(path):
            os.remove(path)
        self.run(url, "--screenshot=" + path, "--window-size=%d,%d" % (width, height),
                 "--hide-scrollbars")
        with open(path, "rb") as f:
            head = f.read(24)
        # A PNG of the asked size: signature, then IHDR's width and height.
        assert head[:8] == b"\x89PNG\r\n\x1a\n", head
        return struct.unpack(">II", head[16:24])


class StatusPageTest(waypost_test.TestCase):
    def start(self, health_files=None, **kwargs):
        """A server behind the test's credentials; with `health_files` (name -> text), a
        health directory holding them, whose path is self.health_dir."""
        config = CONFIG
        if health_files is not None:
            self.health_dir = tempfile.mkdtemp(prefix="waypost-health-")
            self.addCleanup(shutil.rmtree, self.health_dir, True)
            for name, text in health_files.items():
                self.write_health(name, text)
            config += "[Health]\nDirectory = %s\n" % self.health_dir
        return self.start_server(http=True, config_files={"waypost.conf": config},
                                 args=["-identifier", "edge-fra-1,eu,anycast"], **kwargs)

    def write_health(self, name, text):
        """Writes a health file as the monitoring system would: renamed into place."""
        path = os.path.join(self.health_dir, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)

    def health_rows(self, page):
        """File name -> the text of its row in the page's health section."""
        section = re.search(r'<section id="health">.*?</section>', page, re.S)
        self.assertTrue(section, "no health section")
        rows = {}
        for row in re.findall(r"<tr[^>]*>.*?</tr>", section.group(0), re.S):
            name = re.search(r'<td data-label="File"><strong>(.*?)</strong>', row)
            if name:
                rows[name.group(1)] = row
        return rows

    def assert_health_shown(self, page, health):
        """Every health file of /status.json is on the page with the same counts and error."""
        rows = self.health_rows(page)
        self.assertEqual(set(rows), {html_text(h["file"]) for h in health})
        for h in health:
            row = rows[html_text(h["file"])]
            for status, count in h["services"].items():
                if status in ("healthy", "unhealthy", "unknown"):
                    self.assertIn('data-label="%s">%d</td>' % (status.capitalize(), count), row)
            if h["error"] is None:
                self.assertNotIn('class="error"', row)
            else:
                self.assertIn(html_text(h["error"]), row)

    def test_page_in_a_browser_matches_the_json(self):
        srv = self.start(zones={"example.com.json": zone_json(2024061501),
                                "example.org.json": zone_json(7),
                                "refused.example.json": "{ not json"},
                         health_files={"edge.json": json.dumps({
                             "192.0.2.1": 2, "192.0.2.2": 2, "192.0.2.3": 1, "192.0.2.4": 0}),
                             "pool.json": '{"192.0.2.9": 2, "192.0.2.10": "up"}'})
        # The health reader's first pass runs as the server starts; wait for it all the same.
        self.assertEqual(len(wait_for(lambda: status_json(srv)["health"], 5)), 2)
        for _ in range(4):
            srv.query("www.example.com", "A")
        srv.query("api.example.com", "AAAA")
        # dnspython writes the label's bytes as they are; the server counts it like any
        # other label it does not hold.
        srv.query(dns.name.Name([SCRIPT_LABEL.encode(), b"example", b"com", b""]), "A")

        url = "http://%s:%s@127.0.0.1:%d/status" % (USER, PASSWORD.replace(" ", "%20"),
                                                    srv.http_port)
        browser = Chromium()
        dom = browser.dump_dom(url)
        facts = status_json(srv)

        self.assertIn("edge-fra-1", dom)
        self.assertIn("eu, anycast", dom)
        zones = {z["name"]: z for z in facts["zones"]}
        self.assertEqual(set(zones), {"example.com", "example.org", "refused.example"})
        for name, z in zones.items():
            self.assertIn(">%s<" % name, dom)
            if z["error"] is None:
                self.assertIn(">%d<" % z["serial"], dom)
                self.assertIn(">%s<" % z["sha256"][:12], dom)  # at least 8 hex digits shown
                self.assertIn('title="%s"' % z["sha256"], dom)
                self.assertIn(z["loaded_at"], dom)
        self.assertEqual(zones["example.com"]["serial"], 2024061501)
        self.assertEqual(len(zones["example.com"]["sha256"]), 64)
        self.assertIsNone(zones["refused.example"]["sha256"])
        self.assertTrue(zones["refused.example"]["error"].startswith(
            "error reading zone 'refused.example': "))
        self.assertIn("error reading zone 'refused.example'", dom)

        top = facts["top"]["example.com"]
        self.assertEqual(top["labels"][0], ["www", 4])
        self.assertIn([SCRIPT_LABEL, 1], top["labels"])
        self.assertEqual(top["clients"], [["127.0.0.1", 6]])
        for text, count in top["labels"]:
            shown = text or "@ (apex)"
            self.assertIn(html_text(shown), dom)
        self.assertEqual(facts["top"]["example.org"], {"labels": [], "clients": []})

        # Health files: counts per status, and the parse error of the file refused.
        health = {h["file"]: h for h in facts["health"]}
        self.assertEqual(set(health), {"edge.json", "pool.json"})
        self.assertEqual(health["edge.json"]["services"],
                         {"healthy": 2, "unhealthy": 1, "unknown": 1})
        self.assertIsNone(health["edge.json"]["error"])
        self.assertTrue(0 <= health["edge.json"]["age_seconds"] < 600, health["edge.json"])
        self.assertEqual(health["pool.json"]["services"],
                         {"healthy": 0, "unhealthy": 0, "unknown": 0})
        self.assertEqual(health["pool.json"]["error"],
                         'service "192.0.2.10": status "up" is not an integer (string)')
        self.assert_health_shown(dom, facts["health"])
        self.assertIsNone(facts["health_error"])
        self.assertIn(facts["version"], dom)

        # The label is text on the page: escaped, and no script element anywhere.
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", dom)
        self.assertNotIn("<script", dom.lower())

        # Screenshots for a person to look at: a laptop and a phone.
        out = output_dir()
        self.assertEqual(browser.screenshot(url, os.path.join(out, "status-page.png"), 1280, 1400),
                         (1280, 1400))
        self.assertEqual(browser.screenshot(url, os.path.join(out, "status-page-phone.png"),
                                            390, 1400), (390, 1400))

    def test_health_file_that_breaks_keeps_its_counts_and_shows_why(self):
        srv = self.start(zones={"example.com.json": zone_json(1)},
                         health_files={"edge.json": '{"a": 2, "b": 1}'})
        def edge():
            return [h for h in status_json(srv)["health"] if h["file"] == "edge.json"]

        self.assertTrue(wait_for(edge, 5))
        self.write_health("edge.json", '{"a": 2, "b": 1, "<b>c</b>": [1]}')
        broken = wait_for(lambda: [h for h in edge() if h["error"]], 3)
        self.assertTrue(broken, edge())
        self.assertEqual(broken[0]["services"], {"healthy": 1, "unhealthy": 1, "unknown": 0})
        self.assertEqual(broken[0]["error"],
                         'service "<b>c</b>": status [...] is not an integer (array)')
        status, _, page = http_get(srv.http_port, "/status")
        self.assertEqual(status, 200)
        self.assertNotIn("<b>c</b>", page)
        self.assertIn("file refused, last good statuses in force",
                      self.health_rows(page)["edge.json"])
        self.assert_health_shown(page.replace("&quot;", '"'), status_json(srv)["health"])

        self.write_health("edge.json", '{"a": 1}')
        mended = wait_for(lambda: [h for h in edge() if not h["error"]], 3)
        self.assertTrue(mended, edge())
        self.assertEqual(mended[0]["services"], {"healthy": 0, "unhealthy": 1, "unknown": 0})

    def test_credentials_and_headers(self):
        srv = self.start(zones={"example.com.json": zone_json(1)})
        for target in ("/status", "/status.json"):
            status, resp, body = http_get(srv.http_port, target, auth=False)
            self.assertEqual(status, 401, target)
            self.assertEqual(resp.getheader("WWW-Authenticate"), 'Basic realm="Waypost Status"')
            self.assertEqual(http_get(srv.http_port, target)[0], 200, target)
        status, resp, body = http_get(srv.http_port, "/status")
        self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8")
        csp = resp.getheader("Content-Security-Policy")
        self.assertTrue(csp.startswith("default-src 'none'; style-src 'sha256-"), csp)
        self.assertNotIn("script-src", csp)  # default-src 'none' forbids scripts
        self.assertNotIn("unsafe", csp)
        status, resp, body = http_get(srv.http_port, "/status.json")
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        facts = json.loads(body)
        self.assertEqual(facts["id"], "edge-fra-1")
        self.assertEqual(facts["groups"], ["eu", "anycast"])
        self.assertRegex(facts["version"], r"^v")
        self.assertGreaterEqual(facts["uptime_seconds"], 0)
        self.assertEqual([z["name"] for z in facts["zones"]], ["example.com"])

    def test_two_instances_converge_and_diverge(self):
        zones = {"example.com.json": zone_json(5)}
        a = self.start(zones=zones)
        b = self.start(zones=zones)
        hashes_a, errors_a = zone_info(a, "example.com")
        hashes_b, _ = zone_info(b, "example.com")
        self.assertEqual(len(hashes_a), 1)
        self.assertEqual(hashes_a, hashes_b)
        self.assertEqual(errors_a, 0)
        old = hashes_a[0]

        # One copy is edited: within 3 seconds the two instances report different digests.
        b.write_file("example.com.json", zone_json(6, "192.0.2.99"))
        started = time.monotonic()
        differ = wait_for(lambda: zone_info(b, "example.com")[0] not in ([], [old]),
                          CONVERGE_SECONDS)
        self.assertTrue(differ, "no new digest after %.1f s" % (time.monotonic() - started))
        hashes_b, _ = zone_info(b, "example.com")
        self.assertEqual(len(hashes_b), 1)  # the old digest's series is gone
        self.assertNotEqual(hashes_b, zone_info(a, "example.com")[0])
        self.assertEqual(b.query("www.example.com", "A").answer[0][0].address, "192.0.2.99")

        # An invalid file: the error count rises, the old digest is still the one served,
        # and /status.json tells why.
        a.write_file("example.com.json", '{"serial": "not a number", "data": {}}')
        raised = wait_for(lambda: zone_info(a, "example.com")[1] == 1, CONVERGE_SECONDS)
        self.assertTrue(raised, zone_info(a, "example.com"))
        self.assertEqual(zone_info(a, "example.com")[0], [old])
        z = [z for z in status_json(a)["zones"] if z["name"] == "example.com"][0]
        self.assertEqual(z["sha256"], old)
        self.assertEqual(z["serial"], 5)
        self.assertIn("error reading zone 'example.com'", z["error"])
        self.assertEqual(z["load_errors"], 1)
        self.assertEqual(a.query("www.example.com", "A").answer[0][0].address, "192.0.2.1")

        # A withdrawn zone leaves the metrics.
        os.remove(os.path.join(a.config_dir, "example.com.json"))
        gone = wait_for(lambda: zone_info(a, "example.com") == ([], None), CONVERGE_SECONDS)
        self.assertTrue(gone, zone_info(a, "example.com"))


class ServiceUnitTest(waypost_test.TestCase):
    UNIT = os.path.join(SOURCE_DIR, "contrib", "waypost.service")

    def test_unit_verifies_and_is_confined(self):
        with open(self.UNIT) as f:
            text = f.read()
        settings = {}
        for line in text.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
        for key, value in [("User", "waypost"), ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
                           ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"),
                           ("Restart", "on-failure"), ("NoNewPrivileges", "yes"),
                           ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
                           ("PrivateTmp", "yes")]:
            self.assertIn(value, settings.get(key, []), key)
        # Room for a ShutdownDelay of 15 s and the 5 s the stop itself may take; the drain
        # file's directory.
        stop = settings["TimeoutStopSec"][0]
        self.assertTrue(stop.endswith("s") and int(stop[:-1]) > 15 + 5, stop)
        self.assertEqual(settings.get("RuntimeDirectory"), ["waypost"])
        # systemd-analyze verify checks that ExecStart's program exists: the unit is
        # verified with the binary this build made in its place.
        exec_start = settings["ExecStart"][0].split()[0]
        analyze = shutil.which("systemd-analyze")
        self.assertTrue(analyze, "systemd-analyze is not installed (Debian's systemd)")
        tmp = tempfile.mkdtemp(prefix="waypost-unit-")
        try:
            unit = os.path.join(tmp, "waypost.service")
            with open(unit, "w") as f:
                f.write(text.replace(exec_start, waypost_test.BINARY))
            # The manual pages the unit names are those of an installed server, which
            # this host need not have.
            proc = subprocess.run([analyze, "verify", "--man=no", unit], capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def html_text(text):
    """`text` as the DOM dump writes it in element content."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


if __name__ == "__main__":
    waypost_test.main()
