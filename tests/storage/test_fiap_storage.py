#!/usr/bin/env python3
"""Tests of the local FIAP storage service (storage/fiap_storage.py).

The service runs as a subprocess on an ephemeral port with a temporary
database; requests go over raw sockets with LF-only head lines, byte for
byte as the gateway and fetch clients write them, and every refusal is
checked against the database file itself. The cases that every store
must pass, SQLite and PostgreSQL alike, are in test_stores.py.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_fiap_storage.py
"""

import asyncio
import html
import re
import resource
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from fiaptest.cases import ServiceTestCase
from fiaptest.service import LAUNCHER, WAIT_SECONDS, Service, read_settled, stored_readings
from fiaptest.wire import (DIPSW, FIAP_NS, GATEWAY, QUERY_ID, SERVICE_PATH, TEMPERATURE, chunked_request,
                           closed_by_now, closed_by_service, connect, dechunked, envelope, fetch_query, http_head, http_request,
                           queryrq_query, receive_answer, receive_answers, write_body, write_request)

from fiapstorage import instant
from fiapstorage.service import HELD_READINGS
from fiapstorage.stores.sqlite import SCHEMA_VERSION
from fiapstorage.stores import sqlite as sqlite_store

# The service's promise for any request its size limit admits.
PEAK_MEMORY_BYTES = 200 * 1000 * 1000


class GatewayAndFetchClientTest(ServiceTestCase):
    DEADLINE = 2.0
    OPTIONS = ("--request-deadline", str(DEADLINE))

    def test_gateway_write_then_fetch_query(self):
        write = write_request([(TEMPERATURE, "2012-03-31T07:26:07+09:00", "-5.87"),
                               (DIPSW, "2012-03-31T07:26:07+09:00", "-23.45")])
        answer = self.send(write)
        self.assert_ok(answer)
        self.assertIn(b"dataRS", answer.body)
        self.assertEqual(int(answer.headers["content-length"]), len(answer.body))
        # Each answer leaves in one piece: a client that reads it with one
        # receive (of 1024 bytes in the gateways) gets all of it.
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
        query = answer.query()
        self.assertEqual(query.get("id"), QUERY_ID)
        self.assertIsNone(query.get("cursor"))
        self.assertEqual([k.get("id") for k in query], [TEMPERATURE, DIPSW])

    def test_declared_encodings(self):
        # Each body is written in the encoding it declares; expat reads only
        # a few of them itself, and Python's codecs read the rest.
        for n, (encoding, value) in enumerate([("Shift_JIS", "温度 ℃"), ("EUC-JP", "温度"), ("GB2312", "温度"),
                                               ("ISO-8859-1", "Température"), ("UTF-16", "温度"),
                                               ("UTF-7", "温度 ℃ " * 40)]):
            with self.subTest(encoding):
                body = write_body([(TEMPERATURE, "2012-03-31T07:26:%02d+09:00" % n, value)])
                body = body.replace('encoding="UTF-8"', 'encoding="%s"' % encoding).encode(encoding)
                self.assert_ok(self.send(http_request(body)))
        self.assertEqual([row[3] for row in self.stored()],
                         ["温度 ℃", "温度", "温度", "Température", "温度", "温度 ℃ " * 40])

    def test_stored_characters_come_back_through_an_xml_reader(self):
        # What an XML reader would change if an answer wrote it as it is:
        # CR in text (read as LF), and TAB, LF or CR in an attribute value
        # (read as spaces). A long value leaves the answer by another path.
        values = ["a&#13;b", "a&#13;&#10;b&#13;", "\ttab&#9;and\nLF&#10;", "x" * 20000 + "&#13;" + "y"]
        point, tab_only = GATEWAY + "odd&#9;id&#10;with&#13;CR", GATEWAY + "tab&#9;only"
        self.assert_ok(self.send(write_request(
            [(point, "2012-03-31T07:00:%02d+09:00" % n, value) for n, value in enumerate(values)]
            + [(tab_only, "2012-03-31T07:00:00+09:00", "t")])))
        stored = [row[3] for row in self.stored() if row[0] != GATEWAY + "tab\tonly"]
        self.assertIn("a\r\nb\r", stored)  # what an XML reader gives back of each value
        answer = self.send(queryrq_query('id="%s" attrName="time"' % point, 'id="%s" attrName="time"' % tab_only,
                                         query_attributes='note="q&#13;&#9;&#10;"'))
        self.assert_ok(answer)
        [(point_id, rows), (tab_id, _)] = answer.points()
        self.assertEqual((point_id, tab_id), (GATEWAY + "odd\tid\nwith\rCR", GATEWAY + "tab\tonly"))
        self.assertEqual([value for _, value in rows], stored)
        self.assertEqual(answer.query().get("note"), "q\r\t\n")

    def test_pipelined_requests_and_idle_kept_alive_connection(self):
        with connect(self.service.port) as sock:
            sock.sendall(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "first")])
                         + fetch_query(TEMPERATURE, ""))
            answers = receive_answers(sock, 2)
            self.assert_ok(answers[0])
            self.assertEqual(answers[1].fetch_readings(), [('"2012-03-31T07:00:00.000+09:00"', "first")])
            # Past the request deadline, a connection that carries no new
            # request is closed without an answer: a client that pools
            # connections would read one as the answer to its next request.
            started = time.monotonic()
            self.assertTrue(closed_by_service(sock, self.DEADLINE + 2))
            self.assertGreater(time.monotonic() - started, self.DEADLINE - 0.5)

    def test_chunked_expect_continue_keep_alive_and_half_close(self):
        with connect(self.service.port) as sock:
            sock.sendall(chunked_request(write_body([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "chunked")])))
            self.assert_ok(receive_answer(sock))
            # A second request on the same connection.
            sock.sendall(fetch_query(TEMPERATURE, ""))
            self.assertEqual(receive_answer(sock).fetch_readings(),
                             [('"2012-03-31T07:00:00.000+09:00"', "chunked")])

        body = write_body([(DIPSW, "2012-03-31T07:00:00+09:00", "continued")]).encode()
        with connect(self.service.port) as sock:
            sock.sendall(http_head(extra=["Expect: 100-continue", "Content-Length: %d" % len(body)]))
            sock.settimeout(1)  # a client that waits for 100 Continue is not kept waiting
            self.assertEqual(sock.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.settimeout(WAIT_SECONDS)
            sock.sendall(body)
            self.assert_ok(receive_answer(sock))
        self.assertEqual([row[3] for row in self.stored()], ["continued", "chunked"])

        # A client that closes its side after its request still gets the answer.
        with connect(self.service.port) as sock:
            sock.sendall(fetch_query(DIPSW, ""))
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(receive_answer(sock).fetch_readings(),
                             [('"2012-03-31T07:00:00.000+09:00"', "continued")])
            self.assertTrue(closed_by_service(sock))


class AnswerPiecesTest(ServiceTestCase):
    """A long answer leaves in pieces of many points: a piece is due once
    it is long or has taken a step to make since the last one went out."""

    def test_latest_of_many_points_in_few_chunks(self):
        ids = ["%s/%04d" % (TEMPERATURE, n) for n in range(2000)]
        self.assert_ok(self.send(write_request([(point_id, "2012-03-31T07:00:00+09:00", "21.37")
                                                for point_id in ids])))
        sock = connect(self.service.port)
        try:
            sock.sendall(queryrq_query(*['id="%s" attrName="time" select="maximum"' % point_id
                                         for point_id in ids]))
            data = b""
            while dechunked(data.partition(b"\r\n\r\n")[2]) is None:
                piece = sock.recv(65536)
                self.assertTrue(piece, "closed before the answer's end")
                data += piece
        finally:
            sock.close()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertRegex(head, rb"(?i)\r\ntransfer-encoding: *chunked")
        self.assertEqual(dechunked(body).count(b"<value "), len(ids))
        # Each chunk is a size line, its data and CR LF; the last is empty.
        chunks, pos = 0, 0
        while True:
            line_end = body.index(b"\r\n", pos)
            size = int(body[pos:line_end], 16)
            if size == 0:
                break
            chunks += 1
            pos = line_end + 2 + size + 2
        # About 400 KB: some 25 pieces by size, a few more by time; one a
        # point would be 2,000.
        self.assertLess(chunks, 200)


class FirstVersionDatabaseTest(ServiceTestCase):
    """A database file of the first version, which kept milliseconds, carries over."""

    def prepare_database(self):
        with sqlite3.connect(self.db_path) as db:
            db.execute("CREATE TABLE reading (point_id TEXT NOT NULL, epoch_ms INTEGER NOT NULL,"
                       " offset_min INTEGER NOT NULL, value TEXT NOT NULL, PRIMARY KEY (point_id, epoch_ms))")
            db.executemany("INSERT INTO reading VALUES (?, ?, ?, ?)",
                           [(TEMPERATURE, 1333146367250, 540, "new"), (TEMPERATURE, -1, 0, "old")])

    def test_readings_carried_over(self):
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE))
        self.assertEqual(answer.points(), [(TEMPERATURE, [("1969-12-31T23:59:59.999+00:00", "old"),
                                                          ("2012-03-31T07:26:07.250+09:00", "new")])])


