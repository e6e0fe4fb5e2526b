"""The fiap program against the project's own storage, started by the test,
and against stand-ins that do what real networks do: a busy storage with
Retry-After, a connection dropped after the first batch, an answer chunked
in small pieces. Every run is bounded in time; every port is on loopback.

Options as the other black-box tests take them (--program, --launcher)."""

import csv
import datetime
import io
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import harness
from harness import Options, STEP_TIMEOUT
# Where the storage lives: how it is started (Service, its launcher for
# `export`, its database read as its queries see it) and how its export
# protects a cell. Nothing else here knows its place in the tree.
from fiapstorage.operations import spreadsheet_cell
from fiaptest.certs import CertificateAuthority
from fiaptest.service import LAUNCHER, Service, stored_readings

# Exit statuses, as fiap --help lists them.
OK, LOCAL, USAGE, UNREACHABLE, REFUSED, PART_WAY = 0, 1, 2, 3, 4, 5


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    @property
    def messages(self):
        # On Windows the C run time writes standard error's line ends as CR LF.
        return self.stderr.decode("utf-8", "replace").replace("\r\n", "\n")


def fiap(*args, input=b"", env=None):
    """Runs fiap to its end; its output as bytes."""
    command = Options.launcher + [Options.program] + [str(a) for a in args]
    full_env = dict(os.environ)
    full_env.pop("FIAP_STORAGE", None)
    # Proxies only where a test names one.
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        full_env.pop(name, None)
    full_env.update(env or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(command, input=input, stdout=out, stderr=err, timeout=STEP_TIMEOUT, env=full_env)
        out.seek(0)
        err.seek(0)
        return Run(done.returncode, out.read(), err.read())


def under_wine():
    return any(os.path.basename(part) == "wine" for part in Options.launcher)


def csv_file(readings):
    """CSV bytes as the storage's export writes them (the utc column as the
    export has it is not needed to import: it is read past)."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(("point_id", "time", "value"))
    for point, time_text, value in readings:
        writer.writerow((spreadsheet_cell(point), time_text, spreadsheet_cell(value)))
    return out.getvalue().encode("utf-8")


def protected_notice(readings):
    """What fiap write --csv says of the ids and values of `readings` that
    csv_file() protects, as the export does."""
    count = sum(spreadsheet_cell(text) != text for point, _, value in readings for text in (point, value))
    if count == 0:
        return ""
    return ("fiap: %d %s read as protected from spreadsheets, as an export writes them: a \"'\" at the front was "
            "taken off (for a file that did not come from an export, give --raw-values to keep them as they stand)\n"
            % (count, "id or value was" if count == 1 else "ids and values were"))


class Storage:
    """The project's storage on a port of its own, with a database file in
    the test's folder; over HTTPS alone with `tls` (options with
    --tls-port)."""

    def __init__(self, test, options=(), port=0, db=None, tls=False):
        self.folder = test.folder
        self.db = db or os.path.join(self.folder, "fiap-%d.sqlite3" % len(test.storages))
        self.log = self.db + ".log"
        self.options = options
        self.service = Service(self.db, self.log, options=[str(o) for o in options], port=None if tls else port,
                               python="/usr/bin/python3")
        self.port = self.service.tls_port if tls else self.service.port
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        test.storages.append(self)

    def stop(self):
        self.service.stop()

    def rows(self):
        return [(point, value) for point, _, _, value in stored_readings(self.db)]

    def export(self, *points):
        args = []
        for point in points:
            args += ["--point", point]
        done = subprocess.run(["/usr/bin/python3", str(LAUNCHER), "export", "--db", self.db] + args,
                              capture_output=True, timeout=STEP_TIMEOUT)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def requests(self):
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return [line for line in log if " action=" in line]


class StandIn:
    """A loopback HTTP server that answers each request with what `answer`
    makes of it: answer(index, body, connection) sends bytes on the
    connection itself and returns False to close it. Requests are read
    whole (Content-Length bodies, as fiap sends them)."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []  # (monotonic time, body) of each request
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._connection, args=(connection,), daemon=True).start()

    def _connection(self, connection):
        connection.settimeout(STEP_TIMEOUT)
        data = b""
        with connection:
            while True:
                while b"\r\n\r\n" not in data:
                    more = connection.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, data = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(data) < length:
                    more = connection.recv(65536)
                    if not more:
                        return
                    data += more
                body, data = data[:length], data[length:]
                self.requests.append((time.monotonic(), body))
                if not self.answer(len(self.requests) - 1, body, connection):
                    return

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()


def forward(storage, body):
    """The storage's answer to a request body: (status, headers, body)."""
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", storage.port, timeout=STEP_TIMEOUT)
    try:
        action = b"query" if b"queryRQ" in body else b"data"
        connection.request("POST", "/axis2/services/FIAPStorage", body,
                           {"SOAPAction": '"http://soap.fiap.org/%s"' % action.decode(),
                            "Content-Type": "text/xml; charset=UTF-8"})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def whole_answer(status, body):
    return (b"HTTP/1.1 %d OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: %d\r\n\r\n"
            % (status, len(body)) + body)


