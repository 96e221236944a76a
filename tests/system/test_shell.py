"""The service shell with the real binary: -version, -checkconfig, the configuration
file at start-up and while running, the log file, and the HTTP status interface."""

import base64
import http.client
import os
import re
import shutil
import tempfile
import time

import waypost_test
from waypost_test import run_binary

VERSION_RE = r"v3\.4\.2-pre68(/[0-9a-f]{7}(-M)?)? \((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, )?(gcc|clang) [0-9.]+\)"


def http_get(port, target, user=None, password=None, method="GET"):
    """One request with the target sent exactly as given; (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {}
    if user is not None:
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        headers["Authorization"] = "Basic " + token
    conn.request(method, target, headers=headers)
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, resp, body


def write_in_place(path, text):
    """Saves a file the way an editor that rewrites it in place does."""
    with open(path, "w") as f:
        f.write(text)


class VersionTest(waypost_test.TestCase):
    def test_version_option_reads_no_file(self):
        empty = tempfile.mkdtemp(prefix="waypost-version-")
        try:
            status, out, err = run_binary(["-version", "-config", os.path.join(empty, "none")])
        finally:
            shutil.rmtree(empty)
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\Awaypost " + VERSION_RE + r"\n\Z")
        self.assertNotIn("config", err)


class ConfigFileTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="waypost-conf-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def conf(self, text):
        path = os.path.join(self.dir, "waypost.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_checkconfig_statuses(self):
        good = self.conf("[DNS]\nDetailedMetrics = on\n[HTTP]\nuser = a\npassword = b\n")
        status, out, err = run_binary(["-checkconfig", "-config", self.dir, "-configfile", good])
        self.assertEqual(status, 0, err)

        self.conf("[HTTP]\nUsers = a\n")
        # A relative -configfile is taken inside the -config directory.
        status, out, err = run_binary(["-checkconfig", "-config", self.dir + "//",
                                       "-configfile", "waypost.conf"])
        self.assertEqual(status, 2, err)
        self.assertIn("Errors reading config", err)
        self.assertIn("unknown key \"Users\" in section \"HTTP\"", err)

        status, out, err = run_binary(["-checkconfig", "-config", self.dir,
                                       "-configfile", "missing.conf"])
        self.assertEqual(status, 2, err)
        self.assertIn("Failed to find config file: stat %s/missing.conf: no such file or directory"
                      % self.dir, err)

    def test_missing_config_at_startup_exits_2(self):
        path = os.path.join(self.dir, "absent.conf")
        status, out, err = run_binary(["-config", self.dir, "-configfile", path,
                                       "-interface", "127.0.0.1", "-port",
                                       str(waypost_test.free_port()), "-http", ""])
        self.assertEqual(status, 2, err)
        self.assertIn("Failed to find config file: stat %s: no such file or directory" % path, err)
        self.assertIn("error reading config file %s: stat %s" % (path, path), err)

    def test_missing_waypost_conf_gives_the_defaults(self):
        # Every setting is optional: without the file the server starts with the defaults
        # and says so once; the watcher reads the file once it appears.
        srv = waypost_test.Server(http=True, zones={
            "example.com.json": '{"data": {"": {"ns": ["ns1.example.com."]}, '
                                '"www": {"a": [["192.0.2.1"]]}}}'})
        self._servers.append(srv)
        conf = os.path.join(srv.config_dir, "waypost.conf")
        os.remove(conf)
        srv.start()
        line = "No configuration file %s: every setting takes its default" % conf
        self.assertEqual(srv.log().count(line), 1, srv.log())
        self.assertEqual(srv.query("www.example.com").answer[0][0].address, "192.0.2.1")
        self.assertEqual(http_get(srv.http_port, "/version")[0], 200)
        srv.write_file("waypost.conf", "[HTTP]\nUser = a\nPassword = b\n")
        self.assertTrue(waypost_test.wait_for(
            lambda: http_get(srv.http_port, "/version")[0] == 401, timeout=10), srv.log())
        self.assertEqual(srv.log().count(line), 1)

        # -checkconfig and -explain take the defaults too; a file named by -configfile
        # must exist (test_checkconfig_statuses), and so must the -config directory.
        os.remove(conf)
        status, out, err = run_binary(["-checkconfig", "-config", srv.config_dir])
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count(line), 1, err)
        status, out, err = run_binary(["-explain", "-config", srv.config_dir,
                                       "-name", "www.example.com"])
        self.assertEqual(status, 0, err)
        self.assertIn("192.0.2.1", out)
        status, out, err = run_binary(["-checkconfig", "-config",
                                       os.path.join(srv.config_dir, "missing")])
        self.assertEqual(status, 2, err)
        self.assertIn("Failed to find config file: stat ", err)

    def test_startup_line_and_log_file(self):
        logfile = os.path.join(self.dir, "waypost.log")
        srv = self.start_server(args=["-logfile", logfile])
        status, _ = self.stop_server(srv)
        self.assertEqual(status, 0)
        with open(logfile) as f:
            log = f.read()
        lines = log.splitlines()
        line_re = r"waypost \d\d:\d\d:\d\d\.\d{6} [\w.]+\.cc:\d+: "
        self.assertRegex(lines[0], r"\A" + line_re + r"Opening log file\Z")
        self.assertRegex(log, line_re + r"Starting waypost " + VERSION_RE + "\n")
        self.assertRegex(lines[-1], r"\A" + line_re + r"Closing log file\Z")
        for line in lines:
            self.assertRegex(line, r"\A" + line_re)


class HTTPTest(waypost_test.TestCase):
    def test_version_and_metrics_without_user(self):
        srv = self.start_server(http=True)
        _, version_out, _ = run_binary(["-version"])
        status, resp, body = http_get(srv.http_port, "/version")
        self.assertEqual(status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/plain")
        self.assertEqual(body, "Waypost " + version_out[len("waypost "):])

        status, resp, body = http_get(srv.http_port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        self.assertRegex(body, r'waypost_build_info\{buildtime="[^"]*",git="[0-9a-f]*",'
                               r'gittime="[^"]*",version="v3\.4\.2-pre68/[0-9a-f]*"\} 1')

        for target in ("/version?x=1", "/metrics/", "/", "/versions"):
            status, resp, body = http_get(srv.http_port, target)
            self.assertEqual((status, body), (404, "404 page not found\n"), target)
            self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertIn("Starting HTTP interface on 127.0.0.1:%d" % srv.http_port, srv.log())

        status, log = self.stop_server(srv)
        self.assertEqual(status, 0)
        self.assertIn("shutting down http server", log)

    def test_basic_auth_follows_the_config_file(self):
        srv = self.start_server(http=True,
                                config_files={"waypost.conf": "[HTTP]\nUser = admin\nPassword = s3cret\n"})
        for target in ("/version", "/metrics"):
            status, resp, body = http_get(srv.http_port, target)
            self.assertEqual(status, 401, target)
            self.assertEqual(resp.getheader("WWW-Authenticate"), 'Basic realm="Waypost Status"')
            self.assertEqual(body, "Unauthorized\n")
            self.assertEqual(http_get(srv.http_port, target, "admin", "wrong")[0], 401)
            self.assertEqual(http_get(srv.http_port, target, "Admin", "s3cret")[0], 401)
            self.assertEqual(http_get(srv.http_port, target, "admin", "s3cret")[0], 200)

        # A new password counts from the next request after the reload.
        write_in_place(os.path.join(srv.config_dir, "waypost.conf"),
                       "[http]\nuser = admin\npassword = \"n3w pass\"\n")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if http_get(srv.http_port, "/version", "admin", "n3w pass")[0] == 200:
                break
            time.sleep(0.1)
        self.assertEqual(http_get(srv.http_port, "/version", "admin", "n3w pass")[0], 200)
        self.assertEqual(http_get(srv.http_port, "/version", "admin", "s3cret")[0], 401)
        self.assertEqual(srv.log().count("Loading config:"), 2, srv.log())

        # A file that stops parsing keeps the settings in force.
        write_in_place(os.path.join(srv.config_dir, "waypost.conf"), "[HTTP]\nUser = x\nUsers = y\n")
        self.assertTrue(srv.wait_log("error reading config file: "), srv.log())
        self.assertEqual(http_get(srv.http_port, "/version", "admin", "n3w pass")[0], 200)

    def test_http_address_in_use_stops_the_server(self):
        first = self.start_server(http=True)
        srv = waypost_test.Server(args=[], http=True)
        self._servers.append(srv)
        srv.port = waypost_test.free_port()
        srv.http_port = first.http_port
        srv._log_file = open(srv.log_path, "w")
        import subprocess
        srv.proc = subprocess.Popen(srv.command(), stdin=subprocess.DEVNULL,
                                    stdout=srv._log_file, stderr=subprocess.STDOUT)
        self.assertEqual(srv.proc.wait(timeout=30), 0)
        log = srv.log()
        self.assertIn("server error: listen tcp 127.0.0.1:%d: bind: address already in use"
                      % first.http_port, log)


if __name__ == "__main__":
    waypost_test.main()
