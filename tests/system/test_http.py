"""The HTTP status interface with the real binary, asked over raw sockets so that each
request target is sent exactly as written: every route matches only its plain path (a
percent-encoded form is 404, so a proxy or firewall rule on the path cannot be passed
by), and requests that end their connection (a target over the length limit, CONNECT,
"Connection: close" in any case) are followed by the close at once rather than by the
5-second idle time-out."""

import json
import socket
import time

import waypost_test

ZONE = {"data": {"": {"ns": ["ns1.example.com."]}, "www": {"a": [["192.0.2.1"]]}}}

# Well below the idle time-out (5 s): a connection still open after this was held.
CLOSE_WITHIN = 2.5


def exchange(port, request, timeout=CLOSE_WITHIN):
    """Sends `request` on a fresh connection and reads until the server closes it or
    `timeout` passes. Returns (status of the first response, the bytes read, whether the
    server closed the connection, seconds it took)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        closed = False
        while time.monotonic() - start < timeout:
            s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
    status = int(data[9:12]) if data.startswith(b"HTTP/1.") else None
    return status, data, closed, time.monotonic() - start


def get(target, extra=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + b"\r\n"


class HttpRoutesTest(waypost_test.TestCase):
    # (target as sent, status): every route in its plain form, then encoded forms of each.
    ROUTES = [
        (b"/metrics", 200),
        (b"/metrics?name[]=x", 200),
        (b"/status", 200),
        (b"/status.json", 200),
        (b"/explain?name=www.example.com", 200),
        (b"/version", 200),
        (b"/%6detrics", 404),
        (b"/%6Detrics", 404),
        (b"/metric%73", 404),
        (b"/%73tatus", 404),
        (b"/status%2Ejson", 404),
        (b"/%73tatus.json", 404),
        (b"/%65xplain?name=www.example.com", 404),
        (b"/explai%6e?name=www.example.com", 404),
        (b"/%76ersion", 404),
        (b"/%72eady", 404),
        (b"/liv%65", 404),
        (b"/%2Fmetrics", 404),
        (b"//metrics", 404),
        (b"/metrics/", 404),
        (b"/version?x=1", 404),
    ]

    def test_routes_match_only_their_plain_path(self):
        srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)})
        for target, want in self.ROUTES:
            with self.subTest(target=target):
                status, data, _, _ = exchange(srv.http_port, get(target))
                self.assertEqual(status, want, data[:300])
                if want == 404:
                    self.assertTrue(data.endswith(b"\r\n\r\n404 page not found\n"), data[-200:])

    def test_credentials_cover_encoded_forms_too(self):
        srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)},
                                config_files={"waypost.conf": "[HTTP]\nUser = a\nPassword = b\n"})
        for target in (b"/metrics", b"/%6detrics", b"/%76ersion"):
            with self.subTest(target=target):
                self.assertEqual(exchange(srv.http_port, get(target))[0], 401)


class HttpConnectionCloseTest(waypost_test.TestCase):
    LONG = b"/" + b"a" * 9000  # over the 8 KiB target limit
    # (case, request, status): each ends its connection at once.
    CASES = [
        ("long target, Connection: close", get(LONG), 414),
        ("long target", b"GET " + LONG + b" HTTP/1.1\r\nHost: t\r\n\r\n", 414),
        ("CONNECT, Connection: close",
         b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
         b"Connection: close\r\n\r\n", 404),
        ("CONNECT", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 404),
        ("Connection: Close", b"GET /version HTTP/1.1\r\nHost: t\r\nConnection: Close\r\n\r\n",
         200),
        ("Connection: keep-alive, close",
         b"GET /nosuch HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, close\r\n\r\n", 404),
        ("not HTTP", b"hello there\r\n\r\n", 400),
    ]

    def test_requests_that_end_their_connection_close_it_at_once(self):
        srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)})
        for name, request, want in self.CASES:
            with self.subTest(case=name):
                status, data, closed, took = exchange(srv.http_port, request)
                self.assertEqual(status, want, data[:300])
                self.assertTrue(closed, "held open for %.1f s: %r" % (took, data[:300]))
                head = data.split(b"\r\n\r\n", 1)[0]
                self.assertIn(b"\r\nConnection: close", head)
                self.assertNotIn(b"Keep-Alive:", head)

    def test_a_plain_request_keeps_its_connection(self):
        srv = self.start_server(http=True, zones={"example.com.json": json.dumps(ZONE)})
        with socket.create_connection(("127.0.0.1", srv.http_port), timeout=3) as s:
            for _ in range(2):
                s.sendall(b"GET /version HTTP/1.1\r\nHost: t\r\n\r\n")
                data = s.recv(65536)
                self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
                self.assertIn(b"Keep-Alive: timeout=5", data)


if __name__ == "__main__":
    waypost_test.main()