class FiapTestCase(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.storages = []
        self.addCleanup(lambda: [s.stop() for s in self.storages])

    def write_file(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


# Readings that test every way a CSV field or an XML text can go wrong.
TRICKY = [
    ("p<&>\"'", "2012-03-31T07:26:07+09:00", "<&>\"' all five"),
    ("日本語の点", "2012-03-31T07:26:08+09:00", "温度 21.5℃"),
    ("a,b", "2012-03-31T07:26:09+09:00", "comma, inside"),
    ("q\"uote", "2012-03-31T07:26:10+09:00", "a \"quoted\" word"),
    ("line", "2012-03-31T07:26:11+09:00", "first\nsecond"),
    ("tab", "2012-03-31T07:26:12+09:00", "a\tb"),
    ("long", "2012-03-31T07:26:13+09:00", "x" * 200000),
    ("=formula", "2012-03-31T07:26:14+09:00", "=HYPERLINK(\"http://example.org\")"),
    ("formula", "2012-03-31T07:26:15+09:00", "+cmd"),
    ("formula", "2012-03-31T07:26:16+09:00", "-2+3;@SUM(1)"),
    ("formula", "2012-03-31T07:26:17+09:00", "'=already quoted"),
    ("formula", "2012-03-31T07:26:18+09:00", "\tTAB first"),
    ("formula", "2012-03-31T07:26:19+09:00", "-5.87"),
    ("formula", "2012-03-31T07:26:20+09:00", "x\t=1+1"),  # TAB splits a cell too
    ("formula", "2012-03-31T07:26:21+09:00", "x\t'quoted after TAB"),
    ("zones", "2012-03-31T07:26:07.5Z", "half a second, UTC"),
    ("zones", "0001-01-01T00:00:00+14:00", "the first day"),
    ("zones", "9999-12-31T23:59:59.123456-14:00", "the last day"),
    ("empty", "2012-03-31T07:26:07+09:00", ""),
]
POINTS = list(dict.fromkeys(point for point, _, _ in TRICKY))


class RoundTripTest(FiapTestCase):
    def test_write_and_query_give_the_export_byte_for_byte(self):
        storage = Storage(self)
        path = self.write_file("in.csv", csv_file(TRICKY))
        run = fiap("write", "--csv", path, env={"FIAP_STORAGE": storage.url})
        self.assertEqual((run.status, run.messages), (OK, protected_notice(TRICKY)))
        self.assertEqual(sorted(storage.rows()), sorted((p, v) for p, _, v in TRICKY))
        # Queried back in the export's form, the same bytes as the export.
        queried = fiap("query", "--storage", storage.url, *POINTS)
        self.assertEqual((queried.status, queried.stderr), (OK, b""))
        self.assertEqual(queried.stdout, storage.export(*POINTS))
        # Protected after a TAB as after "," and ";".
        self.assertIn(b",x\t'=1+1\r\n", queried.stdout)
        self.assertIn(b",x\t''quoted after TAB\r\n", queried.stdout)

    def test_ids_with_tabs_and_line_breaks(self):
        # The storage writes them in its answers' attributes as character
        # references, which a reader must not turn into spaces.
        storage = Storage(self)
        readings = [("id\twith tab", "2012-03-31T07:26:07+09:00", "1"),
                    ("id\nwith\nbreaks", "2012-03-31T07:26:07+09:00", "2"),
                    ("id\rwith\r\ncr", "2012-03-31T07:26:07+09:00", "3")]
        # A value with CR, stored as it was read (the query answers of the
        # storage write it as a raw CR, which their readers take as LF).
        cr_value = ("cr value", "2012-03-31T07:26:07+09:00", "a\rb\r\nc")
        self.assertEqual(fiap("write", "--storage", storage.url, "--csv", "-",
                              input=csv_file(readings + [cr_value])).status, OK)
        self.assertEqual(storage.rows(), sorted((p, v) for p, _, v in readings + [cr_value]))
        points = [p for p, _, _ in readings]
        queried = fiap("query", "--storage", storage.url, *points)
        self.assertEqual(queried.status, OK)
        if under_wine():
            # Wine's XmlLite reads &#9; and &#10; in an attribute as spaces
            # (Windows' own does not): the one known difference of fiap.exe
            # under Wine, checked so that a Wine that mends it is noticed.
            self.assertNotEqual(queried.stdout, storage.export(*points))
            self.assertIn(b"id with tab,", queried.stdout)
        else:
            self.assertEqual(queried.stdout, storage.export(*points))

    def test_readings_from_the_command_line(self):
        storage = Storage(self)
        run = fiap("write", "--storage", storage.url, "p<&>=v<&>\"'@2012-03-31T07:26:07+09:00",
                   "a=b=c@d", "now=1.5", "日本=語@2012-03-31T07:26:07Z")
        self.assertEqual((run.status, run.stderr), (OK, b""))
        # "a=b=c@d": the id ends at the first "=", and "d" is no time.
        self.assertEqual(sorted(storage.rows()), [("a", "b=c@d"), ("now", "1.5"), ("p<&>", "v<&>\"'"),
                                                  ("日本", "語")])
        # Quotes, backslashes and control characters in JSON lines and in the table.
        odd = [("odd", "2012-03-31T07:26:07+09:00", 'a"b\\c\td\ne')]
        self.assertEqual(fiap("write", "--storage", storage.url, "--csv", "-", input=csv_file(odd)).status, OK)
        for form, expected in [("jsonl", b'{"point_id":"odd","time":"2012-03-31T07:26:07.000+09:00",'
                                         b'"value":"a\\"b\\\\c\\td\\ne"}\n'),
                               ("table", b"POINT  TIME                           VALUE\n"
                                         b"odd    2012-03-31T07:26:07.000+09:00  a\"b\\c\\td\\ne\n")]:
            run = fiap("query", "--storage", storage.url, "--format", form, "odd")
            self.assertEqual((run.status, run.stdout), (OK, expected))
        latest = fiap("query", "--storage", storage.url, "--latest", "--format", "jsonl", "now")
        self.assertEqual(latest.status, OK)
        self.assertRegex(latest.stdout.decode(), r'^\{"point_id":"now","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}'
                                                 r'[+-]\d\d:\d\d","value":"1.5"\}\n$')

    def test_raw_values(self):
        """A file from elsewhere whose values begin with "'": read as the
        export's protection (and counted) unless --raw-values."""
        storage = Storage(self)
        data = ("point_id,time,value\r\n'p,2012-03-31T07:26:07Z,'5\r\nq,2012-03-31T07:26:07Z,'it''s',x\r\n"
                "r,2012-03-31T07:26:07Z,plain\r\n").replace("'it''s',x", "\"'it's,'x\"").encode()
        run = fiap("write", "--storage", storage.url, "--csv", "-", input=data)
        self.assertEqual(run.status, OK, run.messages)
        self.assertEqual(run.messages, "fiap: 3 ids and values were read as protected from spreadsheets, as an export "
                         "writes them: a \"'\" at the front was taken off (for a file that did not come from an "
                         "export, give --raw-values to keep them as they stand)\n")
        self.assertEqual(storage.rows(), [("p", "5"), ("q", "it's,x"), ("r", "plain")])
        other = Storage(self)
        run = fiap("write", "--storage", other.url, "--csv", "-", "--raw-values", input=data)
        self.assertEqual((run.status, run.messages), (OK, ""))
        self.assertEqual(other.rows(), [("'p", "'5"), ("q", "'it's,'x"), ("r", "plain")])
        run = fiap("write", "--storage", other.url, "--raw-values", "p=1")
        self.assertEqual(run.status, USAGE)
        self.assertIn("--raw-values is for --csv", run.messages)

    def test_table_aligns_wide_characters(self):
        storage = Storage(self)
        at = "2012-03-31T07:26:07.000+09:00"
        # Each id with the columns a terminal gives it: wide characters two,
        # a combining accent none.
        ids = [("室内の湿度", 10), ("temp", 4), ("cafe\u0301", 4), ("ＡＢ", 4)]
        readings = [(point, at, "v%d" % n) for n, (point, _) in enumerate(ids)]
        self.assertEqual(fiap("write", "--storage", storage.url, "--csv", "-", input=csv_file(readings)).status, OK)
        run = fiap("query", "--storage", storage.url, "--format", "table", *[point for point, _ in ids])
        self.assertEqual(run.status, OK, run.messages)
        expected = ["POINT" + " " * 5 + "  TIME" + " " * 25 + "  VALUE"]
        expected += [point + " " * (10 - width) + "  " + at + "  v%d" % n for n, (point, width) in enumerate(ids)]
        self.assertEqual(run.stdout.decode().splitlines(), expected)

    def test_line_without_a_time_from_standard_input(self):
        storage = Storage(self)
        before = time.time()
        run = fiap("write", "--storage", storage.url, "--csv", "-", input=b"point_id,time,value\np,,now\n")
        after = time.time()
        self.assertEqual(run.status, OK, run.messages)
        exported = list(csv.reader(io.StringIO(storage.export("p").decode("utf-8"))))
        stamped = datetime.datetime.fromisoformat(exported[1][1]).timestamp()
        self.assertTrue(before - 0.01 <= stamped <= after + 0.01, (before, stamped, after))
        # A file's lines were not read as they were taken: no time is refused.
        path = self.write_file("no-time.csv", b"point_id,time,value\np,,file\n")
        run = fiap("write", "--storage", storage.url, "--csv", path)
        self.assertEqual(run.status, USAGE, run.messages)
        self.assertIn("fiap: line 2: the time \"\" cannot be read", run.messages)

    def test_export_imports_into_another_storage(self):
        first, second = Storage(self), Storage(self)
        readings = TRICKY + [("many", "2012-04-01T00:%02d:00+09:00" % m, str(m)) for m in range(60)]
        self.assertEqual(fiap("write", "--storage", first.url, "--csv", "-", input=csv_file(readings)).status, OK)
        exported = first.export()
        # A file with a byte order mark, as a spreadsheet saves it, too.
        path = self.write_file("export.csv", b"\xef\xbb\xbf" + exported)
        run = fiap("write", "--storage", second.url, "--csv", path, "--batch-bytes", "4096")
        self.assertEqual((run.status, run.messages), (OK, protected_notice(readings)))
        self.assertEqual(second.export(), exported)
        self.assertGreater(len(second.requests()), 2)  # in several batches

    def test_small_pages_give_every_reading_once_in_order(self):
        storage = Storage(self, options=["--page-size", "7"])
        readings = [("p%d" % p, "2012-04-01T00:00:%02d.%d+09:00" % (s, p), "%d-%d" % (p, s))
                    for s in range(50) for p in range(3)]
        self.assertEqual(fiap("write", "--storage", storage.url, "--csv", "-", input=csv_file(readings)).status, OK)
        points = ["p2", "p0", "p1"]
        queried = fiap("query", "--storage", storage.url, *points)
        self.assertEqual(queried.status, OK)
        self.assertEqual(queried.stdout, storage.export(*points))
        self.assertEqual(queried.stdout.count(b"\r\n"), 1 + 150)
        # Each page asked once: 150 readings, 7 a page.
        self.assertEqual(len(storage.requests()), 1 + 22)
        for args, expected in [(["--latest"], ["p2,2012-04-01T00:00:49.200+09:00", "p0,2012-04-01T00:00:49.000"]),
                               (["--earliest", "--from", "2012-04-01T00:00:10+09:00"],
                                ["p2,2012-04-01T00:00:10.200+09:00", "p0,2012-04-01T00:00:10.000"]),
                               (["--to", "2012-04-01T00:00:01+09:00"],
                                ["p2,2012-04-01T00:00:00.200+09:00", "p0,2012-04-01T00:00:00.000"])]:
            with self.subTest(args=args):
                run = fiap("query", "--storage", storage.url, *args, "p2", "p0")
                self.assertEqual(run.status, OK)
                lines = run.stdout.decode().split("\r\n")
                self.assertEqual([line[:len(e)] for line, e in zip(lines[1:], expected)], expected)
                self.assertEqual(len(lines), 4)


class QueryTimesTest(FiapTestCase):
    def test_dates_and_times_before_now(self):
        storage = Storage(self)
        now = time.time()

        def utc(seconds):
            return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))

        readings = [("recent", utc(now - 7200), "2 h ago"), ("recent", utc(now - 1800), "30 min ago"),
                    ("recent", utc(now + 3600), "in an hour"),
                    ("day", "2025-01-01T23:59:59+09:00", "before"), ("day", "2025-01-02T00:00:00+09:00", "midnight"),
                    ("day", "2025-01-02T23:59:59+09:00", "last second"), ("day", "2025-01-03T00:00:00+09:00", "next"),
                    ("summer", "2025-07-01T23:59:59+02:00", "before"), ("summer", "2025-07-02T00:00:00+02:00", "in")]
        self.assertEqual(fiap("write", "--storage", storage.url, "--csv", "-", input=csv_file(readings)).status, OK)
        # (zone, arguments, the values printed)
        cases = [(None, ["--from", "-1h", "recent"], ["30 min ago", "in an hour"]),
                 (None, ["--from", "-3h", "--to", "now", "recent"], ["2 h ago", "30 min ago"]),
                 (None, ["--from", "-1d", "--to", "-59m", "recent"], ["2 h ago"]),
                 ("Asia/Tokyo", ["--from", "2025-01-02", "--to", "2025-01-03", "day"], ["midnight", "last second"]),
                 # A date takes the offset that the zone has on that day.
                 ("Europe/Paris", ["--from", "2025-07-02", "summer"], ["in"])]
        if under_wine():
            cases = cases[:3]  # Wine takes its zone from the host, not from TZ
        for zone, args, values in cases:
            with self.subTest(args=args):
                run = fiap("query", "--storage", storage.url, "--format", "jsonl", *args,
                           env={"TZ": zone} if zone else None)
                self.assertEqual(run.status, OK, run.messages)
                self.assertEqual([line.rsplit('"value":"', 1)[1][:-2] for line in run.stdout.decode().splitlines()],
                                 values)
        for args, said in [(["--from", "now", "--to", "-1h"], "is later than --to"),
                           (["--from", "2012-01-01T00:00:00.5Z", "--to", "2012-01-01T09:00:00.25+09:00"],
                            "fiap: --from 2012-01-01T00:00:00.5Z is later than --to 2012-01-01T09:00:00.25+09:00: "
                            "no reading lies between them"),
                           (["--from", "-15x"], "a time before now is a count and a unit"),
                           (["--to", "2025-02-30"], "it is not a valid date")]:
            with self.subTest(args=args):
                run = fiap("query", "--storage", storage.url, *args, "day")
                self.assertEqual((run.status, run.stdout), (USAGE, b""), run.messages)
                self.assertIn(said, run.messages)