class SecondVersionDatabaseTest(ServiceTestCase):
    """A database file of the second version, without the tables of large
    writes answered and not yet moved, carries over and gets them."""

    def prepare_database(self):
        with sqlite3.connect(self.db_path) as db:
            db.execute("CREATE TABLE reading (point_id TEXT NOT NULL, instant TEXT NOT NULL, offset_min INTEGER"
                       " NOT NULL, value TEXT NOT NULL, PRIMARY KEY (point_id, instant))")
            db.execute("INSERT INTO reading VALUES (?, ?, 540, 'kept')", (TEMPERATURE, instant.parse_time(
                "2012-03-31T07:00:00+09:00")[0]))
            db.execute("PRAGMA user_version = 2")

    def test_readings_carried_over_and_large_writes_stored(self):
        readings = [(DIPSW, "2012-03-30T22:00:00.%06dZ" % n, str(n)) for n in range(5000)]
        self.assert_ok(self.send(write_request(readings)))
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE,
                                         'id="%s" attrName="time" select="maximum"' % DIPSW))
        self.assertEqual(answer.points(), [(TEMPERATURE, [("2012-03-31T07:00:00.000+09:00", "kept")]),
                                           (DIPSW, [("2012-03-30T22:00:00.004999+00:00", "4999")])])
        self.assertEqual(read_settled(self.db_path, "PRAGMA user_version"), [(SCHEMA_VERSION,)])


class ConcurrencyTest(ServiceTestCase):
    DEADLINE = 2.0
    OPTIONS = ("--request-deadline", str(DEADLINE))

    def test_idle_and_slow_clients_delay_nobody(self):
        idle = [connect(self.service.port) for _ in range(3)]
        slow = connect(self.service.port)
        request = write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "slow")])
        stop = threading.Event()

        def trickle():
            for byte in request:
                if stop.wait(0.2):
                    return
                try:
                    slow.send(bytes([byte]))
                except OSError:
                    return

        trickler = threading.Thread(target=trickle)
        trickler.start()
        self.addCleanup(trickler.join)
        self.addCleanup(stop.set)
        started = time.monotonic()
        time.sleep(0.3)

        # 32 gateways write at once while those four are connected.
        answers = [None] * 32

        def gateway(n):
            answers[n] = self.send(write_request([(TEMPERATURE, "2012-03-31T08:%02d:00+09:00" % n, str(n))]))

        writers = [threading.Thread(target=gateway, args=(n,)) for n in range(32)]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join()
        self.assertLess(time.monotonic() - started, 0.3 + 1.0)
        for answer in answers:
            self.assert_ok(answer)
        self.assertEqual(len(self.stored()), 32)

        # The deadline covers the whole request: the idle clients and the
        # one still sending are answered 408 and cut off.
        for sock in idle + [slow]:
            with sock:
                sock.settimeout(self.DEADLINE + 2)
                answer = receive_answer(sock)
                self.assertEqual(answer.status, 408, answer.raw)
                self.assertTrue(closed_by_service(sock))
        self.assertLess(time.monotonic() - started, self.DEADLINE + 2)
        self.assertEqual(len(self.stored()), 32)


def minute(n):
    return "2012-03-31T07:%02d:00+09:00" % n


class QueryPagingTest(ServiceTestCase):
    """A query answered a page at a time: the client's acceptableSize, the
    service's own cap (--page-size), and the cursor of the next page."""
    OPTIONS = ("--page-size", "12")

    def pages(self, keys, query_attributes, between=lambda page: None):
        """Every page of a query, each as (points, cursor), following the
        cursors; between(n) runs after page n."""
        pages, cursor = [], None
        while len(pages) < 20:
            attributes = query_attributes + ("" if cursor is None else ' cursor="%s"' % cursor)
            answer = self.send(queryrq_query(*keys, query_attributes=attributes))
            self.assert_ok(answer)
            cursor = answer.query().get("cursor")
            pages.append((answer.points(), cursor))
            if cursor is None:
                return pages
            between(len(pages))
        self.fail("no last page")

    @staticmethod
    def answered(pages):
        return [(point, value) for points, _ in pages for point, rows in points for _, value in rows]

    def test_pages_through_acceptable_size_and_cursor(self):
        self.assert_ok(self.send(write_request(
            [(TEMPERATURE, minute(m), "t%d" % m) for m in range(25)]
            + [(DIPSW, minute(m), "d%d" % m) for m in range(5)])))
        keys = ('id="%s" attrName="time"' % TEMPERATURE, 'id="%s" attrName="time"' % DIPSW,
                'id="%s" attrName="time" select="maximum"' % TEMPERATURE)
        everything = ([(TEMPERATURE, "t%d" % m) for m in range(25)] + [(DIPSW, "d%d" % m) for m in range(5)]
                      + [(TEMPERATURE, "t24")])
        # The client's acceptableSize, and the service's own cap (12) when
        # the client asks for more or says nothing.
        for attributes, sizes in (('acceptableSize="10"', [10, 10, 10, 1]),
                                  ('acceptableSize="1000"', [12, 12, 7]),
                                  ('', [12, 12, 7]),
                                  ('acceptableSize="5"', [5, 5, 5, 5, 5, 5, 1])):
            with self.subTest(attributes):
                pages = self.pages(keys, attributes)
                self.assertEqual(self.answered(pages), everything)
                self.assertEqual([sum(len(rows) for _, rows in points) for points, _ in pages], sizes)
                self.assertIsNone(pages[-1][1])

    def test_pages_while_writes_go_on(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, minute(m), "t%d" % m) for m in range(25)])))

        def write_after_first_page(page):
            if page == 1:
                # Before the cursor: not answered; after it: answered, with
                # the value it has when its page is read.
                self.assert_ok(self.send(write_request([
                    (TEMPERATURE, minute(3), "t3 again"), (TEMPERATURE, "2012-03-31T07:02:30+09:00", "early"),
                    (TEMPERATURE, minute(12), "t12 again"), (TEMPERATURE, minute(40), "t40")])))

        pages = self.pages(('id="%s" attrName="time"' % TEMPERATURE,), 'acceptableSize="10"',
                           write_after_first_page)
        self.assertEqual([value for _, value in self.answered(pages)],
                         ["t%d" % m for m in range(12)] + ["t12 again"]
                         + ["t%d" % m for m in range(13, 25)] + ["t40"])


