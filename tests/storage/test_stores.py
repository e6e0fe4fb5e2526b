#!/usr/bin/env python3
"""The storage service's stores: one table of cases run on SQLite and on
PostgreSQL, and what only PostgreSQL offers: several service processes on
one database, and a database that comes and goes.

PostgreSQL is a server of the tests' own (fiaptest.pgserver); each case
gets a database of its own on it, as it gets an SQLite file of its own.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_stores.py
"""

import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from fiaptest import pgserver
from fiaptest.cases import ServiceTestCase
from fiaptest.service import Service, read_settled
from fiaptest.wire import DIPSW, SERVICE_PATH, TEMPERATURE, exchange, fetch_query, queryrq_query, write_request

try:
    import psycopg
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
        return read_settled(db, "SELECT point_id, instant, offset_min, value FROM reading ORDER BY point_id, instant")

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

    @staticmethod
    def rows(db):
        with psycopg.connect(db) as conn:
            return [tuple(row) for row in conn.execute(
                "SELECT point_id, instant, offset_min, value FROM fiap_reading ORDER BY point_id, instant")]

    def close(self):
        pass


def minute(n):
    return "2012-03-31T07:%02d:00+09:00" % n


class StoreCases:
    """The cases every store must pass, through the service."""
    DATABASES = None  # the class of the store's databases
    # Paging cases need a small page; the others answer fewer readings.
    OPTIONS = ("--page-size", "12")

    @classmethod
    def setUpClass(cls):
        cls.databases = cls.DATABASES()
        cls.addClassCleanup(cls.databases.close)

    def prepare_database(self):
        self.db_path = self.databases.new()

    def stored(self):
        return self.databases.rows(self.db_path)

    def query_points(self, *points, conditions=""):
        answer = self.send(queryrq_query(*('id="%s" attrName="time" %s' % (p, conditions) for p in points)))
        self.assert_ok(answer)
        return answer.points()

    def test_replaced_readings(self):
        # The same instant in another zone replaces the reading, zone
        # included; within one write, the later of two readings wins.
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "1"),
                                                (DIPSW, "2012-03-31T07:00:00+09:00", "2")])))
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-30T22:00:00Z", "1b"),
                                                (DIPSW, "2012-03-31T07:00:00.000+09:00", "2b"),
                                                (DIPSW, "2012-03-31T00:00:00+02:00", "2c")])))
        self.assertEqual(self.query_points(TEMPERATURE, DIPSW), [
            (TEMPERATURE, [("2012-03-30T22:00:00.000+00:00", "1b")]),
            (DIPSW, [("2012-03-31T00:00:00.000+02:00", "2c")])])
        self.assertEqual(len(self.stored()), 2)

    def test_large_write_all_or_nothing(self):
        # A write of thousands of readings reaches the store in batches as
        # it is read: a fault at its end leaves nothing stored, and of two
        # readings for one instant in different batches the later wins.
        readings = [(TEMPERATURE, "2012-03-30T22:00:00.%06dZ" % n, str(n)) for n in range(5000)]
        answer = self.send(write_request(readings + [(TEMPERATURE, "2012-03-30T25:00:00Z", "bad")]))
        self.assertEqual(answer.error()[0], "INVALID_REQUEST")
        self.assertEqual(self.stored(), [])
        self.assert_ok(self.send(write_request(readings + [(TEMPERATURE, "2012-03-31T07:00:00.000001+09:00",
                                                             "later")])))
        values = [row[3] for row in self.stored()]
        self.assertEqual(values, ["0", "later"] + [str(n) for n in range(2, 5000)])
        self.assertEqual(self.query_points(TEMPERATURE, conditions='select="maximum"'),
                         [(TEMPERATURE, [("2012-03-30T22:00:00.004999+00:00", "4999")])])

    def test_instants_kept_at_the_precision_written(self):
        times = ["2012-03-31T07:26:07+09:00", "2012-03-31T07:26:07.0001+09:00",
                 "2012-03-31T07:26:07.000123456+09:00", "2012-03-30T22:26:07.0002Z"]
        self.assert_ok(self.send(write_request([(TEMPERATURE, t, str(i)) for i, t in enumerate(times)])))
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
        self.assert_ok(self.send(write_request(
            [(TEMPERATURE, time_text, value) for value, time_text, _ in self.READINGS]
            + [(DIPSW, "2012-03-31T07:00:00+09:00", "other")])))
        written = {value: shown for value, _, shown in self.READINGS}
        for condition, values in self.CONDITIONS:
            expected = [('"%s"' % written[v], v) for v in values]
            for wrapper, request in (
                    ("dataRQ", fetch_query(TEMPERATURE, condition)),
                    ("queryRQ", queryrq_query('id="%s" attrName="time" %s' % (TEMPERATURE, condition)))):
                with self.subTest(condition=condition, wrapper=wrapper):
                    answer = self.send(request)
                    self.assert_ok(answer)
                    self.assertEqual(answer.fetch_readings(), expected)

    def test_unknown_point(self):
        self.assert_ok(self.send(write_request([(TEMPERATURE, minute(0), "1")])))
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE,
                                         'id="%sHumidity" attrName="time"' % TEMPERATURE))
        self.assertEqual(answer.error()[0], "POINT_NOT_FOUND")
        self.assertIn("Humidity", answer.error()[1])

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

    def get(self, target):
        return self.send(("GET %s HTTP/1.1\r\nHost: storage\r\nConnection: close\r\n\r\n" % target).encode())

    def test_health_and_pages_read_the_store(self):
        self.assertEqual(self.get("/health").status_line, "HTTP/1.1 200 OK")
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "1.5"),
                                                (TEMPERATURE, "2012-03-31T08:00:00+09:00", "2.5"),
                                                (DIPSW, "2012-03-31T07:00:00+09:00", "on")])))
        listing = self.get("/")
        self.assertEqual(listing.status_line, "HTTP/1.1 200 OK", listing.raw)
        for text in (TEMPERATURE, DIPSW, "2.5", "on"):
            self.assertIn(text.encode(), listing.body)
        page = self.get("/point?id=" + urllib.parse.quote(TEMPERATURE, safe=""))
        self.assertEqual(page.status_line, "HTTP/1.1 200 OK", page.raw)
        for text in ("2012-03-31T07:00:00", "1.5", "2012-03-31T08:00:00", "2.5"):
            self.assertIn(text.encode(), page.body)
        self.assertNotIn(b">on<", page.body)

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


class SqliteStoreTest(StoreCases, ServiceTestCase):
    DATABASES = SqliteDatabases


class PostgresStoreTest(StoreCases, ServiceTestCase):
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
            self.assertEqual(db.execute("SELECT version FROM fiap_storage_version").fetchall(), [(1,)])
            db.execute("UPDATE fiap_storage_version SET version = 2")
        for front in fronts:
            front.stop()
        password = self.databases.server.password
        other = self.databases.new()
        with psycopg.connect(other, autocommit=True) as db:
            db.execute("CREATE TABLE fiap_reading (id integer)")
        written = self.databases.server.with_password(self.url)
        for url, message in (
                (self.url, "schema version 2"),
                (other, "not made by this service"),
                (written, "schema version 2"),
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