class RefusalTest(FiapTestCase):
    def test_what_cannot_be_sent_or_stored(self):
        storage = Storage(self, options=["--allow-write", "127.0.0.1/32", "allowed/"])
        unreachable = socket.socket()
        unreachable.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(unreachable.close)
        good = [("allowed/a", "2012-03-31T07:26:07+09:00", "1")]
        cases = [
            # (name, arguments, input, status, message)
            ("forbidden", ["--storage", storage.url, "--csv", "-"],
             csv_file(good + [("other", "2012-03-31T07:26:07+09:00", "2")]), REFUSED,
             "fiap: the storage refused the request: FORBIDDEN: "),
            ("unreachable", ["--storage", "http://127.0.0.1:%d" % unreachable.getsockname()[1], "--csv", "-"],
             csv_file(good), UNREACHABLE, "fiap: the storage could not be reached: "),
            ("bad time", ["--storage", storage.url, "--csv", "-"],
             csv_file(good) + b"allowed/b,2012-03-31T07:26:07,1\r\n", USAGE,
             "fiap: line 3: the time \"2012-03-31T07:26:07\" cannot be read: it has no zone offset"),
            ("missing column", ["--storage", storage.url, "--csv", "-"],
             csv_file(good * 3) + b"allowed/b,2012-03-31T07:26:07Z\r\n", USAGE,
             "fiap: line 5: 2 fields where the header has 3"),
            ("empty id", ["--storage", storage.url, "--csv", "-"],
             csv_file(good + [("", "2012-03-31T07:26:07Z", "1")]), USAGE, "fiap: line 3: the point id is empty"),
            ("control character", ["--storage", storage.url, "--csv", "-"],
             csv_file(good + [("allowed/c", "2012-03-31T07:26:07Z", "a\x01")]), USAGE,
             "fiap: line 3: the value holds U+0001 at character 2, which XML 1.0 cannot carry"),
            ("unknown column", ["--storage", storage.url, "--csv", "-"], b"point_id,time,valeu\r\n", USAGE,
             "fiap: line 1: the header names a column \"valeu\""),
            ("argument", ["--storage", storage.url, "allowed/a=1", "allowed/b=2@2012-13-01T00:00:00Z"], b"", USAGE,
             "fiap: reading 2: the time \"2012-13-01T00:00:00Z\" cannot be read: it is not a valid date"),
        ]
        for name, args, data, status, message in cases:
            with self.subTest(name):
                run = fiap("write", *args, input=data)
                self.assertEqual(run.status, status, run.messages)
                self.assertTrue(run.messages.startswith(message), run.messages)
                self.assertEqual(len(run.messages.splitlines()), 2 if name != "argument" else 1, run.messages)
                self.assertIn("nothing is stored" if name == "argument" else
                              "fiap: none of the lines is stored; running the same input again is safe", run.messages)
        self.assertEqual(storage.rows(), [])
        # Only the forbidden write reached the storage.
        self.assertEqual(len(storage.requests()), 1)

    def test_status_kept_as_the_input_ends(self):
        # The run stops at the header just as its input ends: the reader of
        # the input ending at that moment must not change the exit status
        # (under Wine it could make it 0, a few runs in a hundred).
        for attempt in range(40):
            run = fiap("write", "--storage", "http://127.0.0.1:9", "--csv", "-", input=b"point_id,time,valeu\r\n")
            self.assertEqual(run.status, USAGE, "attempt %d: %s" % (attempt, run.messages))

    def test_usage(self):
        for args, status, text in [
            ([], USAGE, b"usage: fiap write"),
            (["--help"], OK, b"  5  stopped part-way"),
            (["write", "--help"], OK, b"Exit statuses: 0 stored"),
            (["query", "--help"], OK, b"--format csv"),
            (["frobnicate"], USAGE, b"fiap: unknown command \"frobnicate\""),
            (["query", "--storage", "http://127.0.0.1:1"], USAGE, b"fiap: query needs at least one point id"),
            (["query", "p"], USAGE, b"fiap: no storage named: give --storage URL or set FIAP_STORAGE"),
            (["query", "--storage", "http://127.0.0.1:1", "--latest", "--earliest", "p"], USAGE, b"not both"),
            (["query", "--storage", "http://127.0.0.1:1", "--from", "today", "p"], USAGE, b"--from \"today\""),
            (["write", "--storage", "http://127.0.0.1:1"], USAGE, b"write needs readings"),
            (["write", "--storage", "http://127.0.0.1:1", "--csv", os.path.join(self.folder, "missing.csv")], LOCAL,
             b"fiap: cannot open "),
        ]:
            with self.subTest(args=args):
                run = fiap(*args)
                self.assertEqual(run.status, status)
                self.assertIn(text, run.stdout + run.stderr)

    def test_query_refused_and_unreachable(self):
        storage = Storage(self, options=["--allow-read", "127.0.0.1/32", "public/"])
        fiap("write", "--storage", storage.url, "secret=1@2012-03-31T07:26:07Z")
        run = fiap("query", "--storage", storage.url, "secret")
        self.assertEqual((run.status, run.stdout), (REFUSED, b""))
        self.assertIn("FORBIDDEN", run.messages)
        run = fiap("query", "--storage", storage.url, "public/never")
        self.assertEqual(run.status, REFUSED)
        self.assertIn("POINT_NOT_FOUND", run.messages)
        storage.stop()
        run = fiap("query", "--storage", storage.url, "public/never")
        self.assertEqual(run.status, UNREACHABLE)


