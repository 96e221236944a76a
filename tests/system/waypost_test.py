"""A small framework for system tests: runs the real waypost binary on 127.0.0.1
with a free port and a temporary configuration directory, and asks it with dnspython.

Usage in a test file (run by CTest with WAYPOST_BINARY set):

    import waypost_test
    class MyTest(waypost_test.TestCase):
        def test_something(self):
            srv = self.start_server(zones={"example.com.json": "{...}"})
            reply = srv.query("www.example.com", "A")
            ...
    if __name__ == "__main__":
        waypost_test.main()

Every server started through TestCase.start_server is stopped at the end of the test;
stop() sends SIGTERM and returns the exit status and the process log, and a log that
shows a sanitizer report fails the test.
"""

import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

BINARY = os.environ.get("WAYPOST_BINARY", "")
# Sanitizer builds start slowly; everything waits at most this long.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


def sanitizer():
    """"address" or "thread" when the binary is built with that sanitizer (its runtime is
    linked in), else None: for tests that scale their work down under one."""
    out = subprocess.run(["ldd", BINARY], capture_output=True, text=True).stdout
    if "libasan" in out:
        return "address"
    if "libtsan" in out:
        return "thread"
    return None


def free_port():
    """A port that is free for both UDP and TCP on 127.0.0.1 right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port")


class Server:
    """One waypost process. Use TestCase.start_server rather than this directly."""

    def __init__(self, binary=BINARY, config_files=None, zones=None, args=(), http=False,
                 nofile=None, fsize=None):
        if not binary:
            raise RuntimeError("WAYPOST_BINARY is not set")
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="waypost-test-")
        self.config_dir = os.path.join(self.dir, "dns")
        os.makedirs(self.config_dir)
        files = {"waypost.conf": ""}
        files.update(config_files or {})
        files.update(zones or {})
        for name, text in files.items():
            self.write_file(name, text)
        self.extra_args = list(args)
        self.want_http = http
        self.nofile = nofile  # the process's descriptor limit, when a test lowers it
        # The largest file the process may write, in bytes, when a test sets one: writes
        # beyond it fail with EFBIG (SIGXFSZ is ignored) as on a full disk.
        self.fsize = fsize
        self.port = None
        self.http_port = None
        self.proc = None
        self.log_path = os.path.join(self.dir, "process.log")
        self._log_file = None

    def write_file(self, name, text):
        """Writes (or replaces) a file in the -config directory."""
        path = os.path.join(self.config_dir, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
        return path

    def command(self):
        cmd = [self.binary, "-config", self.config_dir, "-interface", "127.0.0.1",
               "-port", str(self.port)]
        cmd += ["-http", "127.0.0.1:%d" % self.http_port if self.want_http else ""]
        return cmd + self.extra_args

    def start(self, attempts=5):
        """Starts the server and waits until it answers; retries with another port when
        the chosen one was taken meanwhile."""
        for _ in range(attempts):
            self.port = free_port()
            self.http_port = free_port() if self.want_http else None
            self._log_file = open(self.log_path, "w")
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                         stdout=self._log_file, stderr=subprocess.STDOUT,
                                         preexec_fn=self._limits)
            if self._wait_ready():
                return self
            self._kill()
            if "failed to setup" not in self.log():
                raise RuntimeError("waypost did not start:\n" + self.log())
        raise RuntimeError("waypost did not start after %d attempts:\n%s" % (attempts, self.log()))

    def _limits(self):
        """Runs in the child before the binary starts: applies the descriptor and file
        size limits."""
        if self.nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
        if self.fsize is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # kept across exec
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.fsize, self.fsize))

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        probe = dns.message.make_query("waypost-startup-probe.", "SOA")
        while time.monotonic() < deadline:
            if self.proc.poll() is not None or "failed to setup" in self.log():
                return False
            try:
                dns.query.udp(probe, "127.0.0.1", port=self.port, timeout=0.2)
            except (dns.exception.Timeout, OSError):
                time.sleep(0.05)
                continue
            # The TCP listener starts on a thread of its own and may come up a moment
            # after UDP answers (on a loaded machine); a test asking over TCP at once
            # would be refused.
            while time.monotonic() < deadline:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return True
                except OSError:
                    time.sleep(0.05)
            return True  # no TCP listener: the tests that need one say so themselves
        return False

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._log_file:
            self._log_file.close()
            self._log_file = None

    def log(self):
        """The process log so far (standard error and standard output)."""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10.0):
        """Waits until `text` appears in the log; returns whether it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig`, waits for the process to end; returns (exit status, log)."""
        if self.proc is None:
            return None, self.log()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        if self._log_file:
            self._log_file.close()
            self._log_file = None
        return status, self.log()

    def cleanup(self):
        self._kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    # Asking the server.

    def query(self, name, rdtype="A", tcp=False, timeout=3.0, want_dnssec=False,
              use_edns=None, payload=1232, options=None, flags=None):
        """Sends one query made with dnspython's make_query; returns the reply."""
        q = dns.message.make_query(name, rdtype, want_dnssec=want_dnssec, use_edns=use_edns,
                                   payload=payload, options=options)
        if flags is not None:
            q.flags = flags
        return self.send(q, tcp=tcp, timeout=timeout)

    def send(self, msg, tcp=False, timeout=3.0):
        """Sends a dnspython message; returns the parsed reply."""
        if tcp:
            return dns.query.tcp(msg, "127.0.0.1", port=self.port, timeout=timeout)
        return dns.query.udp(msg, "127.0.0.1", port=self.port, timeout=timeout,
                             ignore_trailing=True)

    def send_raw_udp(self, wire, timeout=2.0):
        """Sends raw bytes; returns the raw reply or None on time-out."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(wire, ("127.0.0.1", self.port))
            try:
                return s.recv(65535)
            except socket.timeout:
                return None

    def tcp_connect(self, timeout=3.0):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s


def wait_for(check, timeout, interval=0.05):
    """Calls check() until it returns a true value or `timeout` seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_log_lines(path, want, timeout=10.0):
    """The lines of the file at `path` (a query log a writer thread fills) once it holds
    `want` complete lines, or what it holds when `timeout` seconds have passed."""
    def lines():
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return []
        return raw.split(b"\n")[:-1] if raw.endswith(b"\n") else raw.split(b"\n")
    wait_for(lambda: len(lines()) >= want, timeout, 0.02)
    return lines()


def tcp_frame(wire):
    return struct.pack("!H", len(wire)) + wire


def tcp_read_message(sock):
    """Reads one length-prefixed message from a TCP socket."""
    def read_exact(n):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return buf
    (length,) = struct.unpack("!H", read_exact(2))
    return read_exact(length)


def header(wire):
    """(id, flags, qdcount, ancount, nscount, arcount) of a raw message."""
    return struct.unpack("!HHHHHH", wire[:12])


def run_binary(args, timeout=30):
    """Runs waypost to completion; returns (status, stdout, stderr)."""
    p = subprocess.run([BINARY] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, text=True)
    return p.returncode, p.stdout, p.stderr


class TestCase(unittest.TestCase):
    """Starts servers on request and stops and removes them after each test."""

    def setUp(self):
        self._servers = []

    def start_server(self, **kwargs):
        srv = Server(**kwargs)
        self._servers.append(srv)
        return srv.start()

    def tearDown(self):
        for srv in self._servers:
            status, log = srv.stop() if srv.proc else (None, "")
            srv.cleanup()
            for mark in SANITIZER_MARKS:
                if mark in log:
                    self.fail("sanitizer report in the server log:\n" + log)

    def stop_server(self, srv):
        """Stops `srv` with SIGTERM now; returns (status, log)."""
        status, log = srv.stop()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, log)
        return status, log


def main():
    if not BINARY:
        print("WAYPOST_BINARY is not set", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