class RestartTest(ServiceTestCase):

    def test_restart_keeps_data(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:26:07+09:00", "-5.87")])))
        self.assertEqual(self.service.stop(), 0)
        log = self.log_path.read_text()
        self.assertRegex(log, r"POST %s action=http://soap.fiap.org/data points=%s reading_count=1 status=200"
                         % (SERVICE_PATH, TEMPERATURE))
        self.assertIn("stopped", log)

        self.service = self.start()
        answer = self.send(fetch_query(TEMPERATURE, ""))
        self.assertEqual(answer.fetch_readings(), [('"2012-03-31T07:26:07.000+09:00"', "-5.87")])


def _xml(transport_content, wrapper="ns2:dataRQ"):
    return envelope(transport_content, wrapper)


def _write_body(*values):
    return _xml('<body><point id="%s">%s</point></body>\n' % (
        TEMPERATURE, "".join('<value time="%s">%s</value>' % v for v in values)))


def _query_key(attributes, query_attributes='type="storage" id="q"'):
    return http_request(_xml('<header><query %s><key %s/></query></header>\n' % (query_attributes, attributes)),
                        action="query")


def _doctype(declarations, content="&e;"):
    """A write whose value holds `content`, after a DOCTYPE with `declarations`."""
    body = write_body([(TEMPERATURE, "2012-03-31T07:26:07+09:00", content)])
    return http_request(body.replace("?>\n", "?>\n<!DOCTYPE soapenv:Envelope [%s]>\n" % declarations, 1))


def _nested_point_sets(depth):
    return http_request(_xml("<body>%s<point id='%s'><value time='2012-03-31T07:26:07Z'>1</value></point>%s</body>"
                             % ("<pointSet id='s'>" * depth, TEMPERATURE, "</pointSet>" * depth)))


GOOD_TIME = "2012-03-31T07:26:07+09:00"
BILLION_LAUGHS = '<!ENTITY a "lol">' + "".join(
    '<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(9)) + '<!ENTITY e "&j;">'


class HostileInputTest(ServiceTestCase):
    """Each input is refused with a clear answer and leaves the store as it
    was; none of them takes the service past its memory bound."""

    # (case, request, expected answer): ("error", type, a word of its text)
    # is a FIAP answer with status 200 and the error element; ("fault", word)
    # a SOAP fault with status 500; ("http", status) a plain HTTP refusal
    # after which the service closes the connection.
    CASES = [
        ("wrong path", http_request(_write_body((GOOD_TIME, "1")), path="/axis2/services/Other"), ("http", 404)),
        ("GET", b"GET /axis2/services/FIAPStorage HTTP/1.1\nHost: 127.0.0.1\n\n", ("http", 405)),
        ("no Content-Length", http_request(b"", content_length=False), ("http", 411)),
        ("unparsable head", b"GARBAGE\n\n", ("http", 400)),
        ("bad chunk size", chunked_request(b"x")[:-11] + b"zz\r\n", ("http", 400)),
        ("Content-Length of a gigabyte", http_head(extra=["Content-Length: 1000000000"]), ("http", 413)),
        ("chunked body over the limit", chunked_request(b" " * (4 * 1024 * 1024 + 1), chunk=65536), ("http", 413)),
        ("compressed body", http_request(b"\x1f\x8b").replace(b"\n\n", b"\nContent-Encoding: gzip\n\n", 1),
         ("http", 415)),
        ("Content-Length beside chunked", chunked_request(_write_body((GOOD_TIME, "1")), extra=["Content-Length: 5"]),
         ("http", 400)),
        ("two Content-Lengths", http_request(_write_body((GOOD_TIME, "1"))).replace(
            b"\n\n", b"\nContent-Length: 3\n\n", 1), ("http", 400)),
        ("header line without a colon", http_head(extra=["Content-Length: 0", "zz"]), ("http", 400)),
        ("no SOAPAction", http_request(_write_body((GOOD_TIME, "1")), action=None), ("fault", "SOAPAction")),
        ("unknown SOAPAction", http_request(_write_body((GOOD_TIME, "1")), action="delete"), ("fault", "SOAPAction")),
        ("not XML", http_request(b"<soapenv:Envelope><unclosed>"), ("error", "INVALID_REQUEST", "XML")),
        ("root not an Envelope", http_request("<transport xmlns='%s'><body/></transport>" % FIAP_NS),
         ("error", "INVALID_REQUEST", "Envelope")),
        ("write in a queryRQ", http_request(_xml("<body/>", wrapper="ns2:queryRQ")),
         ("error", "INVALID_REQUEST", "queryRQ")),
        ("no transport", http_request(envelope("").replace(
            '<transport xmlns="http://gutp.jp/fiap/2009/11/">\n</transport>\n', "")),
         ("error", "INVALID_REQUEST", "transport")),
        ("transport in no namespace", http_request(envelope("").replace(
            ' xmlns="http://gutp.jp/fiap/2009/11/"', "")), ("error", "INVALID_REQUEST", "transport")),
        ("two transports", http_request(envelope("").replace("</transport>\n", "</transport><transport xmlns='%s'/>"
                                                             % FIAP_NS)), ("error", "INVALID_REQUEST", "more than one")),
        ("write without body", http_request(_xml("<header/>")), ("error", "INVALID_REQUEST", "body")),
        ("point without id", http_request(_xml('<body><point><value time="%s">1</value></point></body>' % GOOD_TIME)),
         ("error", "INVALID_REQUEST", "id")),
        ("value without time", http_request(_write_body((GOOD_TIME, "1")).replace('time="%s"' % GOOD_TIME, "")),
         ("error", "INVALID_REQUEST", "time")),
        ("malformed time", http_request(_write_body(("yesterday", "1"))), ("error", "INVALID_REQUEST", "time")),
        ("impossible date", http_request(_write_body(("2012-02-30T07:26:07+09:00", "1"))),
         ("error", "INVALID_REQUEST", "time")),
        ("time without zone", http_request(_write_body(("2012-03-31T07:26:07", "1"))),
         ("error", "INVALID_REQUEST", "zone")),
        ("time with 13 fraction digits", http_request(_write_body(("2012-03-31T07:26:07.0000000000001Z", "1"))),
         ("error", "INVALID_REQUEST", "fraction")),
        ("write failing at its second value",
         http_request(_write_body((GOOD_TIME, "1"), ("2012-03-31T25:00:00+09:00", "2"))),
         ("error", "INVALID_REQUEST", "time")),
        ("markup inside a value", http_request(_write_body((GOOD_TIME, "1<b>2</b>"))),
         ("error", "INVALID_REQUEST", "markup")),
        ("a million elements inside a value", http_request(_write_body((GOOD_TIME, "<a>" * 1000000))),
         ("error", "INVALID_REQUEST", "markup")),
        ("point sets nested 990 deep", _nested_point_sets(990), ("error", "INVALID_REQUEST", "nested")),
        ("entity expansion (a billion laughs)", _doctype(BILLION_LAUGHS), ("error", "INVALID_REQUEST", "document type")),
        ("external entity", _doctype('<!ENTITY e SYSTEM "file:///etc/passwd">'),
         ("error", "INVALID_REQUEST", "document type")),
        ("external parameter entity", _doctype('<!ENTITY % p SYSTEM "file:///etc/passwd"> %p;', "1"),
         ("error", "INVALID_REQUEST", "document type")),
        ("DOCTYPE without declarations", _doctype("", "1"), ("error", "INVALID_REQUEST", "document type")),
        ("undeclared entity", http_request(_write_body((GOOD_TIME, "&e;"))), ("error", "INVALID_REQUEST", "XML")),
        ("unknown encoding", http_request(_write_body((GOOD_TIME, "1")).replace('"UTF-8"', '"x-martian"')),
         ("error", "INVALID_REQUEST", "x-martian")),
        ("a codec that is no text encoding", http_request(_write_body((GOOD_TIME, "1")).replace('"UTF-8"', '"hex"')),
         ("error", "INVALID_REQUEST", "hex")),
        ("UTF-7 in one long shifted run", http_request(_write_body((GOOD_TIME, "温度" * 20000)).replace(
            '"UTF-8"', '"UTF-7"').encode("utf-7")), ("error", "INVALID_REQUEST", "UTF-7")),
        ("bytes that are not Shift_JIS", http_request(_write_body((GOOD_TIME, "1")).replace(
            '"UTF-8"', '"Shift_JIS"').encode() + b"<!-- \x81\x20 -->"), ("error", "INVALID_REQUEST", "Shift_JIS")),
        ("point in an unknown namespace", http_request(_xml(
            '<body><point xmlns="urn:other" id="%s"><value time="%s">1</value></point></body>' % (TEMPERATURE, GOOD_TIME))),
         ("error", "INVALID_REQUEST", "namespace")),
        ("value in no namespace", http_request(_xml(
            '<body><point id="%s"><value xmlns="" time="%s">1</value></point></body>' % (TEMPERATURE, GOOD_TIME))),
         ("error", "INVALID_REQUEST", "namespace")),
        ("point inside a point", http_request(_xml(
            '<body><point id="%s"><point id="%s"><value time="%s">1</value></point></point></body>'
            % (TEMPERATURE, DIPSW, GOOD_TIME))), ("error", "INVALID_REQUEST", "inside point")),
        ("key in an unknown namespace", _query_key('id="%s" attrName="time"' % TEMPERATURE).replace(
            b"<key ", b"<key xmlns='urn:other' "), ("error", "INVALID_REQUEST", "namespace")),
        ("query without key", http_request(_xml('<header><query type="storage" id="q"/></header>'), action="query"),
         ("error", "INVALID_REQUEST", "key")),
        ("key without id", _query_key('attrName="time"'), ("error", "INVALID_REQUEST", "id")),
        ("key on an unknown attribute", _query_key('id="%s" attrName="colour"' % TEMPERATURE),
         ("error", "INVALID_REQUEST", "attrName")),
        ("key on values", _query_key('id="%s" attrName="value" gt="1"' % TEMPERATURE),
         ("error", "QUERY_NOT_SUPPORTED", "values")),
        ("stream query", _query_key('id="%s" attrName="time"' % TEMPERATURE, 'type="stream" id="q"'),
         ("error", "QUERY_NOT_SUPPORTED", "stream")),
        ("trap key", _query_key('id="%s" attrName="time" trap="changed"' % TEMPERATURE),
         ("error", "QUERY_NOT_SUPPORTED", "trap")),
        ("unknown condition", _query_key('id="%s" attrName="time" after="%s"' % (TEMPERATURE, GOOD_TIME)),
         ("error", "INVALID_REQUEST", "after")),
        ("malformed condition time", _query_key('id="%s" attrName="time" lt="soon"' % TEMPERATURE),
         ("error", "INVALID_REQUEST", "time")),
        ("unknown select", _query_key('id="%s" attrName="time" select="latest"' % TEMPERATURE),
         ("error", "INVALID_REQUEST", "select")),
        ("acceptableSize 0", _query_key('id="%s" attrName="time"' % TEMPERATURE,
                                        'type="storage" id="q" acceptableSize="0"'),
         ("error", "INVALID_REQUEST", "acceptableSize")),
        ("cursor not given by the service", _query_key('id="%s" attrName="time"' % TEMPERATURE,
                                                       'type="storage" id="q" cursor="1 OR 1=1"'),
         ("error", "INVALID_REQUEST", "cursor")),
        ("cursor past the keys", _query_key('id="%s" attrName="time"' % TEMPERATURE,
                                            'type="storage" id="q" cursor="1"'),
         ("error", "INVALID_REQUEST", "cursor")),
        ("point never written", _query_key('id="%sHumidity" attrName="time"' % GATEWAY),
         ("error", "POINT_NOT_FOUND", "Humidity")),
    ]

    def test_refused_and_nothing_changes(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, GOOD_TIME, "kept")])))
        before = self.stored()
        self.assertEqual(len(before), 1)
        for case, request, expected in self.CASES:
            with self.subTest(case), connect(self.service.port) as sock:
                started = time.monotonic()
                sock.sendall(request)
                answer = receive_answer(sock)
                self.assertLess(time.monotonic() - started, 2, "answered late")
                if expected[0] == "http":
                    self.assertEqual(answer.status, expected[1], answer.raw)
                    self.assertTrue(closed_by_service(sock))
                elif expected[0] == "fault":
                    self.assertEqual(answer.status, 500, answer.raw)
                    code, text = answer.fault()
                    self.assertEqual(code, "soapenv:Client")
                    self.assertIn(expected[1], text)
                else:
                    self.assertEqual(answer.status, 200, answer.raw)
                    self.assertNotIn(b"<OK/>", answer.body)
                    kind, text = answer.error()
                    self.assertEqual(kind, expected[1], text)
                    self.assertIn(expected[2], text)
                self.assertNotIn(b"root:", answer.raw)
                self.assertEqual(self.stored(), before)
        self.assertLess(self.service.peak_memory(), PEAK_MEMORY_BYTES)

    def test_attribute_flood_refused_within_five_times_its_body(self):
        # One key of ~370,000 attributes, a 4 MiB query, took 120 MiB (29
        # times its body) and 1.5-2.5 s of the event loop before its refusal.
        flood = " ".join('a%d=""' % n for n in range(370000))
        request = queryrq_query('id="%s" attrName="time" %s' % (TEMPERATURE, flood))
        self.assertGreater(len(request), 3.5 * 2 ** 20)
        self.service.reset_peak_memory()
        before = self.service.resident_memory()
        answer = self.send(request)
        self.assertEqual(answer.error(), ("INVALID_REQUEST", "an element carries more than 64 attributes"))
        self.assertLess(self.service.peak_memory() - before, 5 * len(request))

    def test_error_element_beside_the_echoed_query(self):
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE))
        self.assertEqual(answer.error()[0], "POINT_NOT_FOUND")
        self.assertEqual(answer.query().get("id"), QUERY_ID)
        self.assertIn(b"<queryRS", answer.body.replace(b"ns2:", b""))
        # However large the query, its error answer fits in what a gateway reads.
        keys = ['id="%s" attrName="time"' % TEMPERATURE] * 30000 + ['id="%s" attrName="time"' % DIPSW]
        answer = self.send(queryrq_query(*keys))
        self.assertEqual(answer.error()[0], "POINT_NOT_FOUND")
        self.assertLess(len(answer.raw), 1024)

    def test_one_escaped_bounded_log_line_per_request(self):
        forged = "x&#10;127.0.0.1 POST / action=forged status=200&#13;&#x85;"
        huge = "y" * 300000
        for point_id in (forged, huge):
            self.assert_ok(self.send(write_request([(point_id, GOOD_TIME, "1")])))
        self.send(http_request(_write_body((GOOD_TIME, "1"))).replace(
            b'"http://soap.fiap.org/data"', b'"http://soap.fiap.org/data points=forged status=200"'))
        self.assert_ok(self.send(write_request([(GATEWAY + "%d" % n, GOOD_TIME, "1") for n in range(20)])))
        # A write's line counts its readings, a query's its keys.
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:26:0%d+09:00" % n, "1")
                                                for n in range(3)])))
        self.send(queryrq_query(*['id="%s%d" attrName="time"' % (GATEWAY, n) for n in range(12)]))
        self.send(b"POST /\x85\n\n")
        self.assertEqual(self.service.stop(), 0)
        lines = self.log_path.read_text().splitlines()[-8:]
        self.assertIn(" points=%s reading_count=3 status=200" % TEMPERATURE, lines[4])
        self.assertIn(" points=%s0,%s1,%s2,%s3,... key_count=12 status=200" % ((GATEWAY,) * 4), lines[5])
        del lines[4:6]
        self.assertIn("points=x\\n127.0.0.1\\x20POST\\x20/\\x20action\\x3dforged\\x20status\\x3d200\\r\\x85 "
                      "reading_count=1 status=200",
                      lines[0])
        self.assertLess(len(lines[1]), 1000)
        self.assertIn("points=" + "y" * 100, lines[1])
        self.assertIn("action=http://soap.fiap.org/data\\x20points\\x3dforged\\x20status\\x3d200 status=500 "
                      "(unknown SOAPAction 'http://soap.fiap.org/data points\\x3dforged status\\x3d200'", lines[2])
        self.assertIn(" points=%s0,%s1,%s2,%s3,... reading_count=20 status=200" % ((GATEWAY,) * 4), lines[3])
        self.assertTrue(lines[4].startswith("127.0.0.1 - - status=400 (request head could not be read"))
        self.assertEqual(lines[5], "stopped")
        for line in lines[:5]:
            # Three parts, then fields of the service's own names alone, then the note.
            fields = line.partition(" (")[0].split(" ")[3:]
            self.assertEqual({field.partition("=")[0] for field in fields} - {"action", "points", "reading_count"},
                             {"status"}, line)
            self.assertTrue(all(field.count("=") == 1 for field in fields), line)


