#!/usr/bin/env python3
"""The storage service's stores: one table of cases run on SQLite and on
PostgreSQL in this process, through the store interface; the service
killed in the middle of writes, on both; and what only PostgreSQL offers:
several service processes on one database, and a database that comes and
goes.

PostgreSQL is a server of the tests' own (fiaptest.pgserver); each case
gets a database of its own on it, as it gets an SQLite file of its own.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_stores.py
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
from xml.sax import saxutils
import threading
import time
import unittest
import unittest.mock
from pathlib import Path

from fiaptest import pgserver
from fiaptest.cases import ServiceTestCase
from fiaptest.service import WAIT_SECONDS, Service, read_settled
from fiaptest.wire import DIPSW, GATEWAY, TEMPERATURE, exchange, fetch_query, queryrq_query, write_request

from fiapstorage import messages, pages
from fiapstorage.chart import NUMBER_CHARS
from fiapstorage.instant import format_time, parse_time
from fiapstorage.messages import read_key
from fiapstorage.stores import base, blocks, open_store, sqlite

try:
    import psycopg
    from fiapstorage.stores import postgresql
except ImportError:  # the PostgreSQL cases fail, saying so
    psycopg = None


class SqliteDatabases:
    """An SQLite file for each case."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.count = 0

    def new(self):
        self.count += 1
        return str(Path(self.folder.name) / ("readings-%d.sqlite3" % self.count))

    @staticmethod
    def rows(db):
        """Every reading of the database, compacted or not, through the store."""
        store = open_store(db, read_only=True)
        try:
            with store.export() as view:
                return list(view.readings)
        finally:
            store.close()

    def close(self):
        self.folder.cleanup()


class PostgresDatabases:
    """A database on the tests' PostgreSQL server for each case; the
    server is started once, for every test that needs it."""
    server = None
    count = 0

    def __init__(self):
        if psycopg is None:
            raise RuntimeError("the PostgreSQL cases need psycopg 3: apt-get install python3-psycopg")
        if PostgresDatabases.server is None:
            PostgresDatabases.server = pgserver.PostgresServer()
            unittest.addModuleCleanup(PostgresDatabases.server.stop)

    def new(self):
        PostgresDatabases.count += 1
        return self.server.create_database("readings_%d" % self.count)

    rows = staticmethod(SqliteDatabases.rows)

    def close(self):
        pass


def minute(n):
    return "2012-03-31T07:%02d:00+09:00" % n


class OnDatabases:
    """Cases on a database of their own each, of one kind of store."""
    DATABASES = None  # the class of the store's databases

    @classmethod
    def setUpClass(cls):
        cls.databases = cls.DATABASES()
        cls.addClassCleanup(cls.databases.close)

    def stored(self):
        return self.databases.rows(self.db_path)