class CauseTest(FiapTestCase):
    """Each failure named by its cause: a URL fiap cannot use (refused at
    once), a path with no service, a plain port asked for TLS, a storage
    that accepts and never answers, a port that never accepts."""

    def test_url_path_and_port(self):
        storage = Storage(self)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        silent.settimeout(0)
        self.addCleanup(silent.close)
        silent_port = silent.getsockname()[1]
        cases = [
            # (storage URL, exit status, the first message)
            ("ftp://127.0.0.1:%d" % silent_port, USAGE, 'fiap: the storage URL "ftp://127.0.0.1:%d" is ftp://, '
             "which fiap does not speak: a storage is reached by http:// or https://" % silent_port),
            ("127.0.0.1:%d" % silent_port, USAGE, 'fiap: the storage URL "127.0.0.1:%d" has no scheme: give '
             "http://127.0.0.1:%d or https://127.0.0.1:%d" % (silent_port, silent_port, silent_port)),
            ("http://user:secret@/x", USAGE, 'fiap: the storage URL "http:///x" names no host'),
            (storage.url + "/services/fiap", REFUSED, "fiap: the storage answered HTTP 404 (Not Found) for the path "
             "/services/fiap: no FIAP service is there (the service's default path is /axis2/services/FIAPStorage)"),
        ]
        if not under_wine():
            cases.append(("https://127.0.0.1:%d" % storage.port, UNREACHABLE, "fiap: the storage could not be "
                          "reached: the port does not speak TLS: it answered in plain text (for a plain HTTP port, "
                          "use http://)"))
        for url, status, said in cases:
            for command in (["write", "p=1"], ["query", "p"]):
                with self.subTest(url=url, command=command[0]):
                    run = fiap(command[0], "--storage", url, "--retry", "60", *command[1:])
                    self.assertEqual(run.status, status, run.messages)
                    self.assertTrue(run.messages.startswith(said), run.messages)
                    self.assertNotIn("trying again", run.messages)
        # Nothing was sent where fiap cannot speak.
        with self.assertRaises(BlockingIOError):
            silent.accept()
        self.assertEqual(storage.rows(), [])

    def test_max_time_bounds_a_storage_that_never_answers(self):
        released = threading.Event()
        self.addCleanup(released.set)
        stand_in = StandIn(lambda index, body, connection: released.wait(STEP_TIMEOUT))
        self.addCleanup(stand_in.stop)
        for command in (["write", "p=1"], ["query", "p"]):
            with self.subTest(command=command[0]):
                started = time.monotonic()
                # --retry waits no longer than --max-time either.
                run = fiap(command[0], "--storage", stand_in.url, "--max-time", "1.5", "--retry", "60",
                           *command[1:])
                self.assertEqual(run.status, UNREACHABLE, run.messages)
                self.assertTrue(run.messages.startswith("fiap: --max-time 1.5 s reached: "), run.messages)
                # Well before the 60 s that an exchange may take without it.
                self.assertLess(time.monotonic() - started, 20)

    def test_connect_timeout(self):
        # A listening socket whose queue is full: the system drops further
        # connection requests, so a connection is never made.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        self.addCleanup(full.close)
        fillers = []
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(full.getsockname())
            fillers.append(filler)
            self.addCleanup(filler.close)
        started = time.monotonic()
        run = fiap("write", "--storage", "http://127.0.0.1:%d" % full.getsockname()[1], "--connect-timeout", "0.5",
                   "p=1")
        self.assertEqual(run.status, UNREACHABLE, run.messages)
        self.assertIn("fiap: none of the readings is stored", run.messages)
        # Well before the 10 s that a connection may take without it.
        self.assertLess(time.monotonic() - started, 8)
        for args, said in [(["--connect-timeout", "0"], "--connect-timeout takes a number of seconds above 0"),
                           (["--max-time", "-1"], "--max-time takes a number of seconds above 0")]:
            with self.subTest(args=args):
                run = fiap("write", "--storage", "http://127.0.0.1:1", *args, "p=1")
                self.assertEqual(run.status, USAGE)
                self.assertIn(said, run.messages)


TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"


