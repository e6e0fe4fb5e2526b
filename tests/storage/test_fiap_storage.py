#!/usr/bin/env python3
"""Tests of tools/fiap_storage.py, the local FIAP storage service.

The service runs as a subprocess on an ephemeral port with a temporary
database; requests go over raw sockets with LF-only head lines, byte for
byte as the gateway and fetch clients write them, and answers are read the
way those clients read them.

Run from anywhere:  python3 tests/storage/test_fiap_storage.py
"""

import selectors
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

TOOL = Path(__file__).resolve().parents[2] / "tools" / "fiap_storage.py"

WAIT_SECONDS = 10
SERVICE_PATH = "/axis2/services/FIAPStorage"
SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
FIAP_NS = "http://gutp.jp/fiap/2009/11/"

GATEWAY = "http://fiap.example.com/gateway/"
TEMPERATURE = GATEWAY + "Temperature"
DIPSW = GATEWAY + "DIPSW"
QUERY_ID = "0a93f2fa-bdb4-47ff-89d3-661d2af6ff4c"


def load_tool():
    """Import the service module itself, for its time functions."""
    if str(TOOL.parent) not in sys.path:
        sys.path.insert(0, str(TOOL.parent))
    import fiap_storage
    return fiap_storage


# --- requests, as the clients put them on the wire ---------------------------

def envelope(transport_content, wrapper="ns2:dataRQ"):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">\n'
        "<soapenv:Body>\n"
        '<%s xmlns:ns2="http://soap.fiap.org/">\n'
        '<transport xmlns="http://gutp.jp/fiap/2009/11/">\n'
        "%s"
        "</transport>\n"
        "</%s>\n"
        "</soapenv:Body>\n"
        "</soapenv:Envelope>\n"
        "\n" % (wrapper, transport_content, wrapper)
    )


def http_request(body, action="data", path=SERVICE_PATH, content_length=True):
    """The head the clients write: every line ends in LF alone."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    lines = ["POST %s HTTP/1.1" % path,
             "Content-Type: text/xml; charset=UTF-8",
             "User-Agent: Falvenor (Windows)",
             "Host: 127.0.0.1"]
    if action is not None:
        lines.append('SOAPAction: "http://soap.fiap.org/%s"' % action)
    if content_length:
        lines.append("Content-Length: %d" % len(body))
    return ("\n".join(lines) + "\n\n").encode("ascii") + body


def write_request(readings):
    """A gateway write: [(point id, time text, value text)] in one pointSet."""
    points = "".join(
        '<point id="%s">\n<value time="%s">%s</value>\n</point>\n' % reading
        for reading in readings)
    return http_request(envelope(
        '<body>\n<pointSet id="%s">\n%s</pointSet>\n</body>\n' % (GATEWAY, points)))


def fetch_query(point_id, condition):
    """A query exactly as the fetch program writes it, spacing included."""
    return http_request(envelope(
        '<header><query type="storage" id="%s"><key attrName ="time" id= "%s" %s/> </query></header>\n'
        % (QUERY_ID, point_id, condition)), action="query")


def queryrq_query(*keys):
    """A query inside queryRQ, as other FIAP clients send it; keys are attribute texts."""
    key_tags = "".join("<key %s/>" % k for k in keys)
    return http_request(envelope(
        '<header><query type="storage" id="%s">%s</query></header>\n' % (QUERY_ID, key_tags),
        wrapper="ns2:queryRQ"), action="query")


# --- answers, read as the clients read them ----------------------------------

class Answer:
    def __init__(self, first_receive, whole):
        self.first_receive = first_receive
        self.raw = whole
        head, _, self.body = whole.partition(b"\r\n\r\n")
        lines = head.decode("ascii").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1])
        self.headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}

    def fault(self):
        """(faultcode, faultstring) of a SOAP 1.1 fault answer."""
        fault = ET.fromstring(self.body).find("{%s}Body/{%s}Fault" % (SOAP_ENV_NS, SOAP_ENV_NS))
        return fault.findtext("faultcode"), fault.findtext("faultstring")

    def fetch_readings(self):
        """The fetch client's extraction: after each '<value time=' take 31
        bytes of quoted time, skip one more byte, and take the value up to
        the '<' found within the next 10 bytes."""
        text, cursor, rows = self.first_receive, 0, []
        while True:
            found = text.find(b"<value time=", cursor)
            if found < 0:
                return rows
            cursor = found + 12
            quoted_time = text[cursor:cursor + 31].decode()
            cursor += 32
            end = text[cursor:cursor + 10].find(b"<")
            rows.append((quoted_time, text[cursor:cursor + max(end, 0)].decode()))

    def points(self):
        """{point id: [(time, value)]} of a queryRS, through a namespace-aware parser."""
        body = ET.fromstring(self.body).find(".//{%s}transport/{%s}body" % (FIAP_NS, FIAP_NS))
        return [(p.get("id"), [(v.get("time"), v.text) for v in p])
                for p in body.findall("{%s}point" % FIAP_NS)]


def exchange(port, request):
    """Send one request and read the answer until the service closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as sock:
        sock.sendall(request)
        first = sock.recv(4096)
        chunks = [first]
        while chunks[-1]:
            chunks.append(sock.recv(4096))
    return Answer(first, b"".join(chunks))