class LargestWriteTest(ServiceTestCase):
    """The largest write the size limit admits, of the smallest values."""

    def test_stored_within_the_memory_bound(self):
        value = '<value time="2012-03-31T07:26:07.%06dZ"/>'
        count = (4 * 1024 * 1024 - 400) // len(value % 0)
        body = _xml('<body><point id="%s">%s</point></body>' % (
            TEMPERATURE, "".join(value % n for n in range(count))))
        self.assertLessEqual(len(body), 4 * 1024 * 1024)
        self.assert_ok(self.send(http_request(body)))
        self.assertEqual(len(stored_readings(self.db_path)), count)
        self.assertLess(self.service.peak_memory(), PEAK_MEMORY_BYTES)


class BudgetTest(unittest.TestCase):
    """The budget's rules, on its own: 100 bytes, a share of 10 for each
    client's first rooms, 60 for work under way."""

    def run_budget(self, steps):
        """Runs `steps`, a coroutine function given the budget, and returns its result."""
        from fiapstorage import budget

        async def main():
            return await steps(budget.Budget(100, 10, 60))
        return asyncio.run(main())

    def test_shares_and_work(self):
        from fiapstorage.budget import Overloaded

        async def steps(budget):
            outcomes = []

            async def take(name, client, size, shared, wait_s=0.2):
                try:
                    await budget.take(client, size, wait_s, shared=shared, request=name)
                    outcomes.append((name, "took"))
                except Overloaded as exc:
                    outcomes.append((name, str(exc).split(": ", 1)[1][:30]))

            # A client's first rooms stop at its share; one that waits for
            # its share holds up no other client.
            await take("a1", "A", 10, True)
            waiting = asyncio.ensure_future(take("a2", "A", 1, True))
            await asyncio.sleep(0)
            await take("b1", "B", 10, True)
            await waiting
            # Work stops at its part, whatever the share.
            await take("c1", "C", 60, False)
            await take("c2", "C", 1, False, 0.05)
            budget.give("C", 60, request="c1")
            return outcomes, budget.used, budget.working

        outcomes, used, working = self.run_budget(steps)
        self.assertEqual(outcomes, [("a1", "took"), ("b1", "took"), ("a2", "this client's requests hold it"),
                                    ("c1", "took"), ("c2", "the work under way holds its 6")])
        self.assertEqual((used, working), (20, 0))

    def test_bodies_that_all_wait_for_room(self):
        """Three bodies that take their room piece by piece fill the work
        part between them, and each waits for more: the youngest is
        refused at once and the two older ones are served."""
        from fiapstorage.budget import Overloaded

        async def steps(budget):
            outcomes = {}

            async def body(name, pieces):
                held = 0
                try:
                    for piece in pieces:
                        held += await budget.take(name, piece, 5.0, taken=held, request=name)
                        await asyncio.sleep(0.01)
                    outcomes[name] = "whole"
                except Overloaded:
                    outcomes[name] = "refused"
                finally:
                    budget.give(name, held, request=name)

            started = asyncio.get_running_loop().time()
            await asyncio.gather(body("old", [10] * 3), body("middle", [10] * 3), body("young", [10] * 3))
            return outcomes, asyncio.get_running_loop().time() - started, budget.used

        outcomes, seconds, used = self.run_budget(steps)
        self.assertEqual(outcomes, {"old": "whole", "middle": "whole", "young": "refused"})
        self.assertLess(seconds, 5.0)  # nobody waited out its wait
        self.assertEqual(used, 0)