class Tinyproxy:
    """Debian's tinyproxy on a loopback port, from a configuration file in
    the test's folder; `settings` are more lines of it (ConnectPort,
    BasicAuth, Filter). Its log tells which requests it carried."""

    def __init__(self, test, name, settings=""):
        folder = Path(test.folder) / name
        folder.mkdir()
        self.log = folder / "tinyproxy.log"
        for _ in range(5):
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
            probe.close()
            config = folder / "tinyproxy.conf"
            config.write_text('Port %d\nListen 127.0.0.1\nTimeout 20\nMaxClients 20\nAllow 127.0.0.1\n'
                              'LogFile "%s"\nLogLevel Info\nPidFile "%s"\n%s'
                              % (self.port, self.log, folder / "tinyproxy.pid", settings))
            self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", str(config)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            test.addCleanup(self.stop)
            deadline = time.monotonic() + STEP_TIMEOUT / 4
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    self.url = "http://127.0.0.1:%d" % self.port
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()  # the port was taken meanwhile: another one
        raise RuntimeError("tinyproxy did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(STEP_TIMEOUT / 4)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def carried(self):
        """The requests it took, as its log names them."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return [line.split("): ", 1)[1] for line in text.splitlines() if "Request (file descriptor" in line]


class ProxyTest(FiapTestCase):
    """fiap through an HTTP proxy (tinyproxy): as http_proxy, https_proxy,
    no_proxy, --proxy and --noproxy choose it, and each of the proxy's
    failures named as the proxy's."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TINYPROXY):
            raise unittest.SkipTest("tinyproxy is not installed (./run install test installs it)")

    def skip_under_wine(self):
        if under_wine():
            self.skipTest("fiap.exe (WinHTTP) reads no proxy variables, and takes no CA file")

    def test_named_proxy(self):
        """--proxy and --noproxy, which WinHTTP takes too (a named proxy
        and its bypass list)."""
        storage = Storage(self)
        proxy = Tinyproxy(self, "open")
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(closed.close)
        unreachable = "http://127.0.0.1:%d" % closed.getsockname()[1]
        for args, carried in [(["--proxy", proxy.url], True), (["--proxy", proxy.url, "--noproxy", "127.0.0.1"], False)]:
            with self.subTest(args=args):
                before = len(proxy.carried())
                run = fiap("write", "--storage", storage.url, *args, "p=%s@2012-03-31T07:26:07Z" % carried)
                if carried and under_wine():
                    # Wine's WinHTTP sends a named proxy the request line
                    # that a server takes (POST /path), not the one a proxy
                    # takes (POST http://host/path): tinyproxy drops it.
                    # Windows' own does not; checked so that a Wine that
                    # mends it is noticed.
                    self.assertNotEqual(run.status, OK, run.messages)
                    self.assertEqual(proxy.carried()[before:], ["POST /axis2/services/FIAPStorage HTTP/1.1"])
                    continue
                self.assertEqual((run.status, run.messages), (OK, ""))
                self.assertEqual(len(proxy.carried()) - before, 1 if carried else 0, proxy.carried())
        self.assertEqual(storage.rows(), [("p", "False")])
        run = fiap("write", "--storage", storage.url, "--proxy", unreachable, "p=1")
        self.assertEqual(run.status, UNREACHABLE, run.messages)
        self.assertTrue(run.messages.startswith("fiap: the proxy %s could not be reached: " % unreachable),
                        run.messages)

    def test_chosen_as_curl_chooses(self):
        self.skip_under_wine()
        storage = Storage(self)
        proxy = Tinyproxy(self, "open")
        path = storage.url + "/axis2/services/FIAPStorage"
        # (arguments, environment, whether the proxy carries the request)
        cases = [
            ([], {"http_proxy": proxy.url}, True),
            ([], {"HTTP_PROXY": proxy.url}, False),  # libcurl reads http_proxy in lower case only
            ([], {"http_proxy": proxy.url, "no_proxy": "example.org, 127.0.0.0/8"}, False),
            ([], {"http_proxy": proxy.url, "no_proxy": "example.org"}, True),
            (["--proxy", proxy.url], {}, True),
            (["--proxy", proxy.url, "--noproxy", "127.0.0.1"], {}, False),
            (["--proxy", ""], {"http_proxy": proxy.url}, False),
            (["--noproxy", "*"], {"http_proxy": proxy.url}, False),
        ]
        for number, (args, env, carried) in enumerate(cases):
            with self.subTest(args=args, env=env):
                before = len(proxy.carried())
                run = fiap("write", "--storage", storage.url, "-v", *args, "p%d=1@2012-03-31T07:26:07Z" % number,
                           env=env)
                self.assertEqual(run.status, OK, run.messages)
                self.assertEqual(len(proxy.carried()) - before, 1 if carried else 0, proxy.carried())
                shown = "proxy " + proxy.url if carried else "no proxy"
                self.assertRegex(run.messages, r"^fiap: POST %s: %s, new connection; HTTP 200; sent \d+ bytes, "
                                               r"received \d+ bytes in \d+\.\d{3} s\n$" % (path, shown))
        self.assertEqual(len(storage.rows()), len(cases))

    def test_failures_named_as_the_proxy_s(self):
        self.skip_under_wine()
        storage = Storage(self, options=["--page-size", "40"])
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(closed.close)
        unreachable = "http://127.0.0.1:%d" % closed.getsockname()[1]
        guarded = Tinyproxy(self, "guarded", "BasicAuth gw s3cret-word\n")
        filters = Path(self.folder) / "filter"
        filters.write_text("127.0.0.1\n")
        filtering = Tinyproxy(self, "filtering", 'Filter "%s"\n' % filters)
        # (proxy, exit status, what fiap says first)
        cases = [
            (unreachable, UNREACHABLE, "fiap: the proxy %s could not be reached: " % unreachable),
            (guarded.url, REFUSED, "fiap: the proxy %s answered HTTP 407 (Proxy Authentication Required) instead "
             "of the storage: it asks for credentials" % guarded.url),
            (filtering.url, REFUSED, "fiap: the proxy %s answered HTTP 403 (Forbidden) instead of the storage: it "
             "refused the request" % filtering.url),
        ]
        for proxy, status, said in cases:
            for command in (["write", "p=1"], ["query", "p"]):
                with self.subTest(proxy=proxy, command=command[0]):
                    run = fiap(command[0], "--storage", storage.url, "--retry", "1", *command[1:],
                               env={"http_proxy": proxy})
                    self.assertEqual(run.status, status, run.messages)
                    self.assertTrue(run.messages.startswith(said), run.messages)
                    self.assertNotIn("the storage could not", run.messages)
        self.assertEqual(storage.rows(), [])
        # With its credentials the proxy carries the request, and -v shows
        # the proxy without them; the storage's own refusal stays the storage's.
        credentialed = "http://gw:s3cret-word@127.0.0.1:%d" % guarded.port
        run = fiap("write", "-v", "--storage", storage.url, "--proxy", credentialed, "p=1@2012-03-31T07:26:07Z")
        self.assertEqual(run.status, OK, run.messages)
        self.assertIn("proxy " + guarded.url + ",", run.messages)
        self.assertNotIn("s3cret", run.messages)
        run = fiap("write", "--storage", storage.url + "/wrong", "--proxy", credentialed, "p=1")
        self.assertEqual(run.status, REFUSED, run.messages)
        self.assertTrue(run.messages.startswith("fiap: the storage answered HTTP 404 (Not Found) for the path /wrong"),
                        run.messages)

    def test_https_through_a_tunnel(self):
        self.skip_under_wine()
        folder = Path(self.folder) / "ca"
        ca = CertificateAuthority(folder)
        cert, key = ca.issue("server", "storage.test", dns=["localhost"], ips=["127.0.0.1"])
        storage = Storage(self, ["--tls-port", "0", "--tls-cert", cert, "--tls-key", key], tls=True)
        open_proxy = Tinyproxy(self, "open")
        # tinyproxy opens tunnels to the ports it is told, here 443 alone.
        strict = Tinyproxy(self, "strict", "ConnectPort 443\n")
        run = fiap("write", "-v", "--storage", storage.url, "--cacert", ca.root, "p=1@2012-03-31T07:26:07Z",
                   env={"https_proxy": open_proxy.url})
        self.assertEqual(run.status, OK, run.messages)
        self.assertRegex(run.messages, r"proxy %s, new connection, TLSv1\.[23], storage's certificate CN ?= ?storage"
                                       r"\.test; HTTP 200" % open_proxy.url)
        self.assertEqual(open_proxy.carried(), ["CONNECT 127.0.0.1:%d HTTP/1.1" % storage.port])
        run = fiap("write", "--storage", storage.url, "--cacert", ca.root, "--retry", "60", "p=2",
                   env={"HTTPS_PROXY": strict.url})
        self.assertEqual(run.status, REFUSED, run.messages)
        self.assertTrue(run.messages.startswith("fiap: the proxy %s refused to open a tunnel to 127.0.0.1:%d (CONNECT "
                                                "answered HTTP 403)" % (strict.url, storage.port)), run.messages)
        self.assertNotIn("trying again", run.messages)
        self.assertEqual(storage.rows(), [("p", "1")])


class NetworkTest(FiapTestCase):
    """Stand-ins between fiap and the storage."""

    def paged_storage(self):
        """A storage of 40 readings a page, with 100 readings of the point "p"."""
        storage = Storage(self, options=["--page-size", "40"])
        readings = [("p", "2012-03-31T%02d:%02d:00+09:00" % divmod(m, 60), "v%d" % m) for m in range(100)]
        self.assertEqual(fiap("write", "--storage", storage.url, "--csv", "-", input=csv_file(readings)).status, OK)
        return storage

    def test_busy_storage_is_waited_out(self):
        storage = Storage(self)

        def busy_once(index, body, connection):
            if index == 0:
                connection.sendall(b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                   b"Content-Length: 5\r\n\r\nbusy\n")
                return True
            connection.sendall(whole_answer(*forward(storage, body)))
            return True

        stand_in = StandIn(busy_once)
        self.addCleanup(stand_in.stop)
        run = fiap("write", "--storage", stand_in.url, "p=1@2012-03-31T07:26:07Z")
        self.assertEqual(run.status, OK, run.messages)
        self.assertEqual(storage.rows(), [("p", "1")])
        (first, _), (second, _) = stand_in.requests
        self.assertGreaterEqual(second - first, 0.9)  # Retry-After: 1 waited out
        self.assertIn("the storage is busy (HTTP 503); trying again", run.messages)

        # Busy every time: three waits, then it stops.
        always = StandIn(lambda index, body, connection: connection.sendall(
            b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n") or True)
        self.addCleanup(always.stop)
        run = fiap("write", "--storage", always.url, "p=1@2012-03-31T07:26:07Z")
        self.assertEqual(run.status, UNREACHABLE)
        self.assertEqual(len(always.requests), 4)

    def test_connection_dropped_after_the_first_batch(self):
        storage = Storage(self)

        def drop_after_first(index, body, connection):
            if index == 0:
                connection.sendall(whole_answer(*forward(storage, body)))
                return True
            return False  # the second request is read, then the connection closes

        stand_in = StandIn(drop_after_first)
        self.addCleanup(stand_in.stop)
        readings = [("p", "2012-03-31T07:%02d:00+09:00" % m, "v%d" % m) for m in range(60)]
        run = fiap("write", "--storage", stand_in.url, "--csv", "-", "--batch-bytes", "2048",
                   input=csv_file(readings))
        self.assertEqual(run.status, PART_WAY, run.messages)
        stored = storage.rows()
        first_batch = len(stored)
        self.assertGreater(first_batch, 1)
        self.assertLess(first_batch, len(readings))
        self.assertEqual(stored, [("p", "v%d" % m) for m in range(first_batch)])
        # Lines 2 .. first_batch + 1 hold the stored readings.
        last = first_batch + 1
        self.assertIn("fiap: lines 2-%d are stored; lines %d-" % (last, last + 1), run.messages)
        self.assertIn("may or may not be stored", run.messages)

    def test_bad_line_after_stored_batches(self):
        # Batches go out while the next is read: the run stops at the bad
        # line with every batch before its own stored, and says so exactly.
        storage = Storage(self)
        readings = [("p", "2012-03-31T%02d:%02d:00+09:00" % divmod(m, 60), "v%d" % m) for m in range(200)]
        data = csv_file(readings[:150]) + b"p,2012-03-31T07:26:07,bad\r\n" + csv_file(readings[150:]).split(b"\n", 1)[1]
        run = fiap("write", "--storage", storage.url, "--csv", "-", "--batch-bytes", "2048", input=data)
        self.assertEqual(run.status, USAGE, run.messages)
        self.assertTrue(run.messages.startswith("fiap: line 152: the time "), run.messages)
        stored = storage.rows()
        self.assertGreater(len(stored), 0)
        self.assertLess(len(stored), 150)  # the bad line's batch is not sent
        self.assertEqual(stored, [("p", "v%d" % m) for m in range(len(stored))])
        self.assertIn("fiap: lines 2-%d are stored; no line after line %d is stored; running the same input "
                      "again is safe" % (len(stored) + 1, len(stored) + 1), run.messages)

    def test_answers_chunked_in_pieces(self):
        storage = self.paged_storage()

        def chunked_slowly(index, body, connection):
            status, answer = forward(storage, body)
            connection.sendall(b"HTTP/1.1 %d OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                               % status)
            for at in range(0, len(answer), 700):
                piece = answer[at:at + 700]
                # A chunk's size line, its data and its end in separate sends.
                for part in (b"%x\r\n" % len(piece), piece[:300], piece[300:] + b"\r\n"):
                    connection.sendall(part)
                    time.sleep(0.001)
            connection.sendall(b"0\r\n\r\n")
            return True

        stand_in = StandIn(chunked_slowly)
        self.addCleanup(stand_in.stop)
        run = fiap("query", "--storage", stand_in.url, "p")
        self.assertEqual(run.status, OK, run.messages)
        self.assertEqual(run.stdout, storage.export("p"))
        self.assertEqual(len(stand_in.requests), 3)

    def test_answer_cut_off_and_asked_again(self):
        storage = self.paged_storage()

        def cut_second_page_once(index, body, connection):
            status, answer = forward(storage, body)
            # The second page of each of the two runs below.
            if index in (1, 3):
                # Half the page, then the connection is gone.
                connection.sendall(whole_answer(status, answer)[:len(answer) // 2])
                return False
            connection.sendall(whole_answer(status, answer))
            return True

        stand_in = StandIn(cut_second_page_once)
        self.addCleanup(stand_in.stop)
        # Without --retry the run stops part-way, with what it printed.
        run = fiap("query", "--storage", stand_in.url, "p")
        self.assertEqual(run.status, PART_WAY, run.messages)
        self.assertTrue(storage.export("p").startswith(run.stdout))
        self.assertIn("fiap: stopped part-way: ", run.messages)
        # With it, the page is asked again and no reading comes twice.
        run = fiap("query", "--storage", stand_in.url, "--retry", "10", "p")
        self.assertEqual(run.status, OK, run.messages)
        self.assertEqual(run.stdout, storage.export("p"))
        self.assertEqual(len(stand_in.requests), 2 + 4)


SOAP_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
             b'<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>'
             b'<ns2:queryRS xmlns:ns2="http://soap.fiap.org/"><transport xmlns="http://gutp.jp/fiap/2009/11/">')
SOAP_TAIL = b"</transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>\n"


def query_page(body, cursor, readings):
    """A query answer to the request `body`: `readings` values of its first
    point, and `cursor` for the next page (none when empty)."""
    query_id = body.split(b'<query id="', 1)[1].split(b'"', 1)[0]
    point = body.split(b'<key id="', 1)[1].split(b'"', 1)[0]
    values = b"".join(b'<value time="2012-03-31T07:%02d:00.000+09:00">%d</value>' % (m % 60, m)
                      for m in readings)
    return whole_answer(200, SOAP_HEAD + b'<header><OK/><query id="%s" type="storage"%s><key id="%s" attrName="time"/>'
                        b'</query></header><body><point id="%s">%s</point></body>' % (
                            query_id, b' cursor="%s"' % cursor if cursor else b"", point, point, values) + SOAP_TAIL)


def sent_cursor(body):
    """The cursor a query request asks for, or b"" for its first page."""
    return body.split(b' cursor="', 1)[1].split(b'"', 1)[0] if b' cursor="' in body else b""


class HostileAnswerTest(FiapTestCase):
    """Stand-ins that answer what no storage would: markup that never ends,
    cursors that never do."""

    # The most memory fiap may take while a stand-in sends an answer without
    # end: far below the 1.06 GB that fiap query reached before these
    # bounds, and far above what it takes (a few MB, Wine's own included).
    PEAK_BOUND_MB = 100
    # What a stand-in sends at most, far past every bound of the reader.
    ENDLESS_BYTES = 200 << 20

    def endless(self, start, fill):
        """A stand-in that answers every request 200 with `start` and then
        `fill` again and again, in chunks, until fiap closes the connection."""
        def answer(index, body, connection):
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\n"
                               b"Transfer-Encoding: chunked\r\n\r\n")
            piece = fill * (65536 // len(fill))
            chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
            self.sent, deadline = 0, time.monotonic() + STEP_TIMEOUT
            try:
                connection.sendall(b"%x\r\n%s\r\n" % (len(start), start))
                while self.sent < self.ENDLESS_BYTES and time.monotonic() < deadline:
                    connection.sendall(chunk)
                    self.sent += len(piece)
            except OSError:
                pass  # fiap closed the connection: what the test expects
            return False

        stand_in = StandIn(answer)
        self.addCleanup(stand_in.stop)
        return stand_in

    def peak_run(self, *args):
        """Runs fiap to its end: its exit status, its messages and its peak
        resident memory in MB (of its process and those it waited for)."""
        err_path = os.path.join(self.folder, "peak.err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(Options.launcher + [Options.program] + [str(a) for a in args],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        killer = threading.Timer(STEP_TIMEOUT, proc.kill)
        killer.start()
        try:
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        with open(err_path, encoding="utf-8", errors="replace") as err:
            messages = err.read().replace("\r\n", "\n")
        return proc.returncode, messages, usage.ru_maxrss / 1024

    def test_answers_without_end_stop_at_a_bound(self):
        # (what never ends, the answer's first bytes, what follows them again and again, what fiap names)
        cases = [("an id", SOAP_HEAD + b'<header><OK/></header><body><point id="', b"A",
                  "it holds an attribute value longer than 4 MiB (id of <point>)"),
                 ("a start tag's attributes", SOAP_HEAD + b"<header><OK/></header><body><point",
                  b' a="1" b="2" c="3"', "it holds more than 64 attributes in one element (<point>)")]
        for name, start, fill, said in cases:
            stand_in = self.endless(start, fill)
            spool = os.path.join(self.folder, "spool-%d" % len(name))
            for command in (["query", "--storage", stand_in.url, "p"],
                            ["write", "--storage", stand_in.url, "p=1@2012-03-31T07:26:07+09:00"],
                            ["write", "--storage", stand_in.url, "--spool", spool, "p=1@2012-03-31T07:26:07+09:00"]):
                with self.subTest(what=name, command=command[0] + (" --spool" if "--spool" in command else "")):
                    status, messages, peak = self.peak_run(*command)
                    # (A fiap that still reads when the step's time is out is killed: status -9.)
                    figures = "%.0f MB at the peak, %d MB sent (1.06 GB before the reader's bounds): %s" % (
                        peak, self.sent >> 20, messages)
                    self.assertLess(peak, self.PEAK_BOUND_MB, figures)
                    self.assertEqual(status, UNREACHABLE, figures)
                    self.assertIn("fiap: the storage's answer cannot be read: " + said, messages)
                    if command[0] == "write":
                        # The batch was sent: the storage may have stored it.
                        self.assertNotIn("nothing is stored", messages)
                        self.assertIn("fiap: reading 1 may or may not be stored (the storage's answer to them "
                                      "cannot be read); no reading after reading 1 is stored"
                                      if "--spool" not in command else
                                      "fiap: 1 reading sent last may or may not be stored (the storage's answer to "
                                      "them cannot be read); the rest stays in the spool", messages)

    def test_unreadable_answer_after_stored_batches(self):
        # The first batch is stored; the storage's answer to the second is
        # not XML: its lines are in doubt, not "not stored".
        storage = Storage(self)

        def garbled_second(index, body, connection):
            status, answer = forward(storage, body)
            connection.sendall(whole_answer(status, answer[:len(answer) // 2] + b"<<" if index == 1 else answer))
            return True

        stand_in = StandIn(garbled_second)
        self.addCleanup(stand_in.stop)
        readings = [("p", "2012-03-31T%02d:%02d:00+09:00" % divmod(m, 60), "v%d" % m) for m in range(100)]
        run = fiap("write", "--storage", stand_in.url, "--csv", "-", "--batch-bytes", "2048", input=csv_file(readings))
        self.assertEqual(run.status, PART_WAY, run.messages)
        self.assertIn("fiap: the storage's answer cannot be read: the answer is not well-formed XML", run.messages)
        self.assertEqual(len(stand_in.requests), 2)
        first, second = (body.count(b"<value ") for _, body in stand_in.requests)
        # The second batch was stored before its answer was garbled.
        self.assertEqual(len(storage.rows()), first + second)
        self.assertIn("fiap: lines 2-%d are stored; lines %d-%d may or may not be stored (the storage's answer to "
                      "them cannot be read); no line after line %d is stored"
                      % (first + 1, first + 2, first + second + 1, first + second + 1),
                      run.messages)

    def test_cursors_without_end(self):
        # The cursor of the next page after a page asked with `cursor`, and
        # the readings of that page. Before these checks, cursors A, B, A, ...
        # gave 482,663 pages in 60 s, and cursors 1, 2, 3, ... with empty
        # pages never ended.
        def alternating(cursor, readings):
            return {b"": b"A", b"A": b"B", b"B": b"A"}[cursor], readings

        def counting(cursor, readings):
            return b"%d" % (int(cursor or b"0") + 1), 0

        cases = [
            # (name, how pages go, readings a page, exit status, pages asked, what fiap says)
            ("A, B, A with readings", alternating, 2, PART_WAY, 3,
             "fiap: the storage gives a cursor again that it gave before in this query, after 3 pages"),
            ("A, B, A empty", alternating, 0, REFUSED, 3,
             "fiap: the storage gives a cursor again that it gave before in this query, after 3 pages"),
            ("1, 2, 3 ... empty", counting, 0, REFUSED, 100,
             "fiap: the storage gives page after page with no reading on them (100 in a row)"),
        ]
        for name, pages, count, status, asked, said in cases:
            with self.subTest(name):
                def answer(index, body, connection):
                    cursor, readings = pages(sent_cursor(body), count)
                    # The stand-in's own bound: a last page after 1000.
                    if index >= 1000:
                        cursor = b""
                    connection.sendall(query_page(body, cursor, range(index * count, index * count + readings)))
                    return True

                stand_in = StandIn(answer)
                self.addCleanup(stand_in.stop)
                run = fiap("query", "--storage", stand_in.url, "--format", "jsonl", "p")
                self.assertEqual(run.status, status, "%d pages asked (482,663 in 60 s before this check): %s"
                                 % (len(stand_in.requests), run.messages))
                self.assertIn(said, run.messages)
                self.assertEqual(len(stand_in.requests), asked)
                # What came before the stop is printed, once.
                self.assertEqual(run.stdout.count(b"\n"), asked * count)
                stand_in.stop()


class TlsTest(FiapTestCase):
    """fiap over HTTPS to the storage, with a CA that the test makes: the
    storage's certificate (its chain, its time, its name) checked before a
    byte of a request is sent, and fiap known to the storage by a
    certificate of its own."""

    @classmethod
    def setUpClass(cls):
        if under_wine():
            raise unittest.SkipTest("fiap.exe takes no CA file or client certificate (WinHTTP): see docs/fiap.md")
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.ca = CertificateAuthority(Path(folder.name) / "ca")
        unknown = CertificateAuthority(Path(folder.name) / "unknown", "Unknown CA")
        names = dict(dns=["localhost"], ips=["127.0.0.1"])
        cls.servers = {"good": cls.ca.issue("server", "storage.test", **names),
                       "expired": cls.ca.issue("expired", "storage.test", expired=True, **names),
                       "wrong name": cls.ca.issue("other", "other.test", dns=["other.test"]),
                       "unknown CA": unknown.issue("server", "storage.test", **names)}
        cls.gateways = {name: cls.ca.issue(name, name + ".example.org", client=True) for name in ("gw-a", "gw-b")}
        cls.gateways["expired"] = cls.ca.issue("gw-expired", "gw-a.example.org", client=True, expired=True)
        cls.gateways["unknown CA"] = unknown.issue("gw-a", "gw-a.example.org", client=True)

    def storage(self, server):
        """A storage over HTTPS that asks for client certificates: gw-a may write."""
        cert, key = self.servers[server]
        return Storage(self, ["--tls-port", "0", "--tls-cert", cert, "--tls-key", key, "--tls-client-ca", self.ca.root,
                              "--allow-write", "cert:gw-a.example.org", "*"], tls=True)

    def test_storage_certificate_checked(self):
        cert, key = self.gateways["gw-a"]
        # (the storage's certificate, whether fiap is given the test's CA, what fiap says or None)
        for server, cacert, reason in [
                ("good", True, None),
                ("unknown CA", True, "unknown issuer"),
                ("expired", True, "expired"),
                ("wrong name", True, "name mismatch"),
                ("good", False, "unknown issuer")]:  # the system's trust store does not hold the test's CA
            with self.subTest(server=server, cacert=cacert):
                storage = self.storage(server)
                args = ["--cacert", self.ca.root] if cacert else []
                run = fiap("write", "--storage", storage.url, "--cert", cert, "--key", key, *args,
                           "p=%s" % server)
                if reason is None:
                    self.assertEqual((run.status, run.stderr), (OK, b""))
                    self.assertEqual(storage.rows(), [("p", server)])
                    continue
                self.assertEqual(run.status, UNREACHABLE, run.messages)
                self.assertIn("the storage's TLS certificate is not accepted, " + reason, run.messages)
                self.assertIn("fiap: none of the readings is stored", run.messages)
                self.assertNotIn("may or may not be stored", run.messages)
                # Not a byte of the request reached the storage.
                self.assertEqual(storage.requests(), [])
                self.assertEqual(storage.rows(), [])

    def test_client_certificate_refused(self):
        """A certificate the storage refuses is named as such, with the
        storage's reason, and not tried again: waiting does not heal it.
        Under TLS 1.3 the refusal comes on the first read, after the
        request was sent."""
        storage = self.storage("good")
        # (client certificate, why fiap says the storage refused it)
        cases = [(None, "none was sent, and the storage requires one (give --cert and --key)"),
                 ("unknown CA", "unknown CA: the storage does not trust the CA that signed it"),
                 ("expired", "expired (or not yet valid)")]
        for gateway, why in cases:
            args = ["--cert", self.gateways[gateway][0], "--key", self.gateways[gateway][1]] if gateway else []
            for command in (["write", "p=x"], ["query", "p"]):
                with self.subTest(gateway=gateway, command=command[0]):
                    run = fiap(command[0], "--storage", storage.url, "--cacert", self.ca.root, "--retry", "60",
                               *args, *command[1:])
                    self.assertEqual(run.status, REFUSED, run.messages)
                    self.assertTrue(run.messages.startswith("fiap: the storage refused this client's certificate: "
                                                            + why), run.messages)
                    self.assertNotIn("trying again", run.messages)
                    if command[0] == "write":
                        self.assertIn("fiap: none of the readings is stored", run.messages)
        self.assertEqual(storage.rows(), [])

    def test_client_certificate(self):
        storage = self.storage("good")
        # (client certificate, fiap's exit status, what fiap or the storage's log says)
        for gateway, status, said in [
                ("gw-a", OK, None),
                ("gw-b", REFUSED, "FORBIDDEN"),
                (None, REFUSED, "tls=refused (peer did not return a certificate)")]:
            with self.subTest(gateway=gateway):
                args = list(self.gateways[gateway]) if gateway else []
                run = fiap("write", "--storage", storage.url, "--cacert", self.ca.root,
                           *(["--cert", args[0], "--key", args[1]] if args else []), "p=%s" % gateway)
                self.assertEqual(run.status, status, run.messages)
                if said:
                    deadline = time.monotonic() + STEP_TIMEOUT
                    while said not in run.messages + Path(storage.log).read_text(errors="replace"):
                        self.assertLess(time.monotonic(), deadline, said)
                        time.sleep(0.05)
        self.assertEqual(storage.rows(), [("p", "gw-a")])
        # A client certificate that cannot be used stops before the request too.
        for args, status, said in [
                (["--key", self.gateways["gw-a"][1]], USAGE, "--key needs --cert"),
                (["--cert", os.path.join(self.folder, "missing.pem")], UNREACHABLE,
                 "the client certificate or its key cannot be used")]:
            with self.subTest(args=args[0]):
                run = fiap("write", "--storage", storage.url, "--cacert", self.ca.root, *args, "p=x")
                self.assertEqual(run.status, status, run.messages)
                self.assertIn(said, run.messages)
                if status == UNREACHABLE:
                    self.assertIn("fiap: none of the readings is stored", run.messages)
                    self.assertNotIn("may or may not be stored", run.messages)
        self.assertEqual(storage.rows(), [("p", "gw-a")])


class PipeTest(FiapTestCase):
    """fiap write --csv - as a gateway: its input stays open."""

    def start(self, storage_url, *args):
        self.err_path = os.path.join(self.folder, "pipe.err")
        self.err = open(self.err_path, "wb")
        self.addCleanup(self.err.close)
        proc = subprocess.Popen(Options.launcher + [Options.program, "write", "--storage", storage_url, "--csv", "-"]
                                + list(args), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.err)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(b"point_id,time,value\n")
        proc.stdin.flush()
        return proc

    def wait_for(self, storage, count, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            rows = storage.rows()
            if len(rows) >= count:
                return rows
            time.sleep(0.05)
        return storage.rows()

    def test_a_line_is_stored_soon_after_it_is_read(self):
        storage = Storage(self)
        proc = self.start(storage.url)
        for m in range(4):
            proc.stdin.write(b"p,2012-03-31T07:%02d:00+09:00,%d\n" % (m, m))
            proc.stdin.flush()
            # The first line waits for the program to start too (a while
            # under Wine); each line after it must be stored soon.
            self.assertEqual(len(self.wait_for(storage, m + 1, 2.5 if m else STEP_TIMEOUT)), m + 1)
        proc.stdin.close()
        self.assertEqual(proc.wait(STEP_TIMEOUT), OK)

    def test_lines_wait_while_the_storage_is_away(self):
        storage = Storage(self)
        proc = self.start(storage.url, "--retry", "60")
        proc.stdin.write(b"p,2012-03-31T07:00:00+09:00,0\n")
        proc.stdin.flush()
        self.assertEqual(len(self.wait_for(storage, 1, STEP_TIMEOUT)), 1)
        storage.stop()
        for m in range(1, 40):
            proc.stdin.write(b"p,2012-03-31T07:%02d:00+09:00,%d\n" % (m, m))
            proc.stdin.flush()
            time.sleep(0.02)
        time.sleep(1)
        again = Storage(self, port=storage.port, db=storage.db)
        for m in range(40, 50):
            proc.stdin.write(b"p,2012-03-31T07:%02d:00+09:00,%d\n" % (m, m))
        proc.stdin.close()
        self.assertEqual(proc.wait(STEP_TIMEOUT), OK)
        self.assertEqual(again.rows(), [("p", str(m)) for m in range(50)])
        with open(self.err_path, encoding="utf-8", newline="") as err:
            messages = err.read().replace("\r\n", "\n")
        self.assertIn("trying again for up to 60 s", messages)
        self.assertIn("fiap: the storage answers again", messages)


class SpoolTest(FiapTestCase):
    """fiap write --spool DIR: lines read while the storage is away wait in
    files, survive a killed run, and go to the storage oldest first."""

    def setUp(self):
        super().setUp()
        self.spool = os.path.join(self.folder, "spool")
        self.runs = 0

    def start(self, storage_url, *args):
        """A gateway on the spool, its header line written; its stderr's file."""
        self.runs += 1
        err_path = os.path.join(self.folder, "spool-run-%d.err" % self.runs)
        err = open(err_path, "wb")
        self.addCleanup(err.close)
        proc = subprocess.Popen(Options.launcher + [Options.program, "write", "--storage", storage_url, "--csv", "-",
                                                    "--spool", self.spool] + list(args),
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(b"point_id,time,value\n")
        proc.stdin.flush()
        return proc, err_path

    @staticmethod
    def messages(err_path):
        with open(err_path, encoding="utf-8", errors="replace", newline="") as err:
            return err.read().replace("\r\n", "\n")

    def writer(self, proc, lines):
        """Writes `lines` to the gateway on a thread of its own; the thread."""
        def write():
            for line in lines:
                proc.stdin.write(line)
            proc.stdin.flush()
        thread = threading.Thread(target=write, daemon=True)
        thread.start()
        return thread

    def spooled(self):
        """The bytes of the spool's segments, oldest first."""
        names = sorted(name for name in os.listdir(self.spool) if name.endswith(".csv"))
        return b"".join(Path(self.spool, name).read_bytes() for name in names)

    def wait_until(self, check, seconds=STEP_TIMEOUT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if check():
                return True
            time.sleep(0.05)
        return check()

    @staticmethod
    def line(n):
        # Each reading at an instant of its own, and `latest` at one instant
        # for them all: what the storage keeps of it is the last one sent.
        stamp = "2012-03-31T%02d:%02d:%02dZ" % (n // 3600, n // 60 % 60, n % 60)
        return b"p,%s,%d\nlatest,2012-03-31T00:00:00Z,%d\n" % (stamp.encode(), n, n)

    def assert_stored_in_order(self, storage, count):
        rows = storage.rows()
        self.assertEqual([v for p, v in rows if p == "p"], [str(n) for n in range(count)])
        self.assertEqual([v for p, v in rows if p == "latest"], [str(count - 1)])

    def test_outage_killed_run_and_restart(self):
        storage = Storage(self)
        first, first_err = self.start(storage.url)
        first.stdin.write(self.line(0))
        first.stdin.flush()
        self.assertTrue(self.wait_until(lambda: len(storage.rows()) == 2), self.messages(first_err))
        storage.stop()
        # While the storage is away the writer is never held up: far more
        # than a pipe and fiap's reading ahead can hold goes on being read.
        lines = [self.line(n) for n in range(1, 20001)]
        self.assertGreater(sum(map(len, lines)), 1 << 20)
        writer = self.writer(first, lines)
        writer.join(STEP_TIMEOUT)
        self.assertFalse(writer.is_alive(), "the writer waited while the storage was away")
        # A line without a time takes the time it is read, not when it is sent.
        read_from = time.time()
        first.stdin.write(b"stamped,,read\n")
        first.stdin.flush()
        self.assertTrue(self.wait_until(lambda: b"stamped," in self.spooled()), self.messages(first_err))
        read_until = time.time()
        # Killed with everything in the spool: no chance to tidy up.
        first.kill()
        first.wait(STEP_TIMEOUT)
        second, second_err = self.start(storage.url)
        said = "that an earlier run did not store; they are sent first"
        self.assertTrue(self.wait_until(lambda: said in self.messages(second_err)), self.messages(second_err))
        # The spool is this run's alone while it runs.
        refused = fiap("write", "--storage", storage.url, "--spool", self.spool, "x=1")
        self.assertEqual(refused.status, LOCAL, refused.messages)
        self.assertIn("is in use by another fiap write", refused.messages)
        more = [self.line(n) for n in range(20001, 20101)]
        writer = self.writer(second, more)
        writer.join(STEP_TIMEOUT)
        self.assertFalse(writer.is_alive())
        time.sleep(1)
        again = Storage(self, port=storage.port, db=storage.db)
        second.stdin.close()
        self.assertEqual(second.wait(STEP_TIMEOUT), OK, self.messages(second_err))
        self.assert_stored_in_order(again, 20101)
        self.assertIn("fiap: the storage answers again", self.messages(second_err))
        exported = list(csv.reader(io.StringIO(again.export("stamped").decode("utf-8"))))
        self.assertEqual(len(exported), 2, exported)
        stamped = datetime.datetime.fromisoformat(exported[1][1]).timestamp()
        # Milliseconds on the stamp, and a clock read on either side of it.
        self.assertTrue(read_from - 0.01 <= stamped <= read_until + 0.01, (read_from, stamped, read_until))
        # All stored: the spool is left empty but for its lock.
        self.assertEqual(os.listdir(self.spool), ["lock"])

    def test_full_spool_stops_reading_and_drops_nothing(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        gateway, err_path = self.start("http://127.0.0.1:%d" % port, "--spool-max", "65536")
        lines = [self.line(n) for n in range(10000)]
        writer = self.writer(gateway, lines)
        said = "is full (--spool-max 65536 bytes): reading stops until the storage takes what it holds"
        self.assertTrue(self.wait_until(lambda: said in self.messages(err_path)), self.messages(err_path))
        self.assertTrue(writer.is_alive())
        self.assertLessEqual(len(self.spooled()), 65536)
        storage = Storage(self, port=port)
        writer.join(STEP_TIMEOUT)
        self.assertFalse(writer.is_alive())
        gateway.stdin.close()
        self.assertEqual(gateway.wait(STEP_TIMEOUT), OK, self.messages(err_path))
        self.assert_stored_in_order(storage, 10000)
        self.assertIn("has room again: reading goes on", self.messages(err_path))

    def test_line_cut_short_is_passed_over(self):
        # As a killed run can leave its last segment: a line without its end.
        storage = Storage(self)
        os.mkdir(self.spool)
        Path(self.spool, "00000000000000000001.csv").write_bytes(
            b"point_id,time,value\r\np,2012-03-31T07:26:07Z,1\r\n"
            b"\"a,b\",2012-03-31T07:26:08Z,\"two\nlines\"\r\np,2012-03-31T07:26:09Z,3")
        Path(self.spool, "00000000000000000002.csv").write_bytes(
            b"point_id,time,value\r\np,2012-03-31T07:26:10Z,4\r\n")
        run = fiap("write", "--storage", storage.url, "--spool", self.spool)
        self.assertEqual(run.status, OK, run.messages)
        self.assertEqual(storage.rows(), [("a,b", "two\nlines"), ("p", "1"), ("p", "4")])
        self.assertIn("fiap: the spool's 00000000000000000001.csv ends in 24 bytes of a line cut short as an earlier"
                      " run stopped; they are passed over", run.messages)
        self.assertEqual(os.listdir(self.spool), ["lock"])

    def test_runs_that_end_with_readings_in_the_spool(self):
        storage = Storage(self, options=["--allow-write", "127.0.0.1/32", "allowed/"])
        unreachable = "http://127.0.0.1:%d" % storage.port
        storage.stop()
        # Unreachable: the readings stay; a run with no readings of its own
        # sends them; a refused batch stays too, with the storage's words.
        run = fiap("write", "--storage", unreachable, "--spool", self.spool,
                   "allowed/a=1@2012-03-31T07:26:07Z", "allowed/b=2@2012-03-31T07:26:07Z")
        self.assertEqual(run.status, UNREACHABLE, run.messages)
        self.assertIn("nothing is stored; the rest stays in the spool", run.messages)
        run = fiap("write", "--storage", unreachable, "--spool", self.spool, "--retry", "1")
        self.assertEqual(run.status, UNREACHABLE, run.messages)
        again = Storage(self, options=storage.options, port=storage.port, db=storage.db)
        run = fiap("write", "--storage", again.url, "--spool", self.spool)
        self.assertEqual(run.status, OK, run.messages)
        self.assertEqual(again.rows(), [("allowed/a", "1"), ("allowed/b", "2")])
        self.assertEqual(os.listdir(self.spool), ["lock"])
        for n in range(2):
            run = fiap("write", "--storage", again.url, "--spool", self.spool, "other=%d@2012-03-31T07:26:07Z" % n)
            self.assertEqual(run.status, REFUSED, run.messages)
            self.assertIn("FORBIDDEN", run.messages)
            self.assertIn("nothing is stored; the rest stays in the spool", run.messages)
        self.assertEqual(self.spooled().count(b"other,"), 2)
        self.assertEqual(again.rows(), [("allowed/a", "1"), ("allowed/b", "2")])
        # A line that cannot be sent stops the reading; those before it go.
        self.spool = os.path.join(self.folder, "another-spool")
        run = fiap("write", "--storage", again.url, "--spool", self.spool, "--csv", "-",
                   input=b"point_id,time,value\nallowed/c,2012-03-31T07:26:07Z,3\nallowed/d,yesterday,4\n")
        self.assertEqual(run.status, USAGE, run.messages)
        self.assertIn("fiap: line 3: the time \"yesterday\" cannot be read", run.messages)
        self.assertIn("fiap: 1 reading is stored; the rest of the input is not read", run.messages)
        self.assertEqual(again.rows(), [("allowed/a", "1"), ("allowed/b", "2"), ("allowed/c", "3")])
        for args, said in [(["--spool-max", "100"], "--spool-max takes a number of bytes from 65536"),
                           (["--spool"], "--spool needs a value")]:
            with self.subTest(args=args):
                run = fiap("write", "--storage", again.url, "p=1", *args)
                self.assertEqual(run.status, USAGE, run.messages)
                self.assertIn(said, run.messages)


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
