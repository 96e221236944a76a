"""Query logs: the real binary with [QueryLog] Path (JSON lines) or [AvroLog] Path (Avro
object container files), asked over UDP and TCP; the logs are read back as a user would,
the Avro files with the avro package after shutdown."""

import collections
import glob
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import avro.datafile
import avro.io
import avro.schema
import dns.edns
import dns.rcode

import test_geo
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
        keys = ["Time", "Hostname", "Origin", "Name", "Qtype", "Rcode", "Answers", "Targets",
                "AnswerData", "LabelName", "RemoteAddr", "ClientAddr", "HasECS", "IsTCP",
                "Version"] + DECISION_KEYS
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
        self.assertEqual({e["Hostname"] for e in entries}, {socket.gethostname()})


# The decision fields, on MaxMind's test databases: a zone with a continent variant and
# an ASN variant. 81.2.69.142 is in GB (England), 214.78.120.5 in the US (California)
# and in AS 721.
GEO_ZONE = {
    "serial": 1,
    "ttl": 60,
    "targeting": "@ continent country region asn",
    "data": {
        "": {"ns": ["ns1.example.com."]},
        "www": {"a": [["192.0.2.1"]]},
        "www.europe": {"a": [["192.0.2.2"]]},
        "www.as721": {"a": [["192.0.2.3"]]},
    },
}

# (client subnet or None, name) and the decision fields of its entry.
GEO_CASES = [
    (("81.2.69.142", 32), "www",
     {"Country": "gb", "Continent": "europe", "Region": "gb-eng", "ASN": 0,
      "Matched": "europe", "Rcode": 0}),
    (("214.78.120.5", 32), "www",
     {"Country": "us", "Continent": "north-america", "Region": "us-ca", "ASN": 721,
      "Matched": "as721", "Rcode": 0}),
    (None, "www",
     {"Country": "", "Continent": "", "Region": "", "ASN": 0, "Matched": "@", "Rcode": 0}),
    (("81.2.69.142", 32), "nosuch",
     {"Country": "gb", "Continent": "europe", "Region": "gb-eng", "ASN": 0, "Matched": "",
      "Rcode": 3}),
]

DECISION_KEYS = ["Server", "Country", "Continent", "Region", "ASN", "Net", "EcsScope",
                 "Matched", "HealthDropped", "Degraded", "RateLimited", "TimeMicros", "SampleRate"]

# The record schema before the decision fields: files written now must read with it.
OLD_SCHEMA = {
    "type": "record", "name": "WaypostQuery", "namespace": "zentrovale", "fields": [
        {"name": "Time", "type": "long", "logicalType": "timestamp-micros"},
        {"name": "Hostname", "type": "string"},
        {"name": "Origin", "type": "string"},
        {"name": "Name", "type": "string", "default": ""},
        {"name": "Qtype", "type": "int"},
        {"name": "Rcode", "type": "int"},
        {"name": "AnswerCount", "type": "int"},
        {"name": "Targets", "type": {"type": "array", "items": "string", "default": []}},
        {"name": "AnswerData", "type": {"type": "array", "items": "string", "default": []}},
        {"name": "LabelName", "type": "string"},
        {"name": "RemoteAddr", "type": "string"},
        {"name": "ClientAddr", "type": "string"},
        {"name": "HasECS", "type": "boolean"},
        {"name": "IsTCP", "type": "boolean"},
        {"name": "Version", "type": "string"}]}

ANALYTICS = os.path.join(test_geo.REPO, "contrib", "analytics")


def read_avro_dir(path):
    """Every record of the finished Avro files in `path`."""
    entries = []
    for name in sorted(glob.glob(os.path.join(path, "log.*.avro"))):
        with open(name, "rb") as f:
            entries.extend(avro.datafile.DataFileReader(f, avro.io.DatumReader()))
    return entries


