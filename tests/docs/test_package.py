"""The Debian package: its files, owners and modes, installed into a scratch root with
the system user and directories its postinst makes; the units verified; lintian
without errors. `make test` builds the package once per run (WAYPOST_DEB_DIR)."""
import glob
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

DEB_DIR = os.environ.get("WAYPOST_DEB_DIR", "")


def deb_path():
    debs = sorted(glob.glob(os.path.join(DEB_DIR, "waypost_*.deb"))) if DEB_DIR else []
    return debs[-1] if debs else None


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = deb_path()
        cls.root = tempfile.mkdtemp(prefix="waypost-root-")
        r = run("dpkg-deb", "-x", cls.deb, cls.root)
        assert r.returncode == 0, r.stderr
        # What the postinst does on a real system (debhelper's sysusers and tmpfiles
        # snippets), done against the scratch root.
        os.makedirs(os.path.join(cls.root, "etc"), exist_ok=True)
        for f in ("passwd", "group", "shadow", "gshadow"):
            open(os.path.join(cls.root, "etc", f), "a").close()
        for f in ("passwd", "group"):  # root and the groups tmpfiles names exist already
            with open("/etc/" + f) as src, open(os.path.join(cls.root, "etc", f), "w") as dst:
                dst.writelines(l for l in src if l.startswith("root:"))
        cls.sysusers = run("systemd-sysusers", "--root", cls.root,
                           os.path.join(cls.root, "usr/lib/sysusers.d/waypost.conf"))
        cls.tmpfiles = run("systemd-tmpfiles", "--root", cls.root, "--create",
                           os.path.join(cls.root, "usr/lib/tmpfiles.d/waypost.conf"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def test_contents(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        for want in ["/usr/sbin/waypost", "/usr/share/man/man8/waypost.8.gz",
                     "/usr/share/man/man5/waypost.conf.5.gz", "/usr/share/man/man5/waypost-zone.5.gz",
                     "/lib/systemd/system/waypost.service", "/lib/systemd/system/waypost.path",
                     "/usr/lib/sysusers.d/waypost.conf", "/usr/lib/tmpfiles.d/waypost.conf",
                     "/etc/waypost/dns/waypost.conf",
                     "/usr/share/doc/waypost/examples/dns/example.com.json",
                     "/usr/share/doc/waypost/examples/geoip/GeoLite2-Country.mmdb"]:
            self.assertIn(want, files)
        # Nothing a server package should not carry; no zone that would start the service.
        for f in files:
            self.assertFalse(f.startswith("/usr/include") or f.endswith(".a"), f)
            self.assertFalse(f.startswith("/etc/waypost/dns/") and f.endswith(".json"), f)
        # Every file root's; the server executable, not set-id.
        for line in listing.splitlines():
            mode, owner = line.split()[0], line.split()[1]
            self.assertEqual(owner, "root/root", line)
            self.assertNotIn("s", mode[1:], line)
        st = os.stat(self.path("/usr/sbin/waypost"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o755)
        conffiles = run("dpkg-deb", "-f", self.deb, "Package").stdout  # readable control
        self.assertEqual(conffiles.strip(), "waypost")
        ctl = tempfile.mkdtemp()
        try:
            run("dpkg-deb", "-e", self.deb, ctl)
            with open(os.path.join(ctl, "conffiles")) as f:
                self.assertIn("/etc/waypost/dns/waypost.conf", f.read().split())
            with open(os.path.join(ctl, "postinst")) as f:
                postinst = f.read()
            self.assertIn("systemd-sysusers", postinst)
            self.assertIn("systemd-tmpfiles", postinst)
            self.assertIn("waypost.path", postinst)
        finally:
            shutil.rmtree(ctl)

    def test_the_installed_binary_runs(self):
        r = run(self.path("/usr/sbin/waypost"), "-version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout + r.stderr, r"^waypost v\d")
        # The shipped configuration reads.
        r = run(self.path("/usr/sbin/waypost"), "-checkconfig",
                "-config", self.path("/usr/share/doc/waypost/examples/dns"),
                "-configfile", self.path("/etc/waypost/dns/waypost.conf"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_user_and_directories(self):
        self.assertEqual(self.sysusers.returncode, 0, self.sysusers.stderr)
        self.assertEqual(self.tmpfiles.returncode, 0, self.tmpfiles.stderr)
        with open(self.path("/etc/passwd")) as f:
            entry = [l.split(":") for l in f if l.startswith("waypost:")]
        self.assertEqual(len(entry), 1)
        uid, shell = int(entry[0][2]), entry[0][6].strip()
        self.assertLess(uid, 1000)  # a system user
        self.assertEqual(shell, "/usr/sbin/nologin")
        for d, mode in [("/var/lib/waypost/health", 0o755), ("/var/lib/waypost/keys", 0o700),
                        ("/var/log/waypost", 0o750)]:
            with self.subTest(dir=d):
                st = os.stat(self.path(d))
                self.assertEqual(st.st_uid, uid)
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                self.assertFalse(st.st_mode & stat.S_IWOTH)

    def test_units_verify(self):
        # The units the package's units order themselves against, from this system.
        units = self.path("/lib/systemd/system")
        for f in glob.glob("/lib/systemd/system/*.target") + glob.glob("/lib/systemd/system/*.slice"):
            if not os.path.exists(os.path.join(units, os.path.basename(f))):
                shutil.copy(f, units)
        for unit in ("waypost.service", "waypost.path"):
            with self.subTest(unit=unit):
                # Within the scratch root: ExecStart must name the installed binary.
                r = run("systemd-analyze", "verify", "--man=no", "--root", self.root,
                        "/lib/systemd/system/" + unit)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip(), "", "warnings about " + unit)
        with open(self.path("/lib/systemd/system/waypost.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/sbin/waypost ", unit)
        self.assertIn("ConditionPathExistsGlob=/etc/waypost/dns/*.json", unit)

    def test_lintian_reports_no_errors(self):
        r = run("lintian", "--no-tag-display-limit", self.deb)
        tags = r.stdout.splitlines()
        sys.stderr.write("lintian:\n" + "\n".join(tags) + "\n")
        errors = [t for t in tags if t.startswith("E:")]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    if not deb_path():
        print("no package in WAYPOST_DEB_DIR (make test builds it): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