# --- the service process ----------------------------------------------------

class Service:
    def __init__(self, db_path, log_path):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            [sys.executable, str(TOOL), "--port", "0", "--db", str(db_path)],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            ready = sel.select(WAIT_SECONDS)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise RuntimeError("service did not start: %r" % line)
        self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        """SIGTERM, bounded wait, then kill; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT_SECONDS)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


class ServiceTestCase(unittest.TestCase):
    """One service and one database for each test."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.db_path = Path(tmp.name) / "readings.sqlite3"
        self.log_path = Path(tmp.name) / "service.log"
        self.service = self.start()

    def start(self):
        service = Service(self.db_path, self.log_path)
        self.addCleanup(service.stop)
        return service

    def send(self, request):
        return exchange(self.service.port, request)

    def assert_ok(self, answer):
        self.assertEqual(answer.status_line, "HTTP/1.1 200 OK", answer.raw)
        self.assertIn(b"<OK/>", answer.body)

    def stored(self):
        """Everything in the database file, read directly."""
        with sqlite3.connect(self.db_path) as db:
            return db.execute("SELECT * FROM reading ORDER BY point_id, epoch_ms").fetchall()


class GatewayAndFetchClientTest(ServiceTestCase):

    def test_gateway_write_then_fetch_query(self):
        write = write_request([(TEMPERATURE, "2012-03-31T07:26:07+09:00", "-5.87"),
                               (DIPSW, "2012-03-31T07:26:07+09:00", "-23.45")])
        answer = self.send(write)
        self.assert_ok(answer)
        self.assertIn(b"dataRS", answer.body)
        self.assertEqual(answer.headers["connection"], "close")
        self.assertEqual(int(answer.headers["content-length"]), len(answer.body))
        # The gateway reads its answer with one receive of at most 1024 bytes.
        self.assertEqual(answer.first_receive, answer.raw)
        self.assertLess(len(answer.raw), 1024)

        answer = self.send(fetch_query(TEMPERATURE, 'gteq="2012-02-20T00:00:00+09:00"'))
        self.assert_ok(answer)
        self.assertEqual(answer.first_receive, answer.raw)
        self.assertLessEqual(len(answer.raw), 4096)
        self.assertEqual(answer.fetch_readings(), [('"2012-03-31T07:26:07.000+09:00"', "-5.87")])

    def test_points_anywhere_in_body_and_replaced_reading(self):
        body = ('<body>\n'
                '<point id="%s"><value time="2012-03-31T07:00:00+09:00">1</value></point>\n'
                '<pointSet id="outer"><pointSet id="inner">'
                '<point id="%s"><value time="2012-03-31T07:00:00+09:00">2</value>'
                '<value time="2012-03-31T08:00:00+09:00">3</value></point>'
                '</pointSet></pointSet>\n</body>\n' % (TEMPERATURE, DIPSW))
        self.assert_ok(self.send(http_request(envelope(body))))
        # The same instant written in another zone replaces the reading, zone
        # included; the SOAP action may also come without its quotes.
        replace = write_request([(DIPSW, "2012-03-30T22:00:00Z", "2b")])
        self.assert_ok(self.send(replace.replace(b'"http://soap.fiap.org/data"', b"http://soap.fiap.org/data")))

        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE,
                                         'id="%s" attrName="time"' % DIPSW))
        self.assert_ok(answer)
        self.assertEqual(answer.points(), [
            (TEMPERATURE, [("2012-03-31T07:00:00.000+09:00", "1")]),
            (DIPSW, [("2012-03-30T22:00:00.000+00:00", "2b"),
                     ("2012-03-31T08:00:00.000+09:00", "3")]),
        ])

    def test_restart_keeps_data(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:26:07+09:00", "-5.87")])))
        self.assertEqual(self.service.stop(), 0)
        log = self.log_path.read_text()
        self.assertRegex(log, r"POST %s action=http://soap.fiap.org/data points=%s status=200"
                         % (SERVICE_PATH, TEMPERATURE))
        self.assertIn("stopped", log)

        self.service = self.start()
        answer = self.send(fetch_query(TEMPERATURE, ""))
        self.assertEqual(answer.fetch_readings(), [('"2012-03-31T07:26:07.000+09:00"', "-5.87")])


class QueryConditionsTest(ServiceTestCase):
    # Stored out of time order, in four zones.  Their texts sort c, b, a, d,
    # their instants a, b, c, d: a service comparing texts gets these wrong.
    READINGS = [
        ("c", "2012-03-30T19:30:00-05:00", "2012-03-30T19:30:00.000-05:00"),  # 00:30Z
        ("a", "2012-03-31T07:00:00+09:00", "2012-03-31T07:00:00.000+09:00"),  # 22:00Z the day before
        ("d", "2012-03-31T10:00:00.250+09:00", "2012-03-31T10:00:00.250+09:00"),  # 01:00:00.250Z
        ("b", "2012-03-30T23:00:00Z", "2012-03-30T23:00:00.000+00:00"),
    ]
    CASES = [
        ("", "abcd"),
        ('eq="2012-03-31T08:00:00+09:00"', "b"),
        ('eq="2012-03-30T23:00:00.001Z"', ""),
        ('neq="2012-03-30T23:00:00Z"', "acd"),
        ('lt="2012-03-31T00:30:00Z"', "ab"),
        ('gt="2012-03-31T09:30:00+09:00"', "d"),
        ('gt="2012-03-31T01:00:00.250Z"', ""),
        ('lteq="2012-03-30T19:30:00-05:00"', "abc"),
        ('gteq="2012-03-31T01:00:00.250Z"', "d"),
        ('gteq="2012-03-31T07:00:00+09:00" lt="2012-03-31T00:30:00Z"', "ab"),
        ('select="maximum"', "d"),
        ('select="minimum"', "a"),
        ('lt="2012-03-31T00:30:00Z" select="maximum"', "b"),
        ('gt="2012-03-30T22:00:00Z" select="minimum"', "b"),
    ]

    def test_conditions_compare_instants(self):
        self.assert_ok(self.send(write_request(
            [(TEMPERATURE, time, value) for value, time, _ in self.READINGS]
            + [(DIPSW, "2012-03-31T07:00:00+09:00", "other")])))
        written = {value: shown for value, _, shown in self.READINGS}
        for condition, values in self.CASES:
            expected = [('"%s"' % written[v], v) for v in values]
            for wrapper, request in (
                    ("dataRQ", fetch_query(TEMPERATURE, condition)),
                    ("queryRQ", queryrq_query('id="%s" attrName="time" %s' % (TEMPERATURE, condition)))):
                with self.subTest(condition=condition, wrapper=wrapper):
                    answer = self.send(request)
                    self.assert_ok(answer)
                    self.assertEqual(answer.fetch_readings(), expected)

    def test_several_keys_echo_and_unknown_point(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "1"),
                                                (TEMPERATURE, "2012-03-31T08:00:00+09:00", "2")])))
        answer = self.send(queryrq_query(
            'id="%s" attrName="time" select="maximum"' % TEMPERATURE,
            'id="http://fiap.example.com/unknown" attrName="time"'))
        self.assert_ok(answer)
        self.assertEqual(answer.points(), [
            (TEMPERATURE, [("2012-03-31T08:00:00.000+09:00", "2")]),
            ("http://fiap.example.com/unknown", []),
        ])
        header = ET.fromstring(answer.body).find(".//{%s}header" % FIAP_NS)
        query = header.find("{%s}query" % FIAP_NS)
        self.assertEqual(query.get("id"), QUERY_ID)
        self.assertEqual([k.get("id") for k in query], [TEMPERATURE, "http://fiap.example.com/unknown"])