class SamplingAndBothLogsTest(waypost_test.TestCase):
    """[QueryLog] and [AvroLog] together: both logs are written, each with its own
    SampleRate (one entry in N, drawn per query), which every entry carries."""

    QUERIES = 2000

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-sampling-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_case(self, json_rate, avro_rate):
        path = os.path.join(self.tmp, "query-%d-%d.log" % (json_rate, avro_rate))
        avro_dir = os.path.join(self.tmp, "avro-%d-%d" % (json_rate, avro_rate))
        os.makedirs(avro_dir)
        conf = ("[QueryLog]\n\tPath = %s\n\tSampleRate = %d\n"
                "[AvroLog]\n\tPath = %s\n\tMaxTime = 1m\n\tSampleRate = %d\n"
                % (path, json_rate, avro_dir, avro_rate))
        srv = self.start_server(config_files={"waypost.conf": conf},
                                zones={"example.com.json": json.dumps(ZONE)})
        for i in range(self.QUERIES):
            r = srv.query("www.example.com", "A", tcp=(i % 100 == 0))
            self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        with open(path) as f:
            lines = [json.loads(line) for line in f]
        return {"json": (json_rate, lines), "avro": (avro_rate, read_avro_dir(avro_dir))}

    def test_each_log_samples_on_its_own(self):
        for json_rate, avro_rate in ((10, 1), (1, 10)):
            logs = self.run_case(json_rate, avro_rate)
            for kind, (rate, entries) in logs.items():
                with self.subTest(log=kind, rate=rate):
                    if rate == 1:
                        self.assertEqual(len(entries), self.QUERIES)
                    else:
                        # 2,000 draws of 1 in 10: 200 expected, 130 to 270 is over five
                        # standard deviations either side.
                        self.assertTrue(130 <= len(entries) <= 270, len(entries))
                    self.assertEqual({e["SampleRate"] for e in entries}, {rate})
                    self.assertEqual({e["Name"] for e in entries}, {"www.example.com."})
                    if rate == 1:  # the TCP worker's entries too
                        self.assertEqual(sum(e["IsTCP"] for e in entries), self.QUERIES // 100)

    def test_sample_rate_must_be_positive(self):
        conf_dir = os.path.join(self.tmp, "conf")
        os.makedirs(conf_dir)
        with open(os.path.join(conf_dir, "example.com.json"), "w") as f:
            json.dump(ZONE, f)
        cases = [
            ("[QueryLog]\nPath = %s/q.log\nSampleRate = 0\n" % self.tmp,
             "QueryLog.SampleRate is 0, outside 1 to 1000000000"),
            ("[AvroLog]\nPath = %s\nSampleRate = -5\n" % self.tmp,
             "AvroLog.SampleRate is -5, outside 1 to 1000000000"),
        ]
        for conf, message in cases:
            with open(os.path.join(conf_dir, "waypost.conf"), "w") as f:
                f.write(conf)
            for mode in (["-checkconfig"], ["-interface", "127.0.0.1", "-port",
                                            str(waypost_test.free_port()), "-http", ""]):
                with self.subTest(conf=conf, mode=mode[0]):
                    status, out, err = waypost_test.run_binary(["-config", conf_dir] + mode)
                    self.assertEqual(status, 2, err)
                    self.assertIn(message, err)


def micros(value):
    """TimeMicros as a reader that honours timestamp-micros gives it (a datetime), or
    as a plain number."""
    if hasattr(value, "timestamp"):
        import datetime
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        return (value - epoch) // datetime.timedelta(microseconds=1)
    return value


class DecisionFieldsTest(waypost_test.TestCase):
    """The entry says where the client was placed, which variant answered, the scope
    sent and which instance wrote it; TimeMicros is Time in microseconds."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="waypost-querylog-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, log_conf):
        conf = "[GeoIP]\n\tDirectory = %s\n%s" % (test_geo.geoip_dir(self), log_conf)
        return self.start_server(config_files={"waypost.conf": conf},
                                 zones={"example.com.json": json.dumps(GEO_ZONE)},
                                 args=["-identifier", "pop-test,groupA"])

    def ask(self, srv, repeat=1):
        """Asks every case `repeat` times; returns the time window and, per case, the
        scope of the reply's client-subnet option (-1 without one)."""
        before = time.time_ns()
        scopes = []
        for subnet, name, want in GEO_CASES:
            for _ in range(repeat):
                options = [dns.edns.ECSOption(*subnet)] if subnet else None
                r = srv.query(name + ".example.com", "A", options=options)
                self.assertEqual(r.rcode(), want["Rcode"], name)
                found = [o for o in r.options if o.otype == dns.edns.ECS]
                scopes.append(found[0].scopelen if found else -1)
        return before, time.time_ns(), scopes

    def check(self, entries, before, after, scopes):
        entries = sorted(entries, key=lambda e: e["Time"])
        self.assertEqual(len(entries), len(GEO_CASES))
        for entry, (subnet, name, want), scope in zip(entries, GEO_CASES, scopes):
            with self.subTest(name=name, subnet=subnet):
                for key, value in want.items():
                    self.assertEqual(entry[key], value, key)
                self.assertEqual(entry["Server"], "pop-test")
                self.assertEqual(entry["Hostname"], socket.gethostname())
                self.assertEqual(entry["EcsScope"], scope)
                self.assertEqual(entry["HealthDropped"], 0)
                self.assertIs(entry["Degraded"], False)
                self.assertEqual(entry["RateLimited"], "")
                self.assertEqual(micros(entry["TimeMicros"]), entry["Time"] // 1000)
                self.assertTrue(before // 1000 <= micros(entry["TimeMicros"]) <= after // 1000)
        self.assertGreaterEqual(scopes[0], 16)  # a client subnet was answered with a scope

    def test_json_lines(self):
        path = os.path.join(self.tmp, "query.log")
        srv = self.start("[QueryLog]\n\tPath = %s\n" % path)
        before, after, scopes = self.ask(srv)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        with open(path) as f:
            entries = [json.loads(line) for line in f]
        for entry in entries:
            keys = list(entry)
            self.assertEqual(keys[keys.index("Version") + 1:], DECISION_KEYS)
        self.check(entries, before, after, scopes)

    def avro_files(self, repeat=1):
        avro_dir = os.path.join(self.tmp, "avro")
        os.makedirs(avro_dir)
        srv = self.start("[AvroLog]\n\tPath = %s\n\tMaxTime = 1m\n" % avro_dir)
        before, after, scopes = self.ask(srv, repeat)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        names = sorted(glob.glob(os.path.join(avro_dir, "log.*.avro")))
        self.assertTrue(names)
        return names, before, after, scopes

    def test_avro_read_back(self):
        names, before, after, scopes = self.avro_files()
        # Python's reader, with the writer's schema and with the schema before the
        # decision fields (which skips them).
        entries, old = [], []
        for name in names:
            with open(name, "rb") as f:
                reader = avro.datafile.DataFileReader(f, avro.io.DatumReader())
                schema = json.loads(reader.meta["avro.schema"])
                entries.extend(reader)
            with open(name, "rb") as f:
                readers_schema = avro.schema.parse(json.dumps(OLD_SCHEMA))
                old.extend(avro.datafile.DataFileReader(
                    f, avro.io.DatumReader(readers_schema=readers_schema)))
        fields = {f["name"]: f for f in schema["fields"]}
        self.assertEqual([f["name"] for f in schema["fields"]][15:], DECISION_KEYS)
        for key in DECISION_KEYS:
            self.assertIn("default", fields[key], key)
        self.assertEqual(fields["TimeMicros"]["type"],
                         {"type": "long", "logicalType": "timestamp-micros"})
        self.check(entries, before, after, scopes)
        self.assertEqual(len(old), len(entries))
        for o, e in zip(old, entries):
            self.assertEqual(sorted(o), sorted(f["name"] for f in OLD_SCHEMA["fields"]))
            self.assertEqual(o, {k: e[k] for k in o})

        # avrocat (Debian's avro-bin, the C implementation) prints one JSON record a line.
        from_avrocat = []
        for name in names:
            out = subprocess.run(["avrocat", name], capture_output=True, text=True,
                                 check=True).stdout
            from_avrocat.extend(json.loads(line) for line in out.splitlines() if line)
        self.check(from_avrocat, before, after, scopes)

    def test_duckdb_questions(self):
        # The DuckDB questions of contrib/analytics, run by DuckDB itself on the JSON lines.
        path = os.path.join(self.tmp, "query.log")
        srv = self.start("[QueryLog]\n\tPath = %s\n" % path)
        before, after, scopes = self.ask(srv, repeat=2)
        status, log = self.stop_server(srv)
        self.assertEqual(status, 0, log)
        p = subprocess.run(["node", os.path.join(ANALYTICS, "run_duckdb.mjs"), path],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = json.loads(p.stdout)

        def num(row):
            return {k: (int(v) if isinstance(v, str) and v.isdigit() else v)
                    for k, v in row.items()}

        tables = {name: [num(r) for r in rows] for name, rows in got.items()}
        hours = {time.strftime("%Y-%m-%d %H:00:00", time.gmtime(t / 1e9))
                 for t in (before, after)}
        # 8 queries: 2 each of GB www, US www, www without a subnet, GB nosuch.
        per_variant = collections.Counter()
        for row in tables["answers_per_variant_hour"]:
            self.assertIn(row["hour"], hours)
            self.assertEqual(row["zone"], "example.com")
            per_variant[row["variant"]] += row["answers"]
        self.assertEqual(per_variant, {"europe": 2, "as721": 2, "@": 2})
        self.assertEqual(tables["subnet_share"],
                         [{"queries": 8, "with_subnet": 6, "subnet_share": 0.75}])
        self.assertEqual(tables["scope_histogram"],
                         [{"scope": s, "queries": n}
                          for s, n in sorted(collections.Counter(
                              s for s in scopes if s >= 0).items())])
        self.assertEqual(tables["top_resolvers"],
                         [{"resolver": "127.0.0.1", "queries": 8, "subnet_share": 0.75}])
        self.assertEqual(tables["nxdomain_rate"],
                         [{"zone": "example.com", "queries": 8, "nxdomain": 2,
                           "nxdomain_rate": 0.25}])
        totals = collections.Counter()
        for row in tables["degraded_rate_limited"]:
            self.assertIn(row["hour"], hours)
            totals.update({k: row[k] for k in ("queries", "degraded", "slipped", "dropped")})
        self.assertEqual(totals, {"queries": 8, "degraded": 0, "slipped": 0, "dropped": 0})
        matrix = {row.pop("country"): {k: v for k, v in row.items() if v}
                  for row in tables["country_variant_matrix"]}
        self.assertEqual(matrix, {"?": {"@": 2}, "gb": {"europe": 2}, "us": {"as721": 2}})


if __name__ == "__main__":
    waypost_test.main()