class NetworkAndReserveBudgetTest(unittest.TestCase):
    """A budget of 100 bytes, shares of 10, 25 for one network, 30 kept for
    named clients."""

    def test_networks_and_the_reserve(self):
        """35 addresses sent heads in the second review: addresses of one
        IPv6 /64 (one machine) hold one network's share between them, and
        clients that no rule names leave the reserve to those a rule names."""
        from fiapstorage.address import network_of
        from fiapstorage.budget import Budget, Holder, Overloaded

        self.assertEqual({network_of("2001:db8::1"), network_of("2001:db8::ffff:2")}, {"2001:db8::/64"})
        self.assertEqual(network_of("192.0.2.77"), "192.0.2.0/24")
        self.assertEqual(network_of("192.0.2.77", (16, 48)), "192.0.0.0/16")

        def stranger(address):
            return Holder(address, False, network_of(address))

        steps = [("2001:db8::1", stranger("2001:db8::1"), "took"),
                 ("2001:db8::2", stranger("2001:db8::2"), "took"),
                 # The third address of the /64 finds its network's share held.
                 ("2001:db8::3", stranger("2001:db8::3"), "the requests of this client's "),
                 ] + [("2001:db8:%d::1" % n, stranger("2001:db8:%d::1" % n), "took") for n in range(1, 6)] + [
                 # 70 bytes are held: the rest is kept for named clients.
                 ("2001:db8:6::1", stranger("2001:db8:6::1"), "its work in flight is at its b"),
                 ("named in that /64", Holder("2001:db8::4", True, None), "took"),
                 ("named elsewhere", Holder("192.0.2.1", True, None), "took")]

        async def main():
            budget = Budget(100, 10, 60, reserve=30, network_share=25)
            outcomes = []
            for name, holder, _ in steps:
                try:
                    await budget.take(holder, 10, 0.05, shared=True, request=name)
                    outcomes.append((name, "took"))
                except Overloaded as exc:
                    outcomes.append((name, str(exc).split(": ", 1)[1][:30]))
            return outcomes, budget.used
        outcomes, used = asyncio.run(main())
        self.assertEqual(outcomes, [(name, expected) for name, _, expected in steps])
        self.assertEqual(used, 90)