def _xml(transport_content, wrapper="ns2:dataRQ"):
    return envelope(transport_content, wrapper)


def _write_body(*values):
    return _xml('<body><point id="%s">%s</point></body>\n' % (
        TEMPERATURE, "".join('<value time="%s">%s</value>' % v for v in values)))


def _query_key(attributes):
    return _xml('<header><query type="storage" id="q"><key %s/></query></header>\n' % attributes)


class BadInputTest(ServiceTestCase):
    GOOD_TIME = "2012-03-31T07:26:07+09:00"
    # (case, request, expected status, a word the fault text must hold)
    CASES = [
        ("wrong path", http_request(_write_body((GOOD_TIME, "1")), path="/axis2/services/Other"), 404, None),
        ("GET", b"GET /axis2/services/FIAPStorage HTTP/1.1\nHost: 127.0.0.1\n\n", 405, None),
        ("no Content-Length", http_request(b"", content_length=False), 411, None),
        ("not XML", http_request(b"<soapenv:Envelope><unclosed>"), 500, "XML"),
        ("no SOAPAction", http_request(_write_body((GOOD_TIME, "1")), action=None), 500, "SOAPAction"),
        ("unknown SOAPAction", http_request(_write_body((GOOD_TIME, "1")), action="delete"), 500, "SOAPAction"),
        ("root not an Envelope", http_request("<transport xmlns='%s'><body/></transport>" % FIAP_NS), 500, "Envelope"),
        ("write in a queryRQ", http_request(_xml("<body/>", wrapper="ns2:queryRQ")), 500, "queryRQ"),
        ("no transport", http_request(envelope("").replace(
            '<transport xmlns="http://gutp.jp/fiap/2009/11/">\n</transport>\n', "")), 500, "transport"),
        ("transport in no namespace", http_request(envelope("").replace(
            ' xmlns="http://gutp.jp/fiap/2009/11/"', "")), 500, "transport"),
        ("write without body", http_request(_xml("<header/>")), 500, "body"),
        ("point without id", http_request(_xml('<body><point><value time="%s">1</value></point></body>'
                                               % GOOD_TIME)), 500, "id"),
        ("value without time", http_request(_write_body((GOOD_TIME, "1")).replace(
            'time="%s"' % GOOD_TIME, "")), 500, "time"),
        ("malformed time", http_request(_write_body(("yesterday", "1"))), 500, "time"),
        ("impossible date", http_request(_write_body(("2012-02-30T07:26:07+09:00", "1"))), 500, "time"),
        ("time without zone", http_request(_write_body(("2012-03-31T07:26:07", "1"))), 500, "zone"),
        ("write failing at its second value",
         http_request(_write_body((GOOD_TIME, "1"), ("2012-03-31T25:00:00+09:00", "2"))), 500, "time"),
        ("query without key", http_request(_xml('<header><query type="storage" id="q"/></header>'),
                                           action="query"), 500, "key"),
        ("key without id", http_request(_query_key('attrName="time"'), action="query"), 500, "id"),
        ("key on another attribute", http_request(_query_key('id="%s" attrName="value"' % TEMPERATURE),
                                                  action="query"), 500, "attrName"),
        ("unknown condition", http_request(_query_key('id="%s" attrName="time" after="%s"'
                                                      % (TEMPERATURE, GOOD_TIME)), action="query"), 500, "after"),
        ("malformed condition time", http_request(_query_key('id="%s" attrName="time" lt="soon"' % TEMPERATURE),
                                                  action="query"), 500, "time"),
        ("unknown select", http_request(_query_key('id="%s" attrName="time" select="latest"' % TEMPERATURE),
                                        action="query"), 500, "select"),
    ]

    def test_refused_and_nothing_changes(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, self.GOOD_TIME, "kept")])))
        before = self.stored()
        self.assertEqual(len(before), 1)
        for case, request, status, word in self.CASES:
            with self.subTest(case):
                answer = self.send(request)
                self.assertEqual(answer.status, status, answer.raw)
                self.assertEqual(answer.headers["connection"], "close")
                if word is not None:
                    code, text = answer.fault()
                    self.assertEqual(code, "soapenv:Client")
                    self.assertIn(word, text)
                self.assertEqual(self.stored(), before)


