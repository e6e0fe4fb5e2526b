#!/usr/bin/env python3
"""The SQLite store on its own: a large write is answered once its readings
are staged, and moved into the readings table in parts after its answer.
Queries must still see every write answered before them, never part of
one, and the later of two readings for one point and instant. The pages'
reads and the existence check read as much of a point of a long history
as of a shorter one.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_sqlite_store.py
"""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from fiapstorage.instant import format_time, parse_time
from fiapstorage.stores import blocks
from fiapstorage import pages
from fiapstorage.chart import NUMBER_CHARS
from fiapstorage.stores import sqlite as store

POINT = "http://fiap.example.com/gateway/Temperature"
# Parts enough that the moving outlasts what the tests do meanwhile.
LARGE = 20 * store.MOVE_ROWS
WAIT_SECONDS = 30


def instant(n):
    return "%012d.5" % n


class MovedWritesTest(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "readings.sqlite3")
        self.store = store.Store(self.path)
        self.addCleanup(self.store.close)

    def large_write(self, tag):
        """Answers a write of LARGE readings, all of them valued `tag`."""
        write = self.store.begin_write()
        step = 2000
        for first in range(0, LARGE, step):
            write.add([(POINT, instant(n), 0, tag) for n in range(first, min(LARGE, first + step))]) \
                .result(WAIT_SECONDS)
        write.commit().result(WAIT_SECONDS)

    def values(self):
        """{instant: value} of the point, as a query sees it."""
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            scan = snapshot.scan([(POINT, (), None)], (0, None), 10 * LARGE).result(WAIT_SECONDS)
        finally:
            snapshot.close()
        return {row[0]: row[2] for row in scan.groups[0][1]}

    def test_later_small_write_wins_and_query_sees_the_answered(self):
        self.large_write("large")
        self.assertTrue(self.store.behind, "the large write was moved before the test went on")
        # Answered while the large write is still being moved: it goes
        # behind it, and its reading replaces the large write's.
        last = instant(LARGE - 1)  # in the last part moved
        self.store.begin_write().commit([(POINT, last, 0, "small")]).result(WAIT_SECONDS)
        values = self.values()
        self.assertEqual(len(values), LARGE)
        self.assertEqual(values.pop(last), "small")
        self.assertEqual(set(values.values()), {"large"})

        self.store.close()
        with sqlite3.connect(self.path) as db:
            self.assertEqual(db.execute("SELECT value FROM reading WHERE instant = ?", (last,)).fetchall(),
                             [("small",)])
            self.assertEqual(db.execute("SELECT (SELECT count(*) FROM staged) + (SELECT count(*) FROM answered)")
                             .fetchone()[0], 0)

    def test_query_served_while_a_write_is_moved_sees_it_whole(self):
        # A query asked before the write's answer, whose view is taken
        # only once the write is being moved (its reader threads were busy),
        # waits for the whole of it rather than see the parts moved so far.
        self.large_write("a")
        busy = threading.Event()
        for _ in range(self.store.reader_count):
            self.store.readers.submit(busy.wait, WAIT_SECONDS)
        try:
            view = self.store.snapshot()
            self.large_write("b")
            deadline = time.monotonic() + WAIT_SECONDS
            while not self.store.in_parts and time.monotonic() < deadline:
                time.sleep(0.0005)
            self.assertTrue(self.store.behind, "the write was moved before the test went on")
        finally:
            busy.set()
        snapshot = view.result(WAIT_SECONDS)
        try:
            rows = snapshot.scan([(POINT, (), None)], (0, None), 10 * LARGE).result(WAIT_SECONDS).groups[0][1]
        finally:
            snapshot.close()
        self.assertEqual(len(rows), LARGE)
        self.assertEqual({row[2] for row in rows}, {"b"})

    def test_prune_takes_answered_writes_and_gives_space_back(self):
        self.large_write("x" * 200)
        self.assertTrue(self.store.behind, "the large write was moved before the test went on")
        # Pruned while still being moved: its readings go too.
        removed = self.store.prune(instant(LARGE - 10)).result(WAIT_SECONDS)
        self.assertEqual(removed, LARGE - 10)
        self.assertEqual(sorted(self.values()), [instant(n) for n in range(LARGE - 10, LARGE)])
        self.store.begin_write().commit([(POINT, instant(LARGE), 0, "x" * 200)]).result(WAIT_SECONDS)
        with sqlite3.connect(self.path) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        # The readings took 8 MB; what is left fits in a few pages.
        self.assertLess(os.path.getsize(self.path), 256 * 1024)