class ManyAddressesTest(ServiceTestCase):
    """Heads that never send their bodies from many addresses that no rule
    names, as the second review sent them: 35 addresses, 32 heads each
    (1,120 connections) with Content-Length: 4000000, held every gateway
    write at 503 for 25 s. Each address is in a network of its own here
    (127.0.N.2), so that no network's share is what stops them."""
    DEADLINE = 3.0
    OPTIONS = ("--request-deadline", str(DEADLINE))
    ADDRESSES = 35
    HEADS_EACH = 32
    # Of the 16 MiB budget, a quarter is kept for named clients: the rest
    # holds this many heads (16 KiB each).
    STRANGERS_HEADS = 12 * 1024 * 1024 // (16 * 1024)

    # (case, options, the heads' SOAP action, what they get: {status: count})
    CASES = [
        ("query heads; the rules name only the gateway",
         ("--allow-write", "127.0.0.1/32", "*", "--allow-read", "127.0.0.1/32", "*"), "query", {200: 1120}),
        ("write heads, no rules; the gateway has written before", (), "data",
         {408: STRANGERS_HEADS, 503: 1120 - STRANGERS_HEADS}),
    ]

    def test_gateway_writes_beside_1120_heads_from_35_addresses(self):
        for number, (case, options, action, expected) in enumerate(self.CASES):
            with self.subTest(case):
                service = Service(self.db_path.with_name("case%d.sqlite3" % number), self.log_path,
                                  self.OPTIONS + options)
                self.addCleanup(service.stop)
                with connect(service.port) as sock:
                    sock.sendall(write_request([(TEMPERATURE, GOOD_TIME, "before")]))
                    self.assert_ok(receive_answer(sock))
                heads = []
                for address in range(self.ADDRESSES):
                    for _ in range(self.HEADS_EACH):
                        sock = connect(service.port, "127.0.%d.2" % (address + 1))
                        self.addCleanup(sock.close)
                        sock.sendall(http_head(action, extra=["Content-Length: 4000000"]))
                        heads.append(sock)
                time.sleep(0.5)
                with connect(service.port) as sock:
                    sock.sendall(write_request([(TEMPERATURE, GOOD_TIME, case)]))
                    self.assert_ok(receive_answer(sock))
                with connect(service.port, "127.0.1.2") as sock:
                    sock.sendall(b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n")
                    self.assertEqual(receive_answer(sock).status, 200)
                statuses = {}
                for sock in heads:
                    answer = receive_answer(sock)
                    sock.close()
                    statuses[answer.status] = statuses.get(answer.status, 0) + 1
                    if answer.status == 200:
                        self.assertEqual(answer.error()[0], "FORBIDDEN")
                    elif answer.status == 503:
                        self.assertIn(b"kept for the clients that the access rules name", answer.body)
                self.assertEqual(statuses, expected)
                self.assertEqual(service.stop(), 0)


class BudgetAndConnectionCapTest(ServiceTestCase):
    """Work past the budget waits briefly and is refused with 503; clients
    past the connection cap wait in the listen queue."""
    OPTIONS = ("--max-request-bytes", "300000", "--work-budget", "300000", "--max-connections", "3")

    def test_budget_then_cap(self):
        # A body holds the budget as it arrives: all but the last bytes of
        # one nearly as long as the budget leave no room for another host's write.
        body = write_body([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "x" * 299000)]).encode()
        self.assertLessEqual(len(body), 300000)
        holder = connect(self.service.port)
        self.addCleanup(holder.close)
        holder.sendall(http_head(extra=["Content-Length: %d" % len(body)]) + body[:-10])
        time.sleep(0.3)
        started = time.monotonic()
        with connect(self.service.port, "127.0.0.2") as sock:
            sock.sendall(write_request([(DIPSW, GOOD_TIME, "y" * 5000)]))
            answer = receive_answer(sock)
        self.assertEqual(answer.status, 503, answer.raw)
        self.assertEqual(answer.headers["retry-after"], "2")
        self.assertIn(b"at its budget of 300000 bytes", answer.body)
        self.assertLess(time.monotonic() - started, 5)
        holder.sendall(body[-10:])
        self.assert_ok(receive_answer(holder))
        self.assertEqual([row[0] for row in self.stored()], [TEMPERATURE])

        # Three connections are served at once; a fourth is answered once one ends.
        idle = [connect(self.service.port) for _ in range(2)]
        fourth = connect(self.service.port)
        fourth.sendall(write_request([(DIPSW, GOOD_TIME, "2")]))
        fourth.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            fourth.recv(1)
        idle[0].close()
        fourth.settimeout(WAIT_SECONDS)
        self.assert_ok(receive_answer(fourth))
        for sock in idle[1:] + [fourth]:
            sock.close()
        self.assertEqual(self.service.stop(), 0)
        log = self.log_path.read_text()
        self.assertIn("POST %s status=503 (the service is busy" % SERVICE_PATH, log)
        self.assertIn("connection cap of 3 reached (3 connections)", log)


class ConnectionCapsTest(ServiceTestCase):
    """Half-sent heads from one address, as the second review sent 19,990
    of them: they hit the cap of all connections 275 times and held gateway
    writes up to 14.9 s. Connections from one address, from one network,
    and from all the clients that no rule names are capped below it: past
    their caps they are closed at once, and the gateway is served."""
    OPTIONS = ("--max-connections", "400", "--max-client-connections", "100", "--max-network-connections", "150",
               "--allow-write", "127.0.0.1/32", "*")

    def test_address_network_and_strangers_capped(self):
        half_head = b"POST %s HTTP/1.1\nHost: 127.0.0.1\nContent-Le" % SERVICE_PATH.encode()
        # (sources, connections from each, how many the service closes at
        # once, the line in the log): 100 of one address, then 150 of one
        # network, then the strangers' 300 (the 400 less a quarter) in all.
        cases = [(["127.0.1.2"], 300, 200, "127.0.1.2 - - (connection closed at once: the client has its cap "
                                           "of 100 connections (1 closed so far))"),
                 (["127.0.2.%d" % n for n in range(2, 6)], 50, 50, "127.0.2.5 - - (connection closed at once: "
                  "its network 127.0.2.0/24 has its cap of 150 connections (201 closed so far))"),
                 (["127.0.3.2", "127.0.4.2"], 50, 50, "127.0.4.2 - - (connection closed at once: the clients "
                  "that no rule names have their cap of 300 connections (251 closed so far))")]
        for sources, each, expected, _ in cases:
            sockets = []
            for source in sources:
                for _ in range(each):
                    sock = connect(self.service.port, source)
                    self.addCleanup(sock.close)
                    try:
                        sock.sendall(half_head)
                    except (ConnectionResetError, BrokenPipeError):
                        pass  # closed by the service already (reset, with what it had not read)
                    sockets.append(sock)
            time.sleep(0.5)  # the service takes them in
            self.assertEqual(closed_by_now(sockets), expected, sources)
        with connect(self.service.port) as sock:
            sock.sendall(write_request([(TEMPERATURE, GOOD_TIME, "1")]))
            self.assert_ok(receive_answer(sock))
        self.assertEqual(self.service.stop(), 0)
        log = self.log_path.read_text()
        for _, _, _, line in cases:
            self.assertIn(line, log)
        # Asked for fewer connections than the open-files limit allows, the
        # service says nothing of that limit.
        self.assertNotIn("connections capped at", log)

    def test_start_up_line_only_when_capped_below_what_was_asked(self):
        """Under an open-files limit of 1,000, the default cap (above it) is
        lowered without a word; one asked for above it is said to be."""
        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1000, 1000))

        for case, options, said in [("default", (), False), ("500 asked", ("--max-connections", "500"), False),
                                    ("2000 asked", ("--max-connections", "2000"), True)]:
            with self.subTest(case):
                db = self.db_path.with_name("%s.sqlite3" % case.replace(" ", "-"))
                with subprocess.Popen([sys.executable, str(LAUNCHER), "--port", "0", "--db", str(db)]
                                      + list(options), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, preexec_fn=limited) as proc:
                    try:
                        self.assertTrue(proc.stdout.readline().startswith("listening on "))
                    finally:
                        proc.terminate()
                    _, errors = proc.communicate(timeout=WAIT_SECONDS)
                self.assertEqual("connections capped at 936 (open-files limit 1000)" in errors, said, errors)


