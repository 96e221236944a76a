"""Listeners, the checks before any handler, the multiplexer's REFUSED, the process
lifecycle: the real binary on 127.0.0.1, asked with dnspython and raw sockets."""

import os
import signal
import socket
import struct
import time

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.update

import waypost_test
from waypost_test import header, tcp_frame, tcp_read_message

QR, AA, TC, RD, RA, AD, CD = 0x8000, 0x0400, 0x0200, 0x0100, 0x0080, 0x0020, 0x0010


def raw_query(qid=0x4242, flags=RD, questions=1, name=b"\x03www\x07example\x03com\x00"):
    wire = struct.pack("!HHHHHH", qid, flags, questions, 0, 0, 0)
    return wire + (name + struct.pack("!HH", 1, 1)) * questions


class ListenerTest(waypost_test.TestCase):
    def test_refused_echoes_header_and_question(self):
        srv = self.start_server()
        for tcp in (False, True):
            q = dns.message.make_query("WwW.Example.COM", "A", want_dnssec=True)
            q.flags = dns.flags.RD | dns.flags.CD | dns.flags.AD
            r = srv.send(q, tcp=tcp)
            self.assertEqual(r.rcode(), dns.rcode.REFUSED, tcp)
            self.assertEqual(r.id, q.id)
            self.assertEqual(r.flags & ~0xF, dns.flags.QR | dns.flags.RD | dns.flags.CD, tcp)
            self.assertEqual(r.opcode(), dns.opcode.QUERY)
            self.assertEqual(str(r.question[0].name), "WwW.Example.COM.")  # case kept
            self.assertEqual(r.ednsflags & dns.flags.DO, dns.flags.DO, tcp)
            self.assertEqual(len(r.answer) + len(r.authority) + len(r.additional), 0)
            # Without EDNS and flags, the reply has neither.
            r = srv.query("example.org", "SOA", tcp=tcp, flags=0, use_edns=False)
            self.assertEqual(r.rcode(), dns.rcode.REFUSED)
            self.assertEqual(r.flags & ~0xF, dns.flags.QR)
            self.assertEqual(r.edns, -1)

    def test_formerr_for_question_counts_other_than_one(self):
        srv = self.start_server()
        for count in (0, 2):
            reply = srv.send_raw_udp(raw_query(flags=RD | CD | AD | AA, questions=count))
            self.assertIsNotNone(reply, count)
            qid, flags, qd, an, ns, ar = header(reply)
            self.assertEqual(qid, 0x4242)
            self.assertEqual(flags & 0xF, dns.rcode.FORMERR, count)
            self.assertEqual(flags & ~0xF, QR | RD | CD, count)
            self.assertEqual((qd, an, ns, ar), (0, 0, 0, 0))

    def test_formerr_for_a_question_that_does_not_parse(self):
        srv = self.start_server()
        wire = raw_query()[:-3]  # cut inside the question
        reply = srv.send_raw_udp(wire)
        self.assertIsNotNone(reply)
        self.assertEqual(header(reply)[1] & 0xF, dns.rcode.FORMERR)

    def test_notimp_for_update(self):
        srv = self.start_server()
        upd = dns.update.UpdateMessage("example.com")
        upd.flags |= dns.flags.RD | dns.flags.CD
        upd.add("www", 300, "A", "192.0.2.1")
        for tcp in (False, True):
            r = srv.send(upd, tcp=tcp)
            self.assertEqual(r.rcode(), dns.rcode.NOTIMP)
            self.assertEqual(r.opcode(), dns.opcode.UPDATE)
            self.assertEqual(r.id, upd.id)
            self.assertEqual(r.flags & ~(0xF | 0x7800), dns.flags.QR)  # RD, CD cleared

    def test_messages_with_qr_set_get_no_reply(self):
        srv = self.start_server()
        self.assertIsNone(srv.send_raw_udp(raw_query(flags=QR | RD), timeout=0.5))
        self.assertIsNone(srv.send_raw_udp(b"\x00\x01\x00", timeout=0.5))  # short
        # Still serving.
        self.assertEqual(srv.query("example.com").rcode(), dns.rcode.REFUSED)

    def test_pipelined_tcp_queries(self):
        srv = self.start_server()
        with srv.tcp_connect() as s:
            ids = [101, 102, 103]
            s.sendall(b"".join(tcp_frame(raw_query(qid=i)) for i in ids))
            got = [header(tcp_read_message(s))[0] for _ in ids]
            self.assertEqual(got, ids)
            # The connection stays open for more.
            s.sendall(tcp_frame(raw_query(qid=104)))
            self.assertEqual(header(tcp_read_message(s))[0], 104)

    def test_silent_and_slow_tcp_clients_do_not_block_others(self):
        srv = self.start_server()
        silent = srv.tcp_connect()
        partial = srv.tcp_connect()
        partial.sendall(b"\x00\x40\x12")  # a length and one byte of the message
        # A client that sends many queries and never reads its replies.
        greedy = srv.tcp_connect()
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.setblocking(False)
        burst = b"".join(tcp_frame(raw_query(qid=i & 0xFFFF)) for i in range(20000))
        try:
            greedy.send(burst)
        except BlockingIOError:
            pass
        try:
            start = time.monotonic()
            for tcp in (True, False):
                r = srv.query("example.com", tcp=tcp, timeout=2)
                self.assertEqual(r.rcode(), dns.rcode.REFUSED)
            self.assertLess(time.monotonic() - start, 2.0)
        finally:
            for s in (silent, partial, greedy):
                s.close()

    def test_sigterm_exits_zero_with_shutdown_lines(self):
        srv = self.start_server()
        self.assertIn("Opening on 127.0.0.1:%d udp" % srv.port, srv.log())
        self.assertIn("Opening on 127.0.0.1:%d tcp" % srv.port, srv.log())
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        self.assertIn("server shutting down", log)
        self.assertIn("shutting down DNS servers", log)
        self.assertNotIn("shutdown appears stalled", log)

    def test_a_listener_that_cannot_bind_ends_the_service(self):
        # Take the TCP port first; the UDP listener binds, the TCP one cannot.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        try:
            status, out, err = waypost_test.run_binary(
                ["-config", "/nonexistent-but-unused", "-configfile",
                 self._empty_config(), "-interface", "127.0.0.1", "-port", str(port),
                 "-http", ""])
        finally:
            blocker.close()
        self.assertEqual(status, 0, err)
        self.assertIn("waypost: failed to setup 127.0.0.1:%d tcp: " % port, err)
        self.assertIn("server error: ", err)
        self.assertIn("address already in use", err)
        self.assertIn("shutting down DNS servers", err)

    def test_a_second_server_on_the_same_port_does_not_share_it(self):
        first = self.start_server()
        status, out, err = waypost_test.run_binary(
            ["-config", first.config_dir, "-interface", "127.0.0.1", "-port", str(first.port),
             "-http", ""])
        self.assertEqual(status, 0, err)
        self.assertIn("waypost: failed to setup 127.0.0.1:%d udp: " % first.port, err)
        self.assertIn("server error: ", err)
        for _ in range(20):  # every query still reaches the first server
            self.assertEqual(first.query("example.com", timeout=1).rcode(), dns.rcode.REFUSED)

    def _empty_config(self):
        import tempfile
        f = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        f.close()
        self.addCleanup(lambda: __import__("os").unlink(f.name))
        return f.name