def wandering(count):
    """`count` readings a minute apart of decimals that change by -3..3."""
    rows, level = [], 2137
    for n in range(count):
        level += (n * 5) % 7 - 3
        rows.append((60 * n, "", 540, "%d.%02d" % divmod(level, 100)))
    return rows


def key_second(time_text):
    """The whole seconds of a time's instant key, as `sample` keeps them."""
    return int(parse_time(time_text)[0][:12])


class PointKeysTest(unittest.TestCase):
    """The writer keeps the keys of the point ids it met; a key it inserted
    in a transaction, or a write's savepoint, that rolls back goes with it:
    the next new point takes that key in the database."""

    def test_keys_of_failed_writes_forgotten(self):
        path, db = store_in_folder(self)
        with sqlite3.connect(path) as other:
            other.execute("CREATE TRIGGER refuse BEFORE INSERT ON sample WHEN NEW.value = 'refused'"
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END")
        other.close()
        # Alone: the whole transaction rolls back, then its savepoint. In
        # a group (the writer held up meanwhile): its savepoint alone, and
        # the write beside it takes the key its point had.
        with self.assertRaises(sqlite3.Error):
            db.begin_write().commit([(POINT + "/a", instant(1), 0, "refused")]).result(WAIT_SECONDS)
        release = threading.Event()
        db._queue(db.work, lambda: release.wait(WAIT_SECONDS))
        failed = db.begin_write().commit([(POINT + "/b", instant(1), 0, "refused")])
        stored = db.begin_write().commit([(POINT + "/c", instant(1), 0, "c")])
        release.set()
        with self.assertRaises(sqlite3.Error):
            failed.result(WAIT_SECONDS)
        stored.result(WAIT_SECONDS)
        db.begin_write().commit([(POINT + "/d", instant(2), 0, "d")]).result(WAIT_SECONDS)
        for point in "abd":
            db.begin_write().commit([(POINT + "/" + point, instant(3), 0, point)]).result(WAIT_SECONDS)
        db.close()
        with sqlite3.connect(path) as read:
            self.assertEqual(read.execute("SELECT point_id, instant, value FROM reading ORDER BY point_id, instant")
                             .fetchall(),
                             [(POINT + "/a", instant(3), "a"), (POINT + "/b", instant(3), "b"),
                              (POINT + "/c", instant(1), "c"), (POINT + "/d", instant(2), "d"),
                              (POINT + "/d", instant(3), "d")])
        read.close()


class BlocksTest(unittest.TestCase):
    """Readings compacted into a block read back exactly, whatever their
    values and times: the fast forms where they fit, the texts where not."""

    def test_round_trips(self):
        steady = [(1000 + 60 * n, "", 540, "%d.%02d" % (20 + n // 7, n % 100)) for n in range(60)]
        first, last = key_second("0001-01-01T00:00:00+14:00"), key_second("9999-12-31T23:59:59-14:00")
        cases = {
            "steady decimals": steady,
            # Changes of four bits, packed two to a byte: an even and an
            # odd count of them.
            **{"%d small changes" % (count - 1): wandering(count) for count in (61, 60)},
            "negative and growing": [(60 * n, "", 0, str(-10 ** n)) for n in range(30)],
            # Changes at each end of each width a column takes, and past
            # 64 bits: of values, of times and of zone offsets.
            **{"change %d" % change: [(0, "", 0, "0"), (1, "", 0, str(change))] for bits in (4, 8, 16, 32, 64)
               for change in (2 ** (bits - 1) - 1, -2 ** (bits - 1), 2 ** (bits - 1), -2 ** (bits - 1) - 1)},
            **{"distance %d" % change: [(0, "", 0, "0"), (1, "", 0, "1"), (2 + change, "", 0, "2")]
               for change in (127, 128, -2 ** 63, 2 ** 63, 10 ** 30)},
            "offsets of every width": [(n, "", offset, "1") for n, offset in enumerate([0, 127, -1, 840, -840, 2 ** 40])],
            "huge integers": [(n, "", 0, v) for n, v in enumerate(["9" * 1024, "-" + "9" * 1023, "0"])],
            "too many digits for a decimal": [(n, "", 0, v) for n, v in enumerate(["9" * 5000, "-" + "9" * 5000])],
            "near zero": [(n, "", 0, v) for n, v in enumerate(["0.05", "-0.05", "0.00", "-1.00", "12.34", "-0.10"])],
            "mixed scales": [(n, "", 0, v) for n, v in enumerate(["1.5", "1.50", "2", "-3.25"])],
            "not written as their integer": [(n, "", 0, v) for n, v in enumerate(
                ["-0.00", "0.10", "012.5", "+1.00", "1.", ".5", "1e3", " 1.00", "\u0661.00", "1_0.00"])],
            "negative zero": [(n, "", 0, v) for n, v in enumerate(["1.00", "-0.00", "0.00"])],
            "negative zero, no point": [(n, "", 0, v) for n, v in enumerate(["0", "-0", "5"])],
            "decimals but for a newline": [(n, "", 0, v) for n, v in enumerate(["1.00", "2.00\n3.00", "4.00"])],
            "decimals but for an empty value": [(n, "", 0, v) for n, v in enumerate(["1.00", "", "2.00"])],
            "a trailing newline": [(n, "", 0, v) for n, v in enumerate(["1.00", "2.00\n"])],
            "texts": [(n, "", -570, v) for n, v in enumerate(
                ["", "on", "\u6e29\U0001f321", "x" * 1000, "\ud800", "a,b", "\n"])],
            # Apart, the halves of a pair must not come back as one.
            "halves of a surrogate pair": [(0, "", 0, "\ud83c"), (1, "", 0, "\udf21")],
            "empty values": [(n, "", 0, "") for n in range(5)],
            "irregular times, fractions and zones": [
                (5, "", 840, "1.00"), (6, "000000000001", -840, "1.01"), (6, "5", 0, "1.02"), (3605, "25", 60, "1.03"),
                (10 ** 11, "999999999999", 0, "1.04")],
            "a steady series with a gap and a late reading": [
                (60 * n + (7 if n == 30 else 0), "", 540, "%d" % n) for n in range(60) if n != 10],
            "one instant, many fractions": [(77, "%d" % n, 0, "1") for n in range(1, 10)],
            "years 1 and 9999": [(first, "", 840, "1"), (first + 1, "", 840, "2"), (last, "", -840, "3")],
            "one": [(42, "", 0, "0")],
            "one with a fraction": [(42, "123", -60, "x")],
            "none": [],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.assertEqual(blocks.decode(blocks.encode(rows)), rows)
        # What the fast forms buy: a steady series of decimals in about a
        # byte a reading.
        self.assertLess(len(blocks.encode(steady)), 1.2 * len(steady))

    # Blocks as files hold them, of each version: decimals with a late
    # reading, a fraction and a zone's change; texts; a steady series.
    DECIMALS = [(1767193200, "", 540, "21.37"), (1767193260, "", 540, "21.38"), (1767193321, "5", 540, "-0.05"),
                (1767193380, "", -300, "21.40")]
    TEXTS = [(1767193200, "", 540, "on"), (1767193260, "", 540, ""), (1767193320, "", 540, "\u6e29")]
    STEADY = [(1767193200 + 60 * n, "", 540, v) for n, v in enumerate(["21.37", "21.38", "21.38", "21.36", "21.30"])]
    STORED = [
        (1, "789c6364f9f0e5ca29b60a06062606462646d31d1c0c0cfdbc0c4c9b1499f62a1e5204008da70835", DECIMALS),
        (1, "789c6364fef0e5ca29b60a0620d8c1c1c0c0c8949fc7c0fc6cc74a00695507ef", TEXTS),
        (2, "02016379f072e554de0aaece0e46ae8e198ca63b3898188060c71f06a64d8a4c8c0c0bbf27720000", DECIMALS),
        (2, "0201637ef072e554de0a06861d1c0c8c5c2b66b0e6e73ddbb11200", TEXTS),
        (2, "020005e0e9a9950d780000b808000002b2210a9862", STEADY),  # not compressed
    ]

    def test_reads_the_blocks_files_hold(self):
        for version, data, rows in self.STORED:
            with self.subTest(version=version, values=rows[0][3]):
                self.assertEqual(blocks.decode(bytes.fromhex(data)), rows)
        with self.assertRaises(ValueError):
            blocks.decode(b"\x03" + blocks.encode(self.TEXTS)[1:])

    def test_merge_prefers_rows(self):
        rows = [(1, "", 0, "row 1"), (3, "", 0, "row 3")]
        compacted = [(1, "", 0, "old 1"), (2, "", 0, "old 2"), (3, "5", 0, "old 3.5")]
        merged = [(1, "", 0, "row 1"), (2, "", 0, "old 2"), (3, "", 0, "row 3"), (3, "5", 0, "old 3.5")]
        self.assertEqual(list(blocks.merge(rows, compacted)), merged)
        self.assertEqual(list(blocks.merge(reversed(rows), reversed(compacted), reverse=True)), merged[::-1])


class LogBoundTest(unittest.TestCase):
    """The -wal file stays within its stated bound during a large import."""

    def test_wal_bounded_during_import(self):
        path, db = store_in_folder(self)
        # An import as the service takes it: writes of 20,000 readings of
        # 500 points, handed over 2,000 at a time, with a gateway's small
        # write between them. The size of the -wal is looked at after
        # every commit and, beside them, every few milliseconds.
        points = ["http://bems.example.jp/building-a/floor%02d/ahu-%d/supply-air-temperature" % (p // 10, p % 10)
                  for p in range(500)]
        sizes = []
        stop = threading.Event()

        def sample():
            deadline = time.monotonic() + 600
            while not stop.wait(0.005) and time.monotonic() < deadline:
                sizes.append(wal_size(path))

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            minute = 0
            for _ in range(15):
                write = db.begin_write()
                for _ in range(10):
                    write.add([(p, instant((minute + m) * 60), 540, "%d.%02d" % (m + 20, n % 100))
                               for m in range(4) for n, p in enumerate(points)]).result(WAIT_SECONDS)
                    minute += 4
                write.commit().result(WAIT_SECONDS)
                sizes.append(wal_size(path))
                db.begin_write().commit([(points[0], instant(minute * 60 + 1), 0, "small")]).result(WAIT_SECONDS)
                sizes.append(wal_size(path))
            while db.behind:
                time.sleep(0.01)
        finally:
            stop.set()
            sampler.join()
        bound = max(store.WAL_KEPT_BYTES, store.WAL_CHECKPOINT_PAGES * 4096 + ONE_COMMIT_BYTES)
        self.assertLessEqual(max(sizes), bound)
        # Idle, the store empties its log.
        deadline = time.monotonic() + WAIT_SECONDS
        while wal_size(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(wal_size(path), 0)


# A file as version 3 of the store made it, in its own SQL.
VERSION_3 = [
    "CREATE TABLE reading (point_id TEXT NOT NULL, instant TEXT NOT NULL, offset_min INTEGER NOT NULL,"
    " value TEXT NOT NULL, PRIMARY KEY (point_id, instant))",
    "CREATE TABLE staged (write_no INTEGER NOT NULL, n INTEGER NOT NULL, point_id TEXT NOT NULL,"
    " instant TEXT NOT NULL, offset_min INTEGER NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (write_no, n)) WITHOUT ROWID",
    "CREATE TABLE answered (commit_no INTEGER PRIMARY KEY, write_no INTEGER NOT NULL, readings INTEGER NOT NULL)",
    "PRAGMA user_version = 3",
]


def version_3_file(path, readings, staged=(), answered=()):
    """A database file of version 3 with `readings` (point id, time text,
    value), the `staged` rows (write, n, point id, time text, value) and the
    `answered` rows (commit, write, readings)."""
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode = WAL")
        for statement in VERSION_3:
            db.execute(statement)
        db.execute("BEGIN")
        db.executemany("INSERT INTO reading VALUES (?, ?, ?, ?)",
                       ((p,) + parse_time(t) + (v,) for p, t, v in readings))
        db.executemany("INSERT INTO staged VALUES (?, ?, ?, ?, ?, ?)",
                       ((w, n, p) + parse_time(t) + (v,) for w, n, p, t, v in staged))
        db.executemany("INSERT INTO answered VALUES (?, ?, ?)", answered)
        db.execute("COMMIT")
    finally:
        db.close()


def answered_readings(path):
    """{point id: [(time as answered, value)]} of every reading of the store at `path`."""
    db = store.Store(path)
    try:
        snapshot = db.snapshot().result(WAIT_SECONDS)
        try:
            points = [row[0] for row in snapshot.points("", 0, 1000, 1000).result(WAIT_SECONDS)]
            scan = snapshot.scan([(p, (), None) for p in points], (0, None), 10 ** 7).result(WAIT_SECONDS)
        finally:
            snapshot.close()
    finally:
        db.close()
    return {points[index]: [(format_time(i, o), v) for i, o, v in rows] for index, rows in scan.groups}


class MigrationTest(unittest.TestCase):
    """A file of version 3 opens, migrated in place, and answers as it did."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "readings.sqlite3")

    def test_version_3_file_answers_as_before(self):
        other = POINT.replace("Temperature", "DIPSW")
        times = ["0001-01-01T00:00:00+14:00", "2012-03-31T07:26:07.000000000001+09:00",
                 "2012-03-31T07:26:07.1-05:45", "9999-12-31T23:59:59.999999999999-14:00"]
        values = ["-5.87", "\u6e29\u5ea6", "0012.3400", "x" * 3000]
        readings = [(POINT, t, v) for t, v in zip(times, values)] + [(other, times[1], "on")]
        # An answered write still staged (its reading replaces one of
        # the table's and adds a point), and a write staged but never answered.
        staged = [(7, 0, POINT, "2012-03-30T22:26:07.000000000001Z", "replaced"),
                  (7, 1, POINT + "2", times[2], "new point"),
                  (9, 0, other, times[0], "never answered")]
        version_3_file(self.path, readings, staged, [(1, 7, 2)])
        self.assertEqual(answered_readings(self.path), {
            POINT: [("0001-01-01T00:00:00.000+14:00", "-5.87"), ("2012-03-30T22:26:07.000000000001+00:00", "replaced"),
                    ("2012-03-31T07:26:07.100-05:45", "0012.3400"),
                    ("9999-12-31T23:59:59.999999999999-14:00", "x" * 3000)],
            POINT + "2": [("2012-03-31T07:26:07.100-05:45", "new point")],
            other: [("2012-03-31T07:26:07.000000000001+09:00", "on")]})
        with sqlite3.connect(self.path) as db:
            self.assertEqual([db.execute("PRAGMA %s" % name).fetchone()[0] for name in ("user_version", "auto_vacuum")],
                             [store.SCHEMA_VERSION, 2])
            self.assertEqual(db.execute("SELECT count(*) FROM staged").fetchone()[0], 0)

    def test_killed_during_migration_and_compaction_loses_nothing(self):
        # Killed while the readings are copied, while the file is
        # rewritten after, and while they are compacted: each time the
        # next start finds every reading.
        readings = [("%s/%03d" % (POINT, p), "2026-01-01T%02d:%02d:00+09:00" % (m // 60, m % 60),
                     "%d.%02d" % (p, m % 100) if m % 7 else "text %d" % m) for p in range(100) for m in range(1000)]
        expected = {}
        for point, time_text, value in readings:
            expected.setdefault(point, []).append((format_time(*parse_time(time_text)), value))
        copying = "PRAGMA user_version = 3", lambda db: wal_size(self.path) > 1024 * 1024
        rewriting = "PRAGMA user_version = %d AND PRAGMA auto_vacuum = 0" % store.SCHEMA_VERSION, lambda db: True
        # Once migrated, the readings of all but the last hour of each
        # point are compacted into blocks, a part at a time.
        compacting = ("PRAGMA user_version = %d AND PRAGMA auto_vacuum = 2" % store.SCHEMA_VERSION,
                      lambda db: db.execute("SELECT (SELECT count(*) FROM block) > 0"
                                            " AND (SELECT count(*) FROM sample) > 100 * 60").fetchone()[0])
        for stage, (state, reached) in (("copy", copying), ("rewrite", rewriting), ("compaction", compacting)):
            with self.subTest(stage):
                for ending in ("", "-wal", "-shm"):
                    if os.path.exists(self.path + ending):
                        os.unlink(self.path + ending)
                version_3_file(self.path, readings)
                self.assertTrue(self.kill_opening_when(state, reached), "the migration ended before the kill")
                self.assertEqual(answered_readings(self.path), expected)

    def kill_opening_when(self, state, reached):
        """Opens the store in a process of its own, and kills it with
        SIGKILL once the file is in `state` ("PRAGMA name = value AND ..."),
        as another connection sees it, and reached() holds; whether it did
        before the store was open."""
        pragmas = [(name, int(value)) for name, value in re.findall(r"PRAGMA (\w+) = (\d+)", state)]
        opening = subprocess.Popen(
            [sys.executable, "-c", "import sys; from fiapstorage.stores import sqlite; "
                                   "store = sqlite.Store(sys.argv[1]); store.compact().result(); store.close()",
             self.path],
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            db = sqlite3.connect(self.path, isolation_level=None)
            try:
                deadline = time.monotonic() + WAIT_SECONDS
                while opening.poll() is None and time.monotonic() < deadline:
                    if all(db.execute("PRAGMA %s" % name).fetchone()[0] == value for name, value in pragmas) \
                            and reached(db):
                        opening.send_signal(signal.SIGKILL)
                        return opening.wait() == -signal.SIGKILL
                    time.sleep(0.002)
                return False
            finally:
                db.close()
        finally:
            if opening.poll() is None:
                opening.kill()
            opening.wait()


# More than any one commit of LogBoundTest writes into the log.
ONE_COMMIT_BYTES = 2 * 1024 * 1024


def wal_size(path):
    try:
        return os.path.getsize(path + "-wal")
    except FileNotFoundError:
        return 0


class CompactionTest(unittest.TestCase):

    def test_long_values_stay_rows_beside_the_block_of_their_period(self):
        long = "y" * (store.LONG_VALUE + 1)
        written = [(0, "1.00"), (5, long), (10, "1.02"), (blocks.PERIOD_S, long), (blocks.PERIOD_S + 7, "2.00")]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "readings.sqlite3")
            db = store.Store(path)
            try:
                db.begin_write().commit([(POINT, "%012d" % second, 0, value)
                                         for second, value in written]).result(WAIT_SECONDS)
                db.compact(everything=True).result(WAIT_SECONDS)
                scan = scan_point(db)
            finally:
                db.close()
            with sqlite3.connect(path) as check:
                rows = check.execute("SELECT second, length(value) FROM sample ORDER BY second").fetchall()
                blocked = check.execute("SELECT period, readings FROM block ORDER BY period").fetchall()
        self.assertEqual([(int(row[0]), row[2]) for row in scan.groups[0][1]], written)
        self.assertEqual(rows, [(5, len(long)), (blocks.PERIOD_S, len(long))])
        self.assertEqual(blocked, [(0, 2), (1, 1)])

    def test_writer_compacts_past_hours_around_a_late_write(self):
        # The writer compacts each point's hours before that of its latest
        # row by itself. A late write into a compacted hour stays a row
        # over the hour's block, and holds back none of the hours after it.
        hour = blocks.PERIOD_S
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "readings.sqlite3")
            db = store.Store(path)
            try:
                def write(readings):
                    db.begin_write().commit([(POINT, "%012d" % second, 0, value)
                                             for second, value in readings]).result(WAIT_SECONDS)

                write([(n * 600, "%d.00" % n) for n in range(18)])
                self.assertEqual(settled_blocks(path, 2), [(0, 6), (1, 6)])
                write([(600, "late"), (3 * hour, "18.00")])
                self.assertEqual(settled_blocks(path, 3), [(0, 6), (1, 6), (2, 6)])
                scan = scan_point(db)
            finally:
                db.close()
            with sqlite3.connect(path) as check:
                rows = check.execute("SELECT second, value FROM sample ORDER BY second").fetchall()
        self.assertEqual([(int(row[0]), row[2]) for row in scan.groups[0][1]],
                         [(n * 600, "late" if n == 1 else "%d.00" % n) for n in range(19)])
        self.assertEqual(rows, [(600, "late"), (3 * hour, "18.00")])

    def test_after_a_write_only_its_points_are_looked_at(self):
        # The compaction that follows a commit reads the state of the
        # points the commit wrote, not of every point in the file: a
        # gateway's one reading costs as much beside 600 points as beside
        # one (every point's, read at each commit, took 70 ms at 20,000).
        hour = blocks.PERIOD_S
        path, db = store_in_folder(self)
        ids = ["%s/%03d" % (POINT, n) for n in range(600)]
        db.begin_write().commit([(point_id, "%012d" % second, 0, "1.00")
                                 for point_id in ids for second in (0, hour)]).result(WAIT_SECONDS)
        self.assertEqual(len(settled_blocks(path, len(ids))), len(ids))
        states = []

        def traced(statement):
            if "SELECT min(second) FROM sample" in statement:
                listed = re.search(r"json_each\('(\[[^']*\])'\)", statement)
                states.append(json.loads(listed.group(1)) if listed else "every point")

        deadline = time.monotonic() + WAIT_SECONDS
        while db.compact_due and time.monotonic() < deadline:
            time.sleep(0.01)
        db.writer.set_trace_callback(traced)
        db.begin_write().commit([(ids[7], "%012d" % (hour + 60), 0, "2.00")]).result(WAIT_SECONDS)
        while not states and time.monotonic() < deadline:
            time.sleep(0.01)
        db.writer.set_trace_callback(None)
        with sqlite3.connect(path) as check:
            key = check.execute("SELECT key FROM point WHERE id = ?", (ids[7],)).fetchone()[0]
        self.assertEqual(states, [[key]])


def store_in_folder(test):
    """(path, store) of a new file in a folder of its own, both let go
    when `test` ends."""
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    path = os.path.join(folder.name, "readings.sqlite3")
    db = store.Store(path)
    test.addCleanup(db.close)
    return path, db


def scan_point(db):
    """A scan of POINT's first 100 readings, from a snapshot of its own."""
    snapshot = db.snapshot().result(WAIT_SECONDS)
    try:
        return snapshot.scan([(POINT, (), None)], (0, None), 100).result(WAIT_SECONDS)
    finally:
        snapshot.close()


def settled_blocks(path, count):
    """[(period, readings)] of the blocks in the file, once it holds
    `count` of them (or after WAIT_SECONDS)."""
    deadline = time.monotonic() + WAIT_SECONDS
    with sqlite3.connect(path) as db:
        while True:
            found = db.execute("SELECT period, readings FROM block ORDER BY period").fetchall()
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.01)


class LatestTest(unittest.TestCase):
    """The latest reading of a point (select="maximum" with no other
    condition) is read from its newest row, unless a block holds a reading
    of that row's period or of a later one; the latest readings of a
    scan's keys are read together, once for the plan's scan (the values'
    lengths) and the answer's."""
    P = blocks.PERIOD_S
    # Writes of (second, or an instant key, value), with "compact"
    # (everything into blocks) between them, and the latest value a query
    # then sees.
    CASES = [
        ("rows only", [[(0, "a"), (10, "b")]], "b"),
        ("blocks only", [[(0, "a"), (P + 400, "b")], "compact"], "b"),
        ("row later in the last block's period", [[(0, "a"), (P + 400, "b")], "compact", [(P + 500, "c")]], "c"),
        ("row earlier in the last block's period", [[(0, "a"), (P + 400, "b")], "compact", [(P + 100, "c")]], "b"),
        ("row in a later period", [[(0, "a"), (P + 400, "b")], "compact", [(3 * P, "c")]], "c"),
        ("row in an earlier period", [[(0, "a"), (P + 400, "b")], "compact", [(100, "c")]], "b"),
        ("row replacing the block's latest", [[(0, "a"), (P + 400, "b")], "compact", [(P + 400, "c")]], "c"),
        ("fractions in the newest second", [[(10, "a"), ("%012d.25" % 11, "b"), ("%012d.5" % 11, "c"),
                                             ("%012d.125" % 11, "d")]], "c"),
        ("long value", [[(0, "a"), (10, "x" * (store.LONG_VALUE + 1))]], "x" * (store.LONG_VALUE + 1)),
    ]

    def test_latest_over_rows_and_blocks(self):
        for name, steps, latest in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                db = store.Store(os.path.join(folder, "readings.sqlite3"))
                try:
                    for step in steps:
                        if step == "compact":
                            db.compact(everything=True).result(WAIT_SECONDS)
                        else:
                            db.begin_write().commit([(POINT, "%012d" % at if isinstance(at, int) else at, 0, value)
                                                     for at, value in step]).result(WAIT_SECONDS)
                    snapshot = db.snapshot().result(WAIT_SECONDS)
                    try:
                        # Read together, then alone.
                        keys = [(POINT, (), "maximum"), (POINT + "/none", (), "maximum"), (POINT, (), "maximum")]
                        lengths = snapshot.scan(keys, (0, None), 10, values=False).result(WAIT_SECONDS)
                        found = snapshot.scan(keys, (0, None), 10).result(WAIT_SECONDS)
                        alone = snapshot.scan(keys[:1], (0, None), 10).result(WAIT_SECONDS)
                    finally:
                        snapshot.close()
                finally:
                    db.close()
                self.assertEqual([[row[2] for row in rows] for _, rows in lengths.groups],
                                 [[len(latest)], [], [len(latest)]])
                self.assertEqual([[row[2] for row in rows] for _, rows in found.groups], [[latest], [], [latest]])
                self.assertEqual(alone.groups, found.groups[:1])


class MergedReadsTest(unittest.TestCase):
    """A point's readings over blocks and rows: rows before the first
    block, in a block's period (one replacing the block's reading of its
    instant), between two blocks and after the last, read through every
    kind of condition, whole and a few rows at a time (each scan going on
    from the last one's position, inside a block)."""
    P = blocks.PERIOD_S
    # Compacted into the blocks of hours 10, 11, 12, 14 and 15.
    COMPACTED = [(h * blocks.PERIOD_S + m * 600, "%d.%02d" % (h, m)) for h in (10, 11, 12, 14, 15) for m in range(6)]
    ROWS = [(8 * P + 5, "before"), (11 * P + 1200, "replaced"), (11 * P + 1500, "added"), (13 * P, "between"),
            (13 * P + P - 1, "between, last second"), (15 * P, "at the block's start"), (17 * P, "after"),
            (17 * P + 60, "after, later")]
    CONDITIONS = [
        (), (("gteq", 11 * P), ("lt", 15 * P)), (("gt", 11 * P + 1200), ("lteq", 14 * P + 1800)),
        (("eq", 12 * P + 600),), (("neq", 11 * P + 1200),), (("lt", 13 * P + P - 1),), (("gteq", 15 * P),),
    ]
    COMPARE = {"eq": "__eq__", "neq": "__ne__", "lt": "__lt__", "gt": "__gt__", "lteq": "__le__", "gteq": "__ge__"}

    def test_reads_over_blocks_and_rows(self):
        with tempfile.TemporaryDirectory() as folder:
            db = store.Store(os.path.join(folder, "readings.sqlite3"))
            try:
                db.begin_write().commit([(POINT, "%012d" % at, 540, value) for at, value in self.COMPACTED]) \
                    .result(WAIT_SECONDS)
                db.compact(everything=True).result(WAIT_SECONDS)
                db.begin_write().commit([(POINT, "%012d" % at, 0, value) for at, value in self.ROWS]) \
                    .result(WAIT_SECONDS)
                self.check_reads(db)
            finally:
                db.close()

    def check_reads(self, db):
        every = dict(("%012d" % at, (540, value)) for at, value in self.COMPACTED)
        every.update(("%012d" % at, (0, value)) for at, value in self.ROWS)
        every = sorted((at,) + reading for at, reading in every.items())
        snapshot = db.snapshot().result(WAIT_SECONDS)
        try:
            for conditions in self.CONDITIONS:
                conditions = tuple((name, "%012d" % at) for name, at in conditions)
                expected = [row for row in every
                            if all(getattr(row[0], self.COMPARE[name])(at) for name, at in conditions)]
                for select, chosen in ((None, expected), ("minimum", expected[:1]), ("maximum", expected[-1:])):
                    key = (POINT, conditions, select)
                    with self.subTest(conditions=conditions, select=select):
                        whole = snapshot.scan([key], (0, None), 1000).result(WAIT_SECONDS)
                        self.assertEqual(whole.groups[0][1] if whole.groups else [], chosen)
                        lengths = snapshot.scan([key], (0, None), 1000, values=False).result(WAIT_SECONDS)
                        self.assertEqual([row[2] for _, rows in lengths.groups for row in rows],
                                         [len(row[2]) for row in chosen])
                        position, paged = (0, None), []
                        for _ in range(len(every)):
                            scan = snapshot.scan([key], position, 3).result(WAIT_SECONDS)
                            paged += [row for _, rows in scan.groups for row in rows]
                            position = scan.position
                            if scan.done:
                                break
                        self.assertEqual(paged, chosen)
        finally:
            snapshot.close()


class BoundedReadsTest(unittest.TestCase):
    """What a page and the existence check read, counted in SQLite's
    virtual machine steps: the same for a point of 150,000 readings as for
    one of 400,000, where walking their readings would take 2.7 times as
    many."""
    SHORT, LONG = POINT + "/short", POINT + "/long"

    @classmethod
    def setUpClass(cls):
        folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(folder.cleanup)
        cls.store = store.Store(os.path.join(folder.name, "readings.sqlite3"))
        cls.addClassCleanup(cls.store.close)
        for point_id, count in ((cls.SHORT, 150000), (cls.LONG, 400000)):
            for first in range(0, count, 50000):
                cls.store.begin_write().commit([(point_id, instant(n), 0, "%d" % (n % 100))
                                                for n in range(first, first + 50000)]).result(WAIT_SECONDS)
        # Compacted as far as it goes, rather than as far as the writer got:
        # a long history is then also many more blocks.
        cls.store.compact().result(WAIT_SECONDS)

    def steps(self, read):
        """Steps of SQLite's virtual machine that read(snapshot) takes, in
        hundreds."""
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        steps = []
        try:
            snapshot.db.set_progress_handler(lambda: steps.append(1) and 0, 100)
            read(snapshot).result(WAIT_SECONDS)
        finally:
            snapshot.db.set_progress_handler(None, 0)
            snapshot.close()
        return len(steps)

    def test_reads_do_not_grow_with_the_history(self):
        # On a point of 2.6 million readings a page took 4.5 s, and the
        # existence check 0.43 s for each 500 keys naming it.
        chars = (pages.SHOWN_CHARS, NUMBER_CHARS)
        reads = [
            ("existence check of 500 keys", lambda s, p: s.missing([p] * 500)),
            ("point page, all readings", lambda s, p: s.point(p, None, None, 872, 0, 100, *chars)),
            ("point page 1000", lambda s, p: s.point(p, None, None, 872, 99900, 100, *chars)),
            ("list of points, from the point on", lambda s, p: s.points(p, 0, 1, pages.SHOWN_CHARS)),
        ]
        for name, read in reads:
            with self.subTest(name):
                short = self.steps(lambda snapshot: read(snapshot, self.SHORT))
                long = self.steps(lambda snapshot: read(snapshot, self.LONG))
                self.assertLess(long, 1.2 * short + 10, "%d hundred steps for 150,000 readings, %d for 400,000"
                                % (short, long))
        snapshot = self.store.snapshot().result(WAIT_SECONDS)
        try:
            view = snapshot.point(self.LONG, None, None, 872, 0, 100, *chars).result(WAIT_SECONDS)
        finally:
            snapshot.close()
        self.assertEqual((view.count, view.more, view.sampled), (100000, True, True))


if __name__ == "__main__":
    unittest.main()