class FairBudgetTest(ServiceTestCase):
    """Heads of large writes that never send their bodies, as an attacker
    on the building's network sends them, leave the budget to the others:
    a gateway from another address gets <OK/> and /health answers 200."""
    DEADLINE = 3.0
    OPTIONS = ("--request-deadline", str(DEADLINE))
    # The default budget's share for one client (a 32nd of 16 MiB) holds
    # this many heads that stall before their bodies (16 KiB each).
    HEADS_IN_SHARE = 32

    # (case, options, the attacker as (address, X-Forwarded-For), heads it
    # sends, the gateway likewise, what the heads get: {status: count})
    CASES = [
        ("four stalled heads", (), ("127.0.0.2", None), 4, ("127.0.0.1", None), {408: 4}),
        ("more stalled heads than a share holds", (), ("127.0.0.2", None), 80, ("127.0.0.1", None),
         {408: HEADS_IN_SHARE, 503: 80 - HEADS_IN_SHARE}),
        ("clients behind a trusted proxy, each with its share", ("--trusted-proxy", "127.0.0.1"),
         ("127.0.0.1", "192.0.2.66"), 80, ("127.0.0.1", "192.0.2.10"),
         {408: HEADS_IN_SHARE, 503: 80 - HEADS_IN_SHARE}),
        # Refused from the head: the FIAP answer's status is 200.
        ("heads from a host that no write rule names", ("--allow-write", "127.0.0.1/32", "*"),
         ("127.0.0.2", None), 80, ("127.0.0.1", None), {200: 80}),
    ]

    def test_stalled_heads(self):
        for number, (case, options, (source, forwarded), heads, gateway, expected) in enumerate(self.CASES):
            with self.subTest(case):
                # A service of its own for each case, on a database of its own.
                service = Service(self.db_path.with_name("case%d.sqlite3" % number), self.log_path,
                                  self.OPTIONS + options)
                self.addCleanup(service.stop)
                extra = ["Content-Length: 4194304"] + ([] if forwarded is None else ["X-Forwarded-For: " + forwarded])
                stalled = []
                for _ in range(heads):
                    sock = connect(service.port, source)
                    self.addCleanup(sock.close)
                    sock.sendall(http_head(extra=extra))
                    stalled.append(sock)
                time.sleep(0.5)

                gateway_source, gateway_forwarded = gateway
                write = write_request([(TEMPERATURE, GOOD_TIME, case)])
                if gateway_forwarded is not None:
                    write = write.replace(b"\n\n", b"\nX-Forwarded-For: %s\n\n" % gateway_forwarded.encode(), 1)
                with connect(service.port, gateway_source) as sock:
                    sock.sendall(write)
                    self.assert_ok(receive_answer(sock))
                with connect(service.port, source) as sock:
                    sock.sendall(b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n")
                    self.assertEqual(receive_answer(sock).status, 200)

                answers = []
                for sock in stalled:
                    answers.append(receive_answer(sock))
                    sock.close()
                statuses = {}
                for answer in answers:
                    statuses[answer.status] = statuses.get(answer.status, 0) + 1
                self.assertEqual(statuses, expected)
                for answer in answers:
                    if answer.status == 503:
                        self.assertIn(b"this client's requests hold its share", answer.body)
                    elif answer.status == 200:
                        self.assertEqual(answer.error(), ("FORBIDDEN", "client 127.0.0.2 may not write any point"))
                self.assertEqual(service.stop(), 0)


class LongValuesPageTest(ServiceTestCase):
    """Values that grow sixfold when a page escapes them, as an attacker
    writes them: a page shows a bounded part of each, within the memory
    bound, and pages that are never read hold nobody up."""

    def test_bounded_page(self):
        value = "\U0001F600" + '"' * (4 * 1024 * 1024 - 1000)
        for n in range(4):
            self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:26:0%d+09:00" % n, value)])))
        self.service.reset_peak_memory()
        page_request = ("GET /point?id=%s HTTP/1.1\nHost: 127.0.0.1\n\n"
                        % urllib.parse.quote(TEMPERATURE, safe="")).encode("ascii")
        for _ in range(10):
            sock = socket.socket()
            self.addCleanup(sock.close)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.bind(("127.0.0.2", 0))
            sock.connect(("127.0.0.1", self.service.port))
            sock.sendall(page_request)
        self.assert_ok(self.send(write_request([(DIPSW, GOOD_TIME, "1")])))

        shown = value[:500] + "\u2026"
        page = self.send(page_request)
        self.assertEqual(page.status, 200)
        self.assertEqual(cells(page.body, "value"), [shown] * 4)
        self.assertLess(len(page.body), 64 * 1024)
        points = self.send(b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n")
        self.assertEqual(cells(points.body, "value"), ["1", shown])
        self.assertLess(self.service.peak_memory(), PEAK_MEMORY_BYTES)
        # The query answer has the values whole.
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE))
        self.assertEqual([v for _, v in answer.points()[0][1]], [value] * 4)