class StoreCases(OnDatabases):
    """The cases every store must pass, in this process, through the store
    interface (stores/base.py)."""

    def setUp(self):
        self.db_path = self.databases.new()
        self.store = open_store(self.db_path)
        self.addCleanup(lambda: self.store.close())

    def write(self, readings, batches=()):
        """Commits one write: the batches of readings [(point id, time
        text, value)] handed over one after another, then `readings`."""
        write = self.store.begin_write()
        for batch in batches:
            write.add(stored_readings(batch)).result(WAIT_SECONDS)
        write.commit(stored_readings(readings)).result(WAIT_SECONDS)

    def scan(self, keys, position=(0, None), row_limit=100000):
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            return snapshot.scan(keys, position, row_limit).result(WAIT_SECONDS)
        finally:
            snapshot.close()

    def query_points(self, *points, conditions=""):
        """[(point id, [(time, value)])] of a query of `points`, each key
        with the conditions written as a query key's attributes."""
        keys = [query_key(point, conditions) for point in points]
        return [(keys[index][0], [(format_time(i, o), v) for i, o, v in rows])
                for index, rows in self.scan(keys).groups]

    def test_replaced_readings(self):
        # The same instant in another zone replaces the reading, zone
        # included; within one write, the later of two readings wins.
        self.write([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "1"), (DIPSW, "2012-03-31T07:00:00+09:00", "2")])
        self.write([(TEMPERATURE, "2012-03-30T22:00:00Z", "1b"), (DIPSW, "2012-03-31T07:00:00.000+09:00", "2b"),
                    (DIPSW, "2012-03-31T00:00:00+02:00", "2c")])
        self.assertEqual(self.query_points(TEMPERATURE, DIPSW), [
            (TEMPERATURE, [("2012-03-30T22:00:00.000+00:00", "1b")]),
            (DIPSW, [("2012-03-31T00:00:00.000+02:00", "2c")])])
        self.assertEqual(len(self.stored()), 2)
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            self.assertEqual([row[:2] for row in snapshot.points("", 0, 100, 100).result(WAIT_SECONDS)],
                             [(DIPSW, 1), (TEMPERATURE, 1)])
        finally:
            snapshot.close()

    def test_large_write_all_or_nothing(self):
        # A write of thousands of readings reaches the store in batches as
        # it is read: one discarded after its batches leaves nothing stored,
        # and of two readings for one instant in different batches the
        # later wins.
        readings = [(TEMPERATURE, "2012-03-30T22:00:00.%06dZ" % n, str(n)) for n in range(5000)]
        write = self.store.begin_write()
        for first in (0, 2000):
            write.add(stored_readings(readings[first:first + 2000])).result(WAIT_SECONDS)
        write.discard()
        self.assertEqual(self.stored(), [])
        self.write(readings[4000:] + [(TEMPERATURE, "2012-03-31T07:00:00.000001+09:00", "later")],
                   batches=(readings[:2000], readings[2000:4000]))
        values = [row[3] for row in self.stored()]
        self.assertEqual(values, ["0", "later"] + [str(n) for n in range(2, 5000)])
        self.assertEqual(self.query_points(TEMPERATURE, conditions='select="maximum"'),
                         [(TEMPERATURE, [("2012-03-30T22:00:00.004999+00:00", "4999")])])
        # One whose last readings are few is stored whole too, with what it staged.
        self.write([(DIPSW, minute(1), "last")], batches=([(DIPSW, minute(0), "batch")],))
        self.assertEqual([row[3] for row in self.stored() if row[0] == DIPSW], ["batch", "last"])

    def test_instants_kept_at_the_precision_written(self):
        times = ["2012-03-31T07:26:07+09:00", "2012-03-31T07:26:07.0001+09:00",
                 "2012-03-31T07:26:07.000123456+09:00", "2012-03-30T22:26:07.0002Z"]
        self.write([(TEMPERATURE, t, str(i)) for i, t in enumerate(times)])
        self.assertEqual(self.query_points(TEMPERATURE), [(TEMPERATURE, [
            ("2012-03-31T07:26:07.000+09:00", "0"), ("2012-03-31T07:26:07.0001+09:00", "1"),
            ("2012-03-31T07:26:07.000123456+09:00", "2"), ("2012-03-30T22:26:07.0002+00:00", "3")])])
        for condition, values in (('gt="2012-03-30T22:26:07.000123456Z"', ["3"]),
                                  ('eq="2012-03-30T22:26:07.00010Z"', ["1"])):
            points = self.query_points(TEMPERATURE, conditions=condition)
            self.assertEqual([v for _, v in points[0][1]], values)

    # Stored out of time order, in four zones. Their texts sort c, b, a, d,
    # their instants a, b, c, d: a store comparing texts gets these wrong.
    READINGS = [
        ("c", "2012-03-30T19:30:00-05:00", "2012-03-30T19:30:00.000-05:00"),  # 00:30Z
        ("a", "2012-03-31T07:00:00+09:00", "2012-03-31T07:00:00.000+09:00"),  # 22:00Z the day before
        ("d", "2012-03-31T10:00:00.250+09:00", "2012-03-31T10:00:00.250+09:00"),  # 01:00:00.250Z
        ("b", "2012-03-30T23:00:00Z", "2012-03-30T23:00:00.000+00:00"),
    ]
    CONDITIONS = [
        ("", "abcd"),
        ('eq="2012-03-31T08:00:00+09:00"', "b"),
        ('eq="2012-03-30T23:00:00.001Z"', ""),
        ('neq="2012-03-30T23:00:00Z"', "acd"),
        ('lt="2012-03-31T00:30:00Z"', "ab"),
        ('gt="2012-03-31T09:30:00+09:00"', "d"),
        ('gt="2012-03-31T01:00:00.250Z"', ""),
        ('gt="2012-03-31T01:00:00.2499Z"', "d"),
        ('lteq="2012-03-30T19:30:00-05:00"', "abc"),
        ('gteq="2012-03-31T01:00:00.25000Z"', "d"),
        ('gteq="2012-03-31T07:00:00+09:00" lt="2012-03-31T00:30:00Z"', "ab"),
        ('select="maximum"', "d"),
        ('select="minimum"', "a"),
        ('lt="2012-03-31T00:30:00Z" select="maximum"', "b"),
        ('gt="2012-03-30T22:00:00Z" select="minimum"', "b"),
    ]

    def test_conditions_compare_instants(self):
        self.write([(TEMPERATURE, time_text, value) for value, time_text, _ in self.READINGS]
                   + [(DIPSW, "2012-03-31T07:00:00+09:00", "other")])
        written = {value: shown for value, _, shown in self.READINGS}
        for condition, values in self.CONDITIONS:
            with self.subTest(condition=condition):
                self.assertEqual(self.query_points(TEMPERATURE, conditions=condition),
                                 [(TEMPERATURE, [(written[v], v) for v in values])])

    def test_latest_of_many_keys(self):
        # The latest readings of a query's keys are read together where
        # they are their points' newest rows; a value too long for that, a
        # block holding later readings than the newest row (compacted
        # before the last write) and a point never written are each read
        # on their own.
        other = GATEWAY + "Other"
        long = "x" * (sqlite.LONG_VALUE + 1)
        self.write([(TEMPERATURE, minute(0), "t0"), (TEMPERATURE, minute(5), "t5"), (DIPSW, minute(1), "d1"),
                    (DIPSW, minute(2), long), (other, "2012-03-31T09:00:00+09:00", "o9")])
        self.write([(other, minute(3), "o3, late")])
        points = [TEMPERATURE, DIPSW, GATEWAY + "Humidity", other, TEMPERATURE]
        keys = [query_key(p, 'select="maximum"') for p in points]
        latest = [["t5"], [long], [], ["o9"], ["t5"]]
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            lengths = snapshot.scan(keys, (0, None), 100, values=False).result(WAIT_SECONDS)
            found = snapshot.scan(keys, (0, None), 100).result(WAIT_SECONDS)
        finally:
            snapshot.close()
        self.assertEqual([[row[2] for row in rows] for _, rows in found.groups], latest)
        self.assertEqual([[row[2] for row in rows] for _, rows in lengths.groups], [[len(v) for v in values]
                                                                                    for values in latest])

    # Texts that must come back byte for byte, and times at the edges of
    # what the storage takes: years 1 and 9999 in the farthest zones, twelve
    # fraction digits, a fraction that is all zeros; in the answer, values
    # that XML escapes, a long one left as a piece of its own, and local
    # days and zones that change from one reading to the next.
    ROUND_TRIPS = [
        ("0001-01-01T00:00:00+14:00", "0001-01-01T00:00:00.000+14:00", "-0.00"),
        ("1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00", "1e-3"),
        ("2012-03-31T07:26:07.000000+09:00", "2012-03-31T07:26:07.000+09:00", " 21.50 "),
        ("2012-03-31T07:26:07.000000000001+09:00", "2012-03-31T07:26:07.000000000001+09:00", "\u6e29\u5ea6 \U0001f321"),
        ("2012-03-31T07:26:07.1+05:45", "2012-03-31T07:26:07.100+05:45", "x" * 5000),
        ("2012-03-31T07:26:08-00:30", "2012-03-31T07:26:08.000-00:30", "0012.3400"),
        # What JSON escapes, which compaction reads rows through.
        ("2012-03-31T08:00:00-00:30", "2012-03-31T08:00:00.000-00:30", "\"q\" \\ \x01\t\u2028"),
        ("2012-04-01T00:00:00+14:00", "2012-04-01T00:00:00.000+14:00", "<&>" + "\u00e9" * messages.PIECE_CHARS + "\r"),
        ("2012-04-01T00:00:01+14:00", "2012-04-01T00:00:01.000+14:00", ">"),
        ("2012-04-01T00:00:02+14:00", "2012-04-01T00:00:02.000+14:00", "CR\r"),
        ("2012-03-31T23:59:59.25-14:00", "2012-03-31T23:59:59.250-14:00", "a<b&c>d ]]> \"q\" 's' &amp;\r\n\tend"),
        ("9999-12-31T23:59:59.999999999999-14:00", "9999-12-31T23:59:59.999999999999-14:00", ""),
    ]

    def test_values_and_times_read_back_as_written(self):
        self.write([(TEMPERATURE, t, v) for t, _, v in self.ROUND_TRIPS])
        expected = [(shown, v) for _, shown, v in self.ROUND_TRIPS]
        self.assertEqual(self.query_points(TEMPERATURE), [(TEMPERATURE, expected)])
        # The answer holds each reading as <value time="...">, its value
        # escaped as saxutils escapes character data and CR as a reference.
        query = messages.Query({"id": "q"})
        query.keys.append(query_key(TEMPERATURE))
        writer = messages.QueryAnswerWriter(query, None)
        answer = b"".join(list(writer.head()) + list(writer.add(self.scan(query.keys).groups, lambda: False))
                          + [writer.end()])
        self.assertIn(("<point id=\"%s\">%s</point>" % (TEMPERATURE, "".join(
            '<value time="%s">%s</value>' % (shown, saxutils.escape(v).replace("\r", "&#13;"))
            for shown, v in expected))).encode(), answer)
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            view = snapshot.point(TEMPERATURE, None, None, 10, 0, 100, 10000, NUMBER_CHARS).result(WAIT_SECONDS)
            points = snapshot.points("", 0, 100, 10000).result(WAIT_SECONDS)
        finally:
            snapshot.close()
        # The page's rows: each value cut one character past the 10,000 asked for.
        self.assertEqual([(format_time(i, o), v) for i, o, v in view.rows], [(t, v[:10001]) for t, v in expected])
        # The chart's rows: each value cut one character past a number's longest.
        self.assertEqual(view.series_rows,
                         [(parse_time(t)[0], v[:NUMBER_CHARS + 1]) for t, _, v in self.ROUND_TRIPS])
        self.assertEqual(points, [(TEMPERATURE, len(expected)) + parse_time(self.ROUND_TRIPS[-1][0]) + ("",)])

    def test_prune_before_an_instant_by_prefix(self):
        # The prefix is text, not a pattern: "_" and "%" match themselves.
        points = [GATEWAY + "a_b/1", GATEWAY + "a_b/2", GATEWAY + "aXb/1", GATEWAY + "a%"]
        self.write([(p, minute(m), "%s %d" % (p[-3:], m)) for p in points for m in range(10)])
        removed = self.store.prune(parse_time(minute(4))[0], GATEWAY + "a_b").result(WAIT_SECONDS)
        self.assertEqual(removed, 8)
        # Every point before 07:03: two readings more of the a_b points
        # (07:04 stays), three of each of the others.
        self.assertEqual(self.store.prune(parse_time(minute(3))[0]).result(WAIT_SECONDS), 6)
        self.assertEqual([(p, [v for _, v in rows]) for p, rows in self.query_points(*points)], [
            (points[0], ["b/1 %d" % m for m in range(4, 10)]), (points[1], ["b/2 %d" % m for m in range(4, 10)]),
            (points[2], ["b/1 %d" % m for m in range(3, 10)]), (points[3], ["/a%% %d" % m for m in range(3, 10)])])
        # A point with nothing left is unknown, as one never written.
        self.assertEqual(self.store.prune(parse_time(minute(59))[0], points[3]).result(WAIT_SECONDS), 7)
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            self.assertEqual(snapshot.missing(points).result(WAIT_SECONDS), points[3])
            self.assertEqual([row[0] for row in snapshot.points("", 0, 1000, 1000).result(WAIT_SECONDS)], sorted(points[:3]))
        finally:
            snapshot.close()

    def test_export_through_the_store(self):
        other = GATEWAY + "Other"
        self.write([(TEMPERATURE, minute(m), "t%d" % m) for m in range(5)] + [(DIPSW, minute(2), "d2"),
                                                                             (other, minute(3), "o3")])
        start, end = parse_time(minute(1))[0], parse_time(minute(3))[0]
        reader = open_store(self.db_path, read_only=True)
        self.addCleanup(reader.close)
        for store in (self.store, reader):
            with self.subTest(read_only=store is reader):
                with store.export([DIPSW, TEMPERATURE, DIPSW], start, end) as view:
                    self.assertIsNone(view.missing)
                    self.assertEqual([(p, format_time(i, o), v) for p, i, o, v in view.readings],
                                     [(DIPSW, minute(2).replace(":00+", ":00.000+"), "d2")]
                                     + [(TEMPERATURE, minute(m).replace(":00+", ":00.000+"), "t%d" % m)
                                        for m in (1, 2)])
                with store.export() as view:
                    self.assertEqual([(p, v) for p, _, _, v in view.readings],
                                     [(DIPSW, "d2"), (other, "o3")] + [(TEMPERATURE, "t%d" % m) for m in range(5)])
                with store.export([TEMPERATURE, GATEWAY + "Humidity"]) as view:
                    self.assertEqual(view.missing, GATEWAY + "Humidity")

    def test_unknown_point(self):
        self.write([(TEMPERATURE, minute(0), "1")])
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            self.assertEqual(snapshot.missing([TEMPERATURE, GATEWAY + "Humidity", DIPSW]).result(WAIT_SECONDS),
                             GATEWAY + "Humidity")
            self.assertIsNone(snapshot.missing([TEMPERATURE, TEMPERATURE]).result(WAIT_SECONDS))
        finally:
            snapshot.close()

    def test_scans_go_on_from_their_position_while_writes_go_on(self):
        # A query's pages are scans, each from the position where the one
        # before stopped, within a row limit, each in a view of its own.
        self.write([(TEMPERATURE, minute(m), "t%d" % m) for m in range(25)]
                   + [(DIPSW, minute(m), "d%d" % m) for m in range(5)])
        keys = [query_key(TEMPERATURE), query_key(DIPSW), query_key(TEMPERATURE, 'select="maximum"')]
        everything = ([(TEMPERATURE, "t%d" % m) for m in range(25)] + [(DIPSW, "d%d" % m) for m in range(5)]
                      + [(TEMPERATURE, "t24")])
        for limit, sizes in ((10, [10, 10, 10, 1]), (12, [12, 12, 7]), (5, [5, 5, 5, 5, 5, 5, 1])):
            with self.subTest(limit=limit):
                self.assertEqual(self.pages(keys, limit), (everything, sizes))

        def write_after_first_page():
            # Before the position: not seen; after it: seen, with the value
            # it has when its page is read.
            self.write([(TEMPERATURE, minute(3), "t3 again"), (TEMPERATURE, "2012-03-31T07:02:30+09:00", "early"),
                        (TEMPERATURE, minute(12), "t12 again"), (TEMPERATURE, minute(40), "t40")])

        answered, _ = self.pages(keys[:1], 10, write_after_first_page)
        self.assertEqual([value for _, value in answered],
                         ["t%d" % m for m in range(12)] + ["t12 again"] + ["t%d" % m for m in range(13, 25)] + ["t40"])

    def pages(self, keys, limit, after_first=None):
        """([(point id, value)] of every page, [rows of each page]): scans
        from the start until one is done."""
        answered, sizes, position = [], [], (0, None)
        for page in range(20):
            scan = self.scan(keys, position, limit)
            answered += [(keys[index][0], row[2]) for index, rows in scan.groups for row in rows]
            sizes.append(scan.rows)
            position = scan.position
            if scan.done:
                return answered, sizes
            self.assertTrue(scan.full)
            if page == 0 and after_first is not None:
                after_first()
        self.fail("no last page")

    def test_health_and_pages_read_the_store(self):
        self.store.health().result(WAIT_SECONDS)
        self.write([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "1.5"), (TEMPERATURE, "2012-03-31T08:00:00+09:00", "2.5"),
                    (DIPSW, "2012-03-31T07:00:00+09:00", "on")])
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            points = snapshot.points("", 0, 10, pages.SHOWN_CHARS).result(WAIT_SECONDS)
            view = snapshot.point(TEMPERATURE, None, None, 100, 0, 10, pages.SHOWN_CHARS, NUMBER_CHARS) \
                .result(WAIT_SECONDS)
            self.assertIsNone(snapshot.point(GATEWAY + "Humidity", None, None, 100, 0, 10, pages.SHOWN_CHARS,
                                             NUMBER_CHARS).result(WAIT_SECONDS))
        finally:
            snapshot.close()
        self.assertEqual(points, [(DIPSW, 1, parse_time("2012-03-31T07:00:00+09:00")[0], 540, "on"),
                                  (TEMPERATURE, 2, parse_time("2012-03-31T08:00:00+09:00")[0], 540, "2.5")])
        not_numbers, series = pages.point_series(view, 100)
        self.assertEqual((view.count, view.more, not_numbers, view.sampled),  (2, False, 0, False))
        self.assertEqual([[v for _, v in segment] for segment in series], [[1.5, 2.5]])
        listing = pages.points_html(points)
        for text in (TEMPERATURE, DIPSW, "2.5", "on"):
            self.assertIn(text, listing)
        page = pages.point_html(TEMPERATURE, view, (not_numbers, series), 540, (None, None), 1)
        for text in ("2012-03-31T07:00:00", "1.5", "2012-03-31T08:00:00", "2.5"):
            self.assertIn(text, page)
        self.assertNotIn(">on<", page)

    def test_list_of_points_pages_through_ids_cut_alike(self):
        # Ids longer than a page shows, alike in all it shows, between
        # short ones: each page goes on where the last one ended, with no
        # id twice and none left out.
        long = ['"' * pages.SHOWN_CHARS + "%d" % n for n in range(5)]
        ids = sorted(long + [GATEWAY + "A", GATEWAY + "B", "~last"])
        self.write([(point_id, "2012-03-31T07:00:00+09:00", "1") for point_id in ids])
        for limit in (1, 2, 3, 10):
            with self.subTest(limit=limit):
                shown, start, skip = [], "", 0
                for _ in range(len(ids) + 1):
                    snapshot = self.store.snapshot().result(WAIT_SECONDS)
                    try:
                        found = snapshot.points(start, skip, limit + 1, pages.SHOWN_CHARS).result(WAIT_SECONDS)
                    finally:
                        snapshot.close()
                    shown += [p[0] for p in found[:limit]]
                    after = pages.next_points(found[:limit], found[limit:], start, skip)
                    if after is None:
                        break
                    start, skip = after
                self.assertEqual(shown, [i if len(i) <= pages.SHOWN_CHARS else i[:pages.SHOWN_CHARS + 1]
                                         for i in ids])

    def test_long_history_read_in_a_bounded_part(self):
        # More readings in the range than the chart reads whole: counted
        # exactly up to the bound, charted from a sample of each column,
        # its breaks where a text lies between two columns' numbers.
        count = base.SERIES_ROWS + 5000
        rows = [(TEMPERATURE, "2012-04-01T00:00:%02d.%06dZ" % divmod(n, 1000000), "%d" % (n % 7))
                for n in range(0, count * 1000, 1000)]
        rows[count // 2] = rows[count // 2][:2] + ("off",)
        for first in range(0, count, 5000):
            self.write(rows[first:first + 5000])
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            view = snapshot.point(TEMPERATURE, None, None, 100, 100, 10, pages.SHOWN_CHARS, NUMBER_CHARS) \
                .result(WAIT_SECONDS)
            few = snapshot.point(TEMPERATURE, None, parse_time(rows[99][1])[0], 100, 0, 10, pages.SHOWN_CHARS,
                                 NUMBER_CHARS).result(WAIT_SECONDS)
        finally:
            snapshot.close()
        not_numbers, series = pages.point_series(view, 100)
        self.assertEqual((view.count, view.more, not_numbers, view.sampled), (count, False, None, True))
        self.assertEqual([value for _, _, value in view.rows], [row[2] for row in rows[100:110]])
        self.assertLessEqual(len(view.series_rows), (base.SAMPLED_ROWS + 1) * 100)
        drawn = [point for segment in series for point in segment]
        self.assertLessEqual(len(drawn), 4 * 100)
        self.assertEqual(len(series), 2)
        self.assertEqual(drawn, sorted(drawn))
        self.assertEqual((few.count, few.more, pages.point_series(few, 100)[0], few.sampled), (100, False, 0, False))

    def test_restart_keeps_data(self):
        self.write([(TEMPERATURE, "2012-03-31T07:26:07+09:00", "-5.87")])
        self.store.close()
        self.store = open_store(self.db_path)
        self.assertEqual(self.query_points(TEMPERATURE), [(TEMPERATURE, [("2012-03-31T07:26:07.000+09:00", "-5.87")])])


class ServiceCases(OnDatabases):
    """What every store must survive as the service's: the process killed."""

    def prepare_database(self):
        self.db_path = self.databases.new()

    def test_kill_during_writes(self):
        """kill -9 in the middle of a stream of writes loses no answered
        write and leaves no write half stored."""
        answered = set()
        for round_ in range(3):
            answered |= kill_during_writes([self.service], self.service, round_ * 100000)[0]
            self.service.stop()
            self.service = self.start()
        self.assertGreater(len(answered), 10)
        assert_whole(self, answered, self.stored())


def stored_readings(readings):
    """[(point id, time text, value)] as a store takes them: [(point id,
    instant, offset, value)]."""
    return [(point_id,) + parse_time(time_text) + (value,) for point_id, time_text, value in readings]


def query_key(point_id, conditions=""):
    """A query key as the service reads it, from its attributes written as
    in a request (name="value" ...)."""
    attributes = dict(re.findall(r'(\w+)="([^"]*)"', conditions))
    return read_key(dict(attributes, id=point_id, attrName="time"))


def assert_whole(test, answered, rows):
    """Every write answered OK is stored, and each stored write has both its readings."""
    stored = {}
    for point, _, _, value in rows:
        stored.setdefault(int(value), set()).add(point)
    test.assertLessEqual(answered, set(stored))
    test.assertTrue(all(points == {TEMPERATURE, DIPSW} for points in stored.values()))


def kill_during_writes(fronts, victim, first, writers_per_front=4, seconds=0.4):
    """Writers stream writes of two readings through each front, numbered
    from `first`; the victim is killed with SIGKILL after `seconds`, the
    others go on as long again. The numbers of the writes answered OK, and
    of those that a front left alive did not answer OK."""
    answered, refused = set(), []
    stop = threading.Event()

    def stream(front, n):
        while not stop.is_set():
            time_text = "2012-03-31T07:00:00.%06d+09:00" % n
            try:
                answer = exchange(front.port, write_request([(TEMPERATURE, time_text, str(n)),
                                                             (DIPSW, time_text, str(n))]))
            except OSError:
                if front is victim:
                    return
                answer = None
            if answer is not None and answer.status == 200 and answer.error() is None:
                answered.add(n)
            elif front is not victim:
                refused.append(n)
            n += 1

    writers = [threading.Thread(target=stream, args=(front, first + (f * writers_per_front + w) * 10000))
               for f, front in enumerate(fronts) for w in range(writers_per_front)]
    for writer in writers:
        writer.start()
    time.sleep(seconds)
    victim.kill()
    time.sleep(seconds if len(fronts) > 1 else 0)
    stop.set()
    for writer in writers:
        writer.join()
    return answered, refused


class SqliteStoreTest(StoreCases, unittest.TestCase):
    DATABASES = SqliteDatabases


class SqliteCompactedStoreTest(SqliteStoreTest):
    """The same cases with every reading compacted into blocks after each
    write: the writes after the first go into periods compacted already."""

    def write(self, readings, batches=()):
        super().write(readings, batches)
        self.store.compact(everything=True).result(WAIT_SECONDS)
        # Left as rows: long values, and hours denser than a block takes.
        self.assertFalse(read_settled(
            self.db_path, "SELECT count(*) FROM (SELECT count(*) AS n FROM sample WHERE length(value) <= ?"
                          " GROUP BY point, second / ?) WHERE n <= ?",
            (sqlite.LONG_VALUE, blocks.PERIOD_S, sqlite.BLOCK_READINGS))[0][0], "not compacted")


class SqliteCompactedBeforeStoreTest(SqliteStoreTest):
    """The same cases with every reading compacted before each write: what
    they read of the last write lies in rows over the blocks of the writes
    before it, some of whose readings it replaces."""

    def write(self, readings, batches=()):
        self.store.compact(everything=True).result(WAIT_SECONDS)
        super().write(readings, batches)


class PostgresStoreTest(StoreCases, unittest.TestCase):
    DATABASES = PostgresDatabases


class PostgresCompactedStoreTest(PostgresStoreTest):
    """The same cases with every reading compacted into blocks after each
    write, as SqliteCompactedStoreTest."""

    def write(self, readings, batches=()):
        super().write(readings, batches)
        self.store.compact(everything=True).result(WAIT_SECONDS)
        with psycopg.connect(self.db_path) as db:
            left = db.execute("SELECT count(*) FROM (SELECT count(*) AS n FROM fiap_sample WHERE length(value) <= %s"
                              " GROUP BY point, left(instant, 12)::bigint / %s) AS h WHERE n <= %s",
                              (sqlite.LONG_VALUE, blocks.PERIOD_S, sqlite.BLOCK_READINGS)).fetchone()[0]
        self.assertFalse(left, "not compacted")


class PostgresCompactedBeforeStoreTest(PostgresStoreTest):
    """The same cases with every reading compacted before each write, as
    SqliteCompactedBeforeStoreTest."""

    def write(self, readings, batches=()):
        self.store.compact(everything=True).result(WAIT_SECONDS)
        super().write(readings, batches)


# The tables of the PostgreSQL store's first version, as it made and wrote
# them, for the migration's cases.
PG_VERSION_1 = [
    "CREATE TABLE fiap_storage_version (version integer NOT NULL)",
    "INSERT INTO fiap_storage_version VALUES (1)",
    "CREATE TABLE fiap_reading (point_id text COLLATE \"C\" NOT NULL, instant text COLLATE \"C\" NOT NULL,"
    " offset_min integer NOT NULL, value text NOT NULL, PRIMARY KEY (point_id, instant))",
]
# Version 2's tables, as it made them, with the partitions of two months.
PG_VERSION_2 = [
    "CREATE TABLE fiap_storage_version (version integer NOT NULL)",
    "INSERT INTO fiap_storage_version VALUES (2)",
    "CREATE TABLE fiap_point (key integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,"
    " id text COLLATE \"C\" NOT NULL UNIQUE)",
    "CREATE TABLE fiap_sample (point integer NOT NULL, instant text COLLATE \"C\" NOT NULL,"
    " offset_min smallint NOT NULL, value text NOT NULL, PRIMARY KEY (point, instant)) PARTITION BY RANGE (instant)",
    "CREATE VIEW fiap_reading (point_id, instant, offset_min, value) AS"
    " SELECT p.id, s.instant, s.offset_min, s.value FROM fiap_sample AS s JOIN fiap_point AS p ON p.key = s.point",
] + ["CREATE TABLE fiap_sample_2012_%02d PARTITION OF fiap_sample FOR VALUES FROM ('%s') TO ('%s')"
     % (month, parse_time("2012-%02d-01T00:00:00Z" % month)[0], parse_time("2012-%02d-01T00:00:00Z" % (month + 1))[0])
     for month in (1, 2)]
PG_VERSION_1_WRITE = (
    "INSERT INTO fiap_reading (point_id, instant, offset_min, value)"
    " SELECT * FROM unnest(%s::text[], %s::text[], %s::integer[], %s::text[])"
    " ON CONFLICT (point_id, instant) DO UPDATE SET offset_min = excluded.offset_min, value = excluded.value")


class PostgresLayoutTest(unittest.TestCase):
    """The PostgreSQL store's own tables: points kept once, readings in a
    partition a month, retention by partition, and a database of the first
    version migrated."""

    def setUp(self):
        self.databases = PostgresDatabases()
        self.url = self.databases.new()

    def open(self):
        store = open_store(self.url)
        self.addCleanup(store.close)
        return store

    def partitions(self, table="fiap_sample"):
        with psycopg.connect(self.url) as db:
            return sorted(row[0] for row in db.execute(
                "SELECT c.relname FROM pg_inherits AS i JOIN pg_class AS c ON c.oid = i.inhrelid"
                " WHERE i.inhparent = %s::regclass", (table,)))

    def test_retention_drops_the_months_wholly_before_the_cut(self):
        days = ["2012-01-31T23:59:59.5Z", "2012-02-01T08:59:59+09:00", "2012-02-10T00:00:00Z", "2012-03-15T00:00:00Z"]
        for compacted in (False, True):
            with self.subTest(compacted=compacted):
                self.url = self.databases.new()
                store = self.open()
                write(store, [(p, t, "%d" % n) for n, t in enumerate(days) for p in (TEMPERATURE, DIPSW)])
                if compacted:
                    store.compact(everything=True).result(WAIT_SECONDS)
                    # A row over a block's reading, in the month dropped:
                    # one reading removed, not two.
                    write(store, [(TEMPERATURE, days[0], "0 again")])
                # The second reading is in January in UTC, where partitions are cut.
                self.assertEqual(self.partitions(), ["fiap_sample_2012_01", "fiap_sample_2012_02",
                                                     "fiap_sample_2012_03"])
                self.assertEqual([name.replace("block", "sample") for name in self.partitions("fiap_block")],
                                 self.partitions())
                self.assertEqual(store.prune(parse_time("2012-02-10T00:00:00Z")[0]).result(WAIT_SECONDS), 4)
                self.assertEqual(self.partitions(), ["fiap_sample_2012_02", "fiap_sample_2012_03"])
                self.assertEqual(self.partitions("fiap_block"), ["fiap_block_2012_02", "fiap_block_2012_03"])
                self.assertEqual([row[1:] for row in self.databases.rows(self.url) if row[0] == DIPSW],
                                 [parse_time(t) + (v,) for t, v in ((days[2], "2"), (days[3], "3"))])
                # A write into the month dropped makes its partitions again,
                # though the store had made them once before.
                write(store, [(TEMPERATURE, days[0], "again")])
                self.assertEqual(len(self.partitions()), 3)
                self.assertEqual(len(self.partitions("fiap_block")), 3)
                self.assertEqual(len(self.databases.rows(self.url)), 5)

    def test_retention_in_the_month_it_cuts(self):
        # The cut falls inside an hour whose readings are in a block, with
        # rows over some of the block's readings and beside them: the
        # blocks before its hour go, the block of its hour keeps what lies
        # after it, and each reading removed is counted once.
        store = self.open()
        hours = ["2012-03-10T%02d:%02d:00Z" % (h, m) for h in range(8, 12) for m in range(0, 60, 10)]
        write(store, [(p, t, t[11:16]) for t in hours for p in (TEMPERATURE, DIPSW)])
        store.compact(everything=True).result(WAIT_SECONDS)
        write(store, [(TEMPERATURE, "2012-03-10T08:20:00Z", "08:20 again"), (TEMPERATURE, "2012-03-10T10:10:00Z",
                       "10:10 again"), (TEMPERATURE, "2012-03-10T10:15:00Z", "10:15")])
        cut = parse_time("2012-03-10T10:20:00Z")[0]
        removed = store.prune(cut, TEMPERATURE).result(WAIT_SECONDS)
        self.assertEqual(removed, 2 * 6 + 3)
        self.assertEqual(store.prune(cut).result(WAIT_SECONDS), 2 * 6 + 2)
        for point in (TEMPERATURE, DIPSW):
            self.assertEqual([row[3] for row in self.databases.rows(self.url) if row[0] == point],
                             [t[11:16] for t in hours[14:]])
        with psycopg.connect(self.url) as db:
            self.assertEqual(db.execute("SELECT count(*), min(readings), sum(readings) FROM fiap_block").fetchone(),
                             (4, 4, 2 * 10))

    def test_version_2_gets_blocks_and_its_rows_compacted(self):
        written = [(p, "2012-%02d-28T%02d:%02d:00Z" % (month, h, m), "%d.%d" % (h, m))
                   for month in (1, 2) for h in range(3) for m in range(0, 60, 15) for p in (TEMPERATURE, DIPSW)]
        with psycopg.connect(self.url, autocommit=True) as db:
            with db.transaction():
                for statement in PG_VERSION_2:
                    db.execute(statement)
                db.execute("INSERT INTO fiap_point (id) VALUES (%s), (%s)", (DIPSW, TEMPERATURE))
                db.execute("INSERT INTO fiap_sample SELECT p.key, r.instant, r.offset_min, r.value"
                           " FROM unnest(%s::text[], %s::text[], %s::integer[], %s::text[]) AS r(id, instant,"
                           " offset_min, value) JOIN fiap_point AS p ON p.id = r.id",
                           [list(c) for c in zip(*stored_readings(written))])
            before = [tuple(row) for row in db.execute("SELECT * FROM fiap_reading ORDER BY point_id, instant")]
        self.open()
        self.assertEqual(self.partitions("fiap_block"), ["fiap_block_2012_01", "fiap_block_2012_02"])
        # The service compacts the hours before each point's newest.
        with psycopg.connect(self.url, autocommit=True) as db:
            self.assertEqual(db.execute("SELECT version FROM fiap_storage_version").fetchall(), [(3,)])
            for _ in range(200):
                blocks_made = db.execute("SELECT count(*) FROM fiap_block").fetchone()[0]
                if blocks_made == 2 * 5:
                    break
                time.sleep(0.05)
            self.assertEqual(blocks_made, 2 * 5)
            self.assertEqual(db.execute("SELECT count(*) FROM fiap_sample").fetchone()[0], 2 * 4)
        self.assertEqual(self.databases.rows(self.url), before)

    def test_two_fronts_compact_while_writes_land(self):
        # Two fronts compact every hour again and again while writes go
        # through two others into those hours, at new instants and over
        # readings already there: whichever lands before, during or after a
        # compaction of its hour is kept, once.
        # Parts of every hour at once: a write has the whole of a part to
        # land in.
        for name, value in (("COMPACT_PERIODS", 64), ("COMPACT_ROWS", 100000)):
            patcher = unittest.mock.patch.object(postgresql, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)
        fronts = [self.open() for _ in range(4)]
        points = ["%s/%d" % (GATEWAY, p) for p in range(16)]
        expected = {}

        def stamp(hour, second):
            return "2012-03-10T%02d:%02d:%02dZ" % (hour, second // 60, second % 60)

        first = [(p, stamp(h, s), "%d" % s) for p in points for h in range(4) for s in range(0, 3600, 120)]
        write(fronts[0], first)
        expected.update(((p, t), v) for p, t, v in first)
        failures = []
        stop = threading.Event()

        def writer(front, n):
            try:
                for w in range(60):
                    # Each write's readings written again at once: the
                    # second replaces rows that a compaction may be reading.
                    for again in ("", " again"):
                        batch = [(p, stamp(h, (w * 60 + 30 * n + 7 * k) % 3600), "w%d/%d%s" % (n, w, again))
                                 for k, p in enumerate(points) for h in range(4)]
                        write(front, batch)
                    expected.update(((p, t), v) for p, t, v in batch)
            except Exception as exc:  # reported below
                failures.append(exc)

        def compactor(front):
            try:
                while not stop.is_set():
                    front.compact(everything=True).result(WAIT_SECONDS)
            except Exception as exc:  # reported below
                failures.append(exc)

        compactors = [threading.Thread(target=compactor, args=(front,)) for front in fronts[:2]]
        writers = [threading.Thread(target=writer, args=(front, n)) for n, front in enumerate(fronts[2:])]
        for thread in compactors + writers:
            thread.start()
        for thread in writers:
            thread.join(WAIT_SECONDS)
        stop.set()
        for thread in compactors:
            thread.join(WAIT_SECONDS)
        self.assertEqual(failures, [])
        fronts[0].compact(everything=True).result(WAIT_SECONDS)
        stored = self.databases.rows(self.url)
        self.assertEqual(len(stored), len(expected))
        self.assertEqual({(p, format_time(i, o)): v for p, i, o, v in stored},
                         {(p, format_time(*parse_time(t))): v for (p, t), v in expected.items()})
        with psycopg.connect(self.url) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM fiap_sample").fetchone()[0], 0)

    def test_killed_during_compaction_loses_nothing(self):
        # A database of version 1 is migrated, then its readings compacted
        # a part at a time; killed once some blocks are made and rows are
        # left, the next start finds every reading.
        readings = [("%s/%03d" % (GATEWAY, p), "2026-01-01T%02d:%02d:00+09:00" % (m // 60, m % 60),
                     "%d.%02d" % (p, m % 100) if m % 7 else "text %d" % m) for p in range(50) for m in range(600)]
        written = self.make_version_1(readings)
        opening = subprocess.Popen(
            [sys.executable, "-c", "import sys; from fiapstorage.stores import open_store; "
                                   "store = open_store(sys.argv[1]); store.compact().result(); store.close()",
             self.url], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            with psycopg.connect(self.url, autocommit=True) as db:
                deadline = time.monotonic() + WAIT_SECONDS
                killed = False
                while opening.poll() is None and time.monotonic() < deadline:
                    if db.execute("SELECT to_regclass('fiap_block') IS NOT NULL").fetchone()[0] and db.execute(
                            "SELECT (SELECT count(*) FROM fiap_block) > 0 AND (SELECT count(*) FROM fiap_sample)"
                            " > 50 * 60").fetchone()[0]:
                        opening.send_signal(signal.SIGKILL)
                        killed = opening.wait() == -signal.SIGKILL
                        break
                    time.sleep(0.002)
        finally:
            if opening.poll() is None:
                opening.kill()
            opening.wait()
        self.assertTrue(killed, "the compaction ended before the kill")
        self.assertEqual(self.databases.rows(self.url), written)
        self.open().compact(everything=True).result(WAIT_SECONDS)
        self.assertEqual(self.databases.rows(self.url), written)

    def test_stores_make_the_same_points_and_months_at_once(self):
        stores = [self.open(), self.open()]
        months = ["2012-%02d-01T00:00:00Z" % m for m in range(1, 13)]
        failures = []

        def writer(store, n):
            try:
                for month in months:
                    write(store, [("%s/%d" % (GATEWAY, p), month[:11] + "00:00:%02dZ" % n, str(n)) for p in range(20)])
            except Exception as exc:  # reported below
                failures.append(exc)

        threads = [threading.Thread(target=writer, args=(store, n)) for n, store in enumerate(stores)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_SECONDS)
        self.assertEqual(failures, [])
        self.assertEqual(len(self.partitions()), 12)
        with psycopg.connect(self.url) as db:
            self.assertEqual(db.execute("SELECT count(*), count(DISTINCT id) FROM fiap_point").fetchone(), (20, 20))
        self.assertEqual(len(self.databases.rows(self.url)), 2 * 12 * 20)

    def make_version_1(self, readings):
        with psycopg.connect(self.url, autocommit=True) as db:
            with db.transaction():
                for statement in PG_VERSION_1:
                    db.execute(statement)
                db.execute(PG_VERSION_1_WRITE, [list(c) for c in zip(*stored_readings(readings))])
            return sorted(tuple(row) for row in db.execute("SELECT * FROM fiap_reading"))

    def test_version_1_migrated_in_place(self):
        trips = StoreCases.ROUND_TRIPS
        written = self.make_version_1([(TEMPERATURE, t, v) for t, _, v in trips]
                                      + [(DIPSW, t, str(n)) for n, (t, _, _) in enumerate(trips)])
        store = self.open()
        with psycopg.connect(self.url) as db:
            self.assertEqual(db.execute("SELECT version FROM fiap_storage_version").fetchall(), [(3,)])
            self.assertEqual(db.execute("SELECT count(*) FROM fiap_point").fetchone()[0], 2)
        self.assertEqual(self.databases.rows(self.url), written)
        snapshot = store.snapshot().result(WAIT_SECONDS)
        try:
            groups = snapshot.scan([query_key(TEMPERATURE)], (0, None), 100).result(WAIT_SECONDS).groups
        finally:
            snapshot.close()
        self.assertEqual([(format_time(i, o), v) for i, o, v in groups[0][1]], [(shown, v) for _, shown, v in trips])

    def test_migration_that_fails_leaves_version_1_whole(self):
        written = self.make_version_1([(TEMPERATURE, minute(n), str(n)) for n in range(10)])
        with psycopg.connect(self.url, autocommit=True) as db:
            # A table in the way of the month's partition: the migration
            # fails after its points and tables are made.
            db.execute("CREATE TABLE fiap_sample_2012_03 (x integer)")
        with self.assertRaisesRegex(base.StoreError, "no partition"):
            open_store(self.url)
        with psycopg.connect(self.url, autocommit=True) as db:
            self.assertEqual(db.execute("SELECT version FROM fiap_storage_version").fetchall(), [(1,)])
            self.assertEqual(sorted(tuple(row) for row in db.execute("SELECT * FROM fiap_reading")), written)
            self.assertIsNone(db.execute("SELECT to_regclass('fiap_point')").fetchone()[0])
            db.execute("DROP TABLE fiap_sample_2012_03")
        self.open()
        self.assertEqual(self.databases.rows(self.url), written)


def second(n):
    return "2012-03-31T07:%02d:%02d+09:00" % (n // 60, n % 60)


class PostgresSmallWritesTest(unittest.TestCase):
    """Small writes, committed by a thread and a connection of their own,
    beside large ones."""

    def setUp(self):
        self.databases = PostgresDatabases()
        self.url = self.databases.new()
        self.store = open_store(self.url)
        self.addCleanup(self.store.close)

    def stored(self):
        return {(p, format_time(i, o)): v for p, i, o, v in self.databases.rows(self.url)}

    @staticmethod
    def expected(readings):
        return {(p, format_time(*parse_time(t))): v for p, t, v in readings}

    def commit(self, readings):
        """The future of one write of [(point id, time text, value)], not waited for."""
        return self.store.begin_write().commit(stored_readings(readings))

    def wait_for_a_lock_wait(self):
        with psycopg.connect(self.url, autocommit=True) as db:
            deadline = time.monotonic() + WAIT_SECONDS
            while time.monotonic() < deadline:
                if db.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                              " AND wait_event_type = 'Lock'").fetchone()[0]:
                    return
                time.sleep(0.02)
        self.fail("no statement waits for the row held")

    def test_small_writes_answered_while_a_large_write_waits(self):
        small = postgresql.SMALL_WRITE
        write(self.store, [(TEMPERATURE, second(0), "before")])
        large = [(TEMPERATURE, second(n), "large %d" % n) for n in range(small + 1)]
        smalls = [
            # A new point, as many readings as a small write takes.
            [(DIPSW, second(n), "first %d" % n) for n in range(small)],
            # Sent before the first is answered, over one of its readings;
            # and the point of the large write, at an instant of its own.
            [(DIPSW, second(0), "second"), (TEMPERATURE, second(small + 1), "small")],
        ]
        # A transaction of another client holds the row that the large
        # write replaces: its statement waits until the row is let go.
        with psycopg.connect(self.url) as holder:
            holder.execute("SELECT 1 FROM fiap_sample FOR UPDATE")
            waiting = self.commit(large)
            self.wait_for_a_lock_wait()
            answers = [self.commit(readings) for readings in smalls]
            for answer in answers:
                answer.result(WAIT_SECONDS)
            self.assertFalse(waiting.done())
            holder.rollback()
        waiting.result(WAIT_SECONDS)
        self.assertEqual(self.stored(), self.expected(large + smalls[0] + smalls[1]))
        # A small write sent once the large one is answered wins over it.
        write(self.store, [(TEMPERATURE, second(1), "after")])
        self.assertEqual(self.stored()[TEMPERATURE, format_time(*parse_time(second(1)))], "after")

    def test_close_commits_what_waits_then_refuses(self):
        # Small writes of one reading, each over the one before, sent
        # without waiting, the first waiting for a row another client
        # holds, and one among them that the database refuses; a large
        # write; and one in batches whose last readings are few: close()
        # waits for each, and commits all but the one refused, in order.
        write(self.store, [(DIPSW, second(0), "before")])
        readings = [(DIPSW, second(0), "%d" % n) for n in range(50)]
        large = [(TEMPERATURE, second(n), "large %d" % n) for n in range(4 * postgresql.SMALL_WRITE)]
        with psycopg.connect(self.url) as holder:
            holder.execute("SELECT 1 FROM fiap_sample FOR UPDATE")
            answers = [self.commit([reading]) for reading in readings[:25]]
            refused = self.commit([(DIPSW, second(1), "text holds no NUL \0")])
            answers += [self.commit([reading]) for reading in readings[25:]] + [self.commit(large)]
            batched = self.store.begin_write()
            batched.add(stored_readings([(GATEWAY, second(0), "batch")])).result(WAIT_SECONDS)
            answers.append(batched.commit(stored_readings([(GATEWAY, second(1), "last")])))
            self.wait_for_a_lock_wait()
            closing = threading.Thread(target=self.store.close)
            closing.start()
            closing.join(0.5)
            self.assertTrue(closing.is_alive(), "closed with a small write in hand")
            holder.rollback()
        closing.join(WAIT_SECONDS)
        for answer in answers:
            self.assertIsNone(answer.result(0))
        self.assertIsInstance(refused.exception(0), psycopg.DataError)
        self.assertEqual(self.stored(), self.expected(readings + large + [(GATEWAY, second(0), "batch"),
                                                                          (GATEWAY, second(1), "last")]))
        for readings in ([(DIPSW, second(1), "late")], large):
            with self.assertRaises(psycopg.OperationalError):
                self.commit(readings)


def write(store, readings):
    """Commits one write of [(point id, time text, value)] to `store`."""
    store.begin_write().commit(stored_readings(readings)).result(WAIT_SECONDS)


class SqliteServiceTest(ServiceCases, ServiceTestCase):
    DATABASES = SqliteDatabases


class PostgresServiceTest(ServiceCases, ServiceTestCase):
    DATABASES = PostgresDatabases


class PostgresFrontsTest(unittest.TestCase):
    """Several service processes on one PostgreSQL database, and a
    database that goes away under a running service."""

    def setUp(self):
        self.databases = PostgresDatabases()
        self.url = self.databases.new()
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def start(self, name, url=None):
        front = Service(url or self.url, self.folder / (name + ".log"))
        self.addCleanup(front.stop)
        return front

    def logs(self):
        return "".join(log.read_text() for log in self.folder.glob("*.log"))

    def test_two_fronts_write_at_once_then_query_through_each(self):
        fronts = [self.start("a"), self.start("b")]
        # Each writer has a point of its own, and every writer writes the
        # same instants of one shared point too: the fronts' commits
        # meet on those readings all the time.
        writers, writes = 8, 40
        shared = TEMPERATURE + "Shared"
        failures = []

        def writer(w):
            front = fronts[w % 2]
            for n in range(writes):
                time_text = minute(n % 60).replace(":00+", ":%02d+" % (n // 60))
                answer = exchange(front.port, write_request([("%s%d" % (DIPSW, w), time_text, "%d/%d" % (w, n)),
                                                             (shared, time_text, "%d/%d" % (w, n))]))
                if answer.status != 200 or answer.error() is not None:
                    failures.append((w, n, answer.raw[:300]))

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])

        rows = self.databases.rows(self.url)
        own = [row for row in rows if row[0] != shared]
        self.assertEqual(sorted(row[3] for row in own), sorted("%d/%d" % (w, n) for w in range(writers)
                                                               for n in range(writes)))
        shared_rows = [row for row in rows if row[0] == shared]
        self.assertEqual(len(shared_rows), writes)
        # Each shared reading is one writer's whole value for its instant.
        self.assertTrue(all(row[3].endswith("/%d" % n) for n, row in enumerate(shared_rows)))

        keys = ['id="%s" attrName="time"' % p for p in [shared] + ["%s%d" % (DIPSW, w) for w in range(writers)]]
        answers = [exchange(front.port, queryrq_query(*keys)) for front in fronts]
        for answer in answers:
            self.assertIsNone(answer.error())
            self.assertEqual(sum(len(values) for _, values in answer.points()), len(rows))
        self.assertEqual(answers[0].points(), answers[1].points())
        self.assertNotIn(self.databases.server.password, self.logs())

    def test_kill_one_of_two_fronts_mid_load(self):
        fronts = [self.start("a"), self.start("b")]
        answered, refused = kill_during_writes(fronts, fronts[0], 0)
        self.assertEqual(refused, [])
        self.assertGreater(len(answered), 10)
        assert_whole(self, answered, self.databases.rows(self.url))
        # A front started in the killed one's place sees what the other wrote.
        fronts[0].stop()
        fronts[0] = self.start("a2")
        answers = [exchange(front.port, queryrq_query('id="%s" attrName="time"' % DIPSW)).points()
                   for front in fronts]
        self.assertEqual(answers[0], answers[1])
        self.assertEqual(len(answers[0][0][1]), len(self.databases.rows(self.url)) // 2)

    def test_database_connections_lost(self):
        front = self.start("a")
        self.assertIsNone(exchange(front.port, write_request([(TEMPERATURE, minute(0), "0")])).error())
        self.assertIsNone(exchange(front.port, fetch_query(TEMPERATURE, "")).error())
        with psycopg.connect(self.url, autocommit=True) as db:
            db.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                       " WHERE datname = current_database() AND pid <> pg_backend_pid()")
            for _ in range(100):
                if db.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                              " AND pid <> pg_backend_pid()").fetchone()[0] == 0:
                    break
                time.sleep(0.05)
        # What was in hand fails with SERVER_ERROR; the next write and query
        # go through new connections.
        for request in (write_request([(TEMPERATURE, minute(1), "1")]), fetch_query(TEMPERATURE, "")):
            self.assertEqual(exchange(front.port, request).error()[0], "SERVER_ERROR")
            self.assertIsNone(exchange(front.port, request).error())
        self.assertEqual([row[3] for row in self.databases.rows(self.url)], ["0", "1"])

    def test_schema_made_once_and_checked(self):
        fronts = [self.start("a"), self.start("b")]  # both make it, at once, on an empty database
        with psycopg.connect(self.url, autocommit=True) as db:
            self.assertEqual(db.execute("SELECT version FROM fiap_storage_version").fetchall(), [(3,)])
            db.execute("UPDATE fiap_storage_version SET version = 4")
        for front in fronts:
            front.stop()
        password = self.databases.server.password
        other = self.databases.new()
        with psycopg.connect(other, autocommit=True) as db:
            db.execute("CREATE TABLE fiap_reading (id integer)")
        written = self.databases.server.with_password(self.url)
        for url, message in (
                (self.url, "schema version 4"),
                (other, "not made by this service"),
                (written, "schema version 4"),
                (written.replace(password, password + "x"), "password authentication failed"),
                (written.replace(password, password + "%zz"), "cannot be read"),
                (self.url.replace("/readings_", "/nowhere_"), "does not exist")):
            with self.subTest(message):
                log = self.folder / "refused.log"
                with self.assertRaises(RuntimeError):
                    self.start("refused", url)
                self.assertIn(message, log.read_text())
                self.assertNotIn(password, log.read_text())
                log.unlink()


if __name__ == "__main__":
    unittest.main()
