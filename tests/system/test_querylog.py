"""Query logs: the real binary with [QueryLog] Path (JSON lines) or [AvroLog] Path (Avro
object container files), asked over UDP and TCP; the logs are read back as a user would,
the Avro files with the avro package after shutdown."""

import glob
import json
import os
import shutil
import tempfile
import time

import avro.datafile
import avro.io
import dns.edns
import dns.rcode

import waypost_test

ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ ip",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"], ["192.0.2.2"]], "txt": ["one <&> two"]},
        "mail": {"mx": [{"preference": 10, "mx": "mx1.example.com."}]},
        "blog": {"cname": "www.example.net."},
    },
}

# (question name, type, over TCP, client-subnet option) and the fields expected in the
# log entry. The peer is 127.0.0.1; its network target is [127.0.0.0].
CASES = [
    (("WWW.Example.COM", "A", False, ("192.0.2.55", 32)),
     {"Name": "www.example.com.", "Qtype": 1, "Rcode": 0, "Answers": 2,
      "AnswerData": ["192.0.2.1", "192.0.2.2"], "LabelName": "www",
      "Targets": ["[192.0.2.55]", "[192.0.2.0]", "@"],
      "ClientAddr": "192.0.2.55/32", "HasECS": True, "IsTCP": False}),
    (("www.example.com", "TXT", True, None),
     {"Name": "www.example.com.", "Qtype": 16, "Rcode": 0, "Answers": 1,
      "AnswerData": ["one <&> two"], "LabelName": "www",
      "Targets": ["[127.0.0.1]", "[127.0.0.0]", "@"],
      "ClientAddr": "127.0.0.1/32", "HasECS": False, "IsTCP": True}),
    (("mail.example.com", "MX", True, ("10.0.0.0", 8)),
     {"Name": "mail.example.com.", "Qtype": 15, "Rcode": 0, "Answers": 1,
      "AnswerData": ["mx1.example.com."], "LabelName": "mail",
      "Targets": ["[127.0.0.1]", "[127.0.0.0]", "@"],
      "ClientAddr": "127.0.0.1/32", "HasECS": True, "IsTCP": True}),
    (("blog.example.com", "AAAA", False, None),
     {"Name": "blog.example.com.", "Qtype": 28, "Rcode": 0, "Answers": 1,
      "AnswerData": ["www.example.net."], "LabelName": "blog",
      "ClientAddr": "127.0.0.1/32", "HasECS": False, "IsTCP": False}),
    (("NoSuch.example.com", "A", False, None),
     {"Name": "nosuch.example.com.", "Qtype": 1, "Rcode": 3, "Answers": 0,
      "AnswerData": None, "LabelName": "nosuch",
      "ClientAddr": "127.0.0.1/32", "HasECS": False, "IsTCP": False}),
]


class QueryLogTest(waypost_test.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-querylog-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        status, out, _ = waypost_test.run_binary(["-version"])
        self.version = out.strip().split(" ", 1)[1]

    def ask_all(self, srv):
        before = time.time_ns()
        for (name, rdtype, tcp, subnet), want in CASES:
            options = [dns.edns.ECSOption(*subnet)] if subnet else None
            r = srv.query(name, rdtype, tcp=tcp, options=options)
            self.assertEqual(r.rcode(), want["Rcode"], name)
            self.assertEqual(len(r.answer and r.answer[0]), want["Answers"], name)
        return before, time.time_ns()

    def check_entries(self, entries, before, after, answers_key):
        self.assertEqual(len(entries), len(CASES), entries)
        # Each worker's entries come in order; the UDP and TCP workers' batches may come
        # in either order. The cases were asked one after the other.
        entries = sorted(entries, key=lambda e: e["Time"])
        for entry, (_, want) in zip(entries, CASES):
            with self.subTest(name=want["Name"], qtype=want["Qtype"]):
                for key, value in want.items():
                    if key == "Answers":
                        key = answers_key
                    if key == "AnswerData" and value is not None:
                        self.assertEqual(sorted(entry[key]), value)
                    else:
                        self.assertEqual(entry[key], value, key)
                self.assertEqual(entry["Origin"], "example.com")
                self.assertEqual(entry["RemoteAddr"], "127.0.0.1")
                self.assertEqual(entry["Version"], self.version)
                self.assertTrue(before <= entry["Time"] <= after, (before, entry["Time"]))

    def test_json_lines(self):
        path = os.path.join(self.tmp, "logs", "query.log")
        conf = "[QueryLog]\n\tPath = %s\n" % path
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        before, after = self.ask_all(srv)
        # Each worker hands its batch's lines to the log's writer thread, which writes them
        # a moment later while the server runs.
        raw = b""
        deadline = time.monotonic() + 10
        while raw.count(b"\n") < len(CASES) and time.monotonic() < deadline:
            time.sleep(0.02)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    raw = f.read()
        lines = raw.split(b"\n")
        self.assertEqual(lines[-1], b"")
        entries = [json.loads(line) for line in lines[:-1]]
        # The startup probe of the test framework is refused before any zone: not logged.
        self.check_entries(entries, before, after, "Answers")
        keys = ["Time", "Origin", "Name", "Qtype", "Rcode", "Answers", "Targets",
                "AnswerData", "LabelName", "RemoteAddr", "ClientAddr", "HasECS", "IsTCP",
                "Version"]
        for entry in entries:
            self.assertEqual(list(entry), keys)
        self.assertIn(b'"one \\u003c\\u0026\\u003e two"', raw)
        self.assertNotIn(b'", "', raw)  # no blanks between tokens
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)

    def test_avro_files_after_shutdown(self):
        avro_dir = os.path.join(self.tmp, "avro")
        os.makedirs(avro_dir)
        conf = "[AvroLog]\n\tPath = %s\n\tMaxTime = 1m\n" % avro_dir
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        # While it runs, the current file waits under its temporary name.
        self.assertEqual(len(glob.glob(os.path.join(avro_dir, "log.*.avro.tmp"))), 1)
        before, after = self.ask_all(srv)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        self.assertIn("closing avro files", log)
        names = sorted(os.listdir(avro_dir))
        self.assertTrue(names)
        self.assertEqual([n for n in names if not n.endswith(".avro")], [])
        entries = []
        for name in names:
            self.assertRegex(name, r"^log\.\d{8}-\d{6}\.\d+\.avro$")
            with open(os.path.join(avro_dir, name), "rb") as f:
                reader = avro.datafile.DataFileReader(f, avro.io.DatumReader())
                self.assertEqual(reader.meta["avro.codec"], b"snappy")
                schema = json.loads(reader.meta["avro.schema"])
                self.assertEqual((schema["name"], schema["namespace"]),
                                 ("WaypostQuery", "zentrovale"))
                entries.extend(reader)
                reader.close()
        for entry in entries:
            if entry["AnswerData"] == []:
                entry["AnswerData"] = None  # Avro has no null list; JSON writes one
        self.check_entries(entries, before, after, "AnswerCount")
        self.assertEqual({e["Hostname"] for e in entries}, {""})


if __name__ == "__main__":
    waypost_test.main()