class CommandLineTest(waypost_test.TestCase):
    def test_bad_option_exits_2_with_usage(self):
        for args, problem in ((["-nosuch"], "flag provided but not defined: -nosuch"),
                              (["-cpus", "many"], 'invalid value "many" for flag -cpus')):
            status, out, err = waypost_test.run_binary(args)
            self.assertEqual(status, 2, err)
            self.assertIn(problem, err)
            self.assertIn("Usage of", err)
            self.assertIn("  -config string\n    \tdirectory of zone files (default \"./dns/\")",
                          err)
            self.assertIn("  -port string\n    \tdefault port number (default \"53\")", err)

    def test_missing_config_file_exits_2(self):
        status, out, err = waypost_test.run_binary(
            ["-config", "/nonexistent-dir", "-interface", "127.0.0.1", "-port", "1"])
        self.assertEqual(status, 2, err)
        self.assertIn("error reading config file /nonexistent-dir/waypost.conf: ", err)

    def test_bad_interface_is_fatal(self):
        srv = waypost_test.Server()
        try:
            status, out, err = waypost_test.run_binary(
                ["-config", srv.config_dir, "-interface", "[::1", "-port", "1"])
        finally:
            srv.cleanup()
        self.assertEqual(status, 1, err)
        self.assertIn("Could not parse [::1: ", err)

    def test_crash_report_goes_to_stderr_and_the_crash_log(self):
        srv = waypost_test.Server()
        crash = os.path.join(srv.dir, "crash.log")
        with open(crash, "w") as f:
            f.write("earlier\n")
        srv.extra_args = ["-crashlog", crash]
        self._servers.append(srv)
        srv.start()
        srv.proc.send_signal(signal.SIGSEGV)
        self.assertEqual(srv.proc.wait(timeout=15), -signal.SIGSEGV)
        with open(crash) as f:
            report = f.read()
        self.assertTrue(report.startswith("earlier\n"), report)  # appended
        self.assertIn("fatal error: signal Segmentation fault", report)
        self.assertIn("stack trace:", report)
        self.assertIn("fatal error: signal Segmentation fault", srv.log())

    def test_crash_log_that_cannot_be_opened_is_fatal(self):
        srv = waypost_test.Server()
        try:
            status, out, err = waypost_test.run_binary(
                ["-config", srv.config_dir, "-interface", "127.0.0.1", "-port", "1",
                 "-crashlog", os.path.join(srv.dir, "no", "such", "dir", "crash.log")])
        finally:
            srv.cleanup()
        self.assertEqual(status, 1, err)
        self.assertIn("crashlog: opening crash log: open ", err)

    def test_cpus_limits_workers_and_still_serves(self):
        srv = self.start_server(args=["-cpus", "1"])
        self.assertEqual(srv.query("example.com").rcode(), dns.rcode.REFUSED)


if __name__ == "__main__":
    waypost_test.main()