class TimeTextTest(unittest.TestCase):
    """Time texts read from requests and written in answers."""

    def test_round_trip_in_the_stored_zone(self):
        tool = load_tool()
        for text, written in [
                ("2012-03-31T07:26:07+09:00", "2012-03-31T07:26:07.000+09:00"),
                (" 2012-03-31T07:26:07.5Z ", "2012-03-31T07:26:07.500+00:00"),
                ("2012-03-31T07:26:07.123999-03:30", "2012-03-31T07:26:07.123-03:30"),
                ("0999-01-01T00:00:00+14:00", "0999-01-01T00:00:00.000+14:00"),
                ("1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"),
                ("2012-02-29T23:59:59+09:00", "2012-02-29T23:59:59.000+09:00")]:
            with self.subTest(text):
                self.assertEqual(tool.format_time(*tool.parse_time(text)), written)
        self.assertEqual(tool.parse_time("2012-03-31T07:26:07+09:00")[0],
                         tool.parse_time("2012-03-30T22:26:07Z")[0])

    def test_refused(self):
        tool = load_tool()
        for text in ["2012-03-31T07:26:07", "2012-03-31 07:26:07Z", "2012-03-31T07:26Z",
                     "2012-03-31T07:26:07+14:30", "2012-03-31T07:26:07+09:60",
                     "2011-02-29T00:00:00Z", "12012-03-31T07:26:07Z", "2012-03-31T07:26:07.Z",
                     "\u0662012-03-31T07:26:07Z", ""]:
            with self.subTest(text):
                with self.assertRaises(tool.BadRequest):
                    tool.parse_time(text)


if __name__ == "__main__":
    unittest.main()