class AbandonedPagesTest(ServiceTestCase):
    """Pages whose clients leave at once, as the second review asked for
    them: 40 GETs of a point's page, each connection closed as soon as the
    request was sent, kept the four reader threads busy (4.5 s a page on a
    point of 2.6 million readings) while the gateway's query waited 60 s.
    A page whose client has left is not made."""
    PAGES = 40

    def test_pages_not_made_for_clients_that_left(self):
        self.assert_ok(self.send(write_request(
            [(TEMPERATURE, "2012-03-31T07:%02d:%02d+09:00" % divmod(n, 60), str(n)) for n in range(3000)])))
        page = ("GET /point?id=%s HTTP/1.1\nHost: 127.0.0.1\n\n" % urllib.parse.quote(TEMPERATURE, safe="")).encode()
        for path in (page, b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n"):
            for _ in range(self.PAGES // 2):
                with connect(self.service.port, "127.0.0.2") as sock:
                    sock.sendall(path)
        answer = self.send(fetch_query(TEMPERATURE, 'gteq="2012-03-31T07:49:59+09:00"'))
        self.assertEqual(answer.fetch_readings(), [('"2012-03-31T07:49:59.000+09:00"', "2999")])
        self.assertEqual(self.send(b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n").status, 200)
        # Pages for a client that stays are made as before.
        self.assertEqual(self.send(page).status, 200)
        self.assertEqual(self.service.stop(), 0)
        lines = [line for line in self.log_path.read_text().splitlines() if line.startswith("127.0.0.2 GET ")]
        dropped = [line for line in lines if "the work for it was dropped" in line]
        self.assertEqual(len(lines), self.PAGES, lines)
        # A page whose request was read before its client's close arrived
        # may still be made: at most one for each reader thread.
        self.assertGreaterEqual(len(dropped), self.PAGES - 4,
                                "%d of %d pages made for clients that had left" % (self.PAGES - len(dropped),
                                                                                  self.PAGES))


class HealthWhileReadersBusyTest(unittest.TestCase):
    """/health answered 503 24 times in a row while abandoned pages kept
    every reader thread busy: it tells whether the database answers, not
    whether the readers are free."""

    def test_health_with_every_reader_busy(self):
        from fiapstorage.stores import open_store
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        store = open_store(str(Path(folder.name) / "readings.sqlite3"))
        release = threading.Event()
        busy = [store.readers.submit(release.wait, 3 * WAIT_SECONDS) for _ in range(store.reader_count)]
        try:
            store.health().result(timeout=WAIT_SECONDS)
        finally:
            release.set()
            for future in busy:
                future.result()
            store.close()


class ManyPointsListTest(ServiceTestCase):
    """The list of points is paged: 20,000 points whose ids and values are
    500 `"` characters each (31 MiB of database) made one GET / of 142 MiB
    of HTML, 12.9 s on the event loop."""
    POINTS = 20000

    def prepare_database(self):
        store = sqlite_store.Store(str(self.db_path))
        try:
            store.begin_write().commit([('"' * 495 + "%05d" % n, instant.parse_time(GOOD_TIME)[0], 540, '"' * 500)
                                        for n in range(self.POINTS)]).result(WAIT_SECONDS)
        finally:
            store.close()

    def test_pages_of_bounded_size_one_after_another(self):
        path, shown = "/", []
        for _ in range(3):
            page = self.send(b"GET %s HTTP/1.1\nHost: 127.0.0.1\n\n" % path.encode("ascii"))
            self.assertEqual(page.status, 200)
            self.assertLess(len(page.body), 512 * 1024, "a page of the list of %d points" % self.POINTS)
            ids = cells(page.body, "id")
            self.assertEqual(len(ids), 50)
            shown += ids
            self.assertEqual(cells(page.body, "value"), ['"' * 500] * 50)
            path = html.unescape(re.search(r'<a href="([^"]*)" rel="next">', page.body.decode()).group(1))
        self.assertEqual(shown, ['"' * 495 + "%05d" % n for n in range(150)])


def cells(page, kind):
    """The text of each table cell of class `kind` in an HTML page."""
    return [html.unescape(re.sub(r"<[^>]*>", "", cell))
            for cell in re.findall(r'<td class="%s">(.*?)</td>' % kind, page.decode("utf-8"), re.S)]


class NonReadingClientTest(ServiceTestCase):
    """A client that does not read its answer is cut off at the answer deadline."""
    OPTIONS = ("--answer-deadline", "1")

    def test_cut_off(self):
        # About 12 MB of answer: more than both sockets' buffers hold.
        for n in range(4):
            self.assert_ok(self.send(write_request(
                [(TEMPERATURE, "2012-03-31T07:%02d:%02d+09:00" % (n, m), "v" * 1500000) for m in range(2)])))
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", self.service.port))
            sock.sendall(queryrq_query('id="%s" attrName="time"' % TEMPERATURE))
            time.sleep(2.5)
            # Meanwhile the service goes on serving others.
            self.assert_ok(self.send(write_request([(DIPSW, GOOD_TIME, "1")])))
            received = b""
            sock.settimeout(WAIT_SECONDS)
            try:
                while True:
                    piece = sock.recv(1 << 20)
                    if not piece:
                        break
                    received += piece
            except ConnectionResetError:
                pass
            self.assertLess(len(received), 8 * 1500000)
        self.assertEqual(self.service.stop(), 0)
        self.assertIn("answer not taken within 1 seconds; cut off", self.log_path.read_text())


class OneServicePerDatabaseTest(ServiceTestCase):
    """A second service started on the database of a running one, while
    the first is in the middle of a large write, is refused and changes
    nothing: the first keeps every reading it answered."""

    def test_second_service_refused_during_a_large_write(self):
        # Long enough that its first three quarters are more than a write
        # held whole: they are staged.
        count = 2 * HELD_READINGS
        readings = [(TEMPERATURE, "2012-03-31T07:00:00.%05d+09:00" % n, str(n)) for n in range(count)]
        body = write_body(readings).encode()
        writer = connect(self.service.port)
        self.addCleanup(writer.close)
        writer.sendall(http_head(extra=["Content-Length: %d" % len(body)]) + body[:len(body) * 3 // 4])
        deadline = time.monotonic() + WAIT_SECONDS
        with sqlite3.connect(self.db_path) as db:
            while not db.execute("SELECT count(*) FROM staged").fetchone()[0]:
                self.assertLess(time.monotonic(), deadline, "nothing staged")
                time.sleep(0.02)
        db.close()
        second = subprocess.run([sys.executable, str(LAUNCHER), "--port", "0", "--db",
                                 str(self.db_path)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=WAIT_SECONDS)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertEqual(second.stdout, "")
        self.assertIn("%s is in use by another service (process %d: " % (self.db_path, self.service.proc.pid),
                      second.stderr)
        writer.sendall(body[len(body) * 3 // 4:])
        self.assert_ok(receive_answer(writer))
        self.assertEqual(len(self.stored()), count)
        # Once the first has stopped, the database is free again.
        self.assertEqual(self.service.stop(), 0)
        self.service = self.start()
        self.assertEqual(len(self.stored()), count)


class StartUpTest(unittest.TestCase):
    """A database the service must not run on, or a bad option, stops it
    before it listens, with a message and exit status 2."""

    def run_service(self, *arguments):
        return subprocess.run([sys.executable, str(LAUNCHER)] + list(arguments),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT_SECONDS)

    def test_refused(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        damaged = Path(folder.name) / "damaged.sqlite3"
        with sqlite3.connect(damaged) as db:
            db.execute("CREATE TABLE reading (point_id TEXT NOT NULL, instant TEXT NOT NULL, offset_min INTEGER"
                       " NOT NULL, value TEXT NOT NULL, PRIMARY KEY (point_id, instant))")
            db.executemany("INSERT INTO reading VALUES (?, ?, 0, ?)",
                           [(TEMPERATURE, "%012d" % n, "x" * 50) for n in range(2000)])
        db.close()
        with open(damaged, "r+b") as f:  # a page of the table overwritten
            f.seek(3 * 4096)
            f.write(bytes(range(256)) * 16)
        foreign = Path(folder.name) / "foreign.sqlite3"
        with sqlite3.connect(foreign) as db:
            db.execute("CREATE TABLE reading (id INTEGER PRIMARY KEY, temperature REAL)")
        db.close()
        other = Path(folder.name) / "other.sqlite3"
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE invoices (id INTEGER PRIMARY KEY)")
        db.close()
        # A table of ours by name only in a file of a version that had none.
        second = Path(folder.name) / "second-version.sqlite3"
        with sqlite3.connect(second) as db:
            db.execute("CREATE TABLE reading (point_id TEXT NOT NULL, instant TEXT NOT NULL, offset_min INTEGER"
                       " NOT NULL, value TEXT NOT NULL, PRIMARY KEY (point_id, instant))")
            db.execute("CREATE TABLE staged (id INTEGER PRIMARY KEY)")
            db.execute("PRAGMA user_version = 2")
        db.close()
        not_sqlite = Path(folder.name) / "notes.txt"
        not_sqlite.write_text("not a database\n" * 100)
        for case, arguments, message in [
                ("damaged", ["--port", "0", "--db", str(damaged)], "damaged"),
                ("foreign reading table", ["--port", "0", "--db", str(foreign)], "reading(id, temperature)"),
                ("another program's tables", ["--port", "0", "--db", str(other)], "invoices"),
                ("another program's table beside the readings", ["--port", "0", "--db", str(second)], "(staged)"),
                ("not a database", ["--port", "0", "--db", str(not_sqlite)], "not a database"),
                ("port 70000", ["--port", "70000", "--db", str(Path(folder.name) / "new.sqlite3")], "65535"),
                ("port -1", ["--port", "-1", "--db", str(Path(folder.name) / "new.sqlite3")], "65535")]:
            with self.subTest(case):
                run = self.run_service(*arguments)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn(message, run.stderr)
                self.assertNotIn("stopped", run.stderr)
                self.assertNotIn("Traceback", run.stderr)
        self.assertFalse((Path(folder.name) / "new.sqlite3").exists())


if __name__ == "__main__":
    unittest.main()
