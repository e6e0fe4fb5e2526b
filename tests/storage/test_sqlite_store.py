#!/usr/bin/env python3
"""The SQLite store on its own: a large write is answered once its readings
are staged, and moved into the readings table in parts after its answer.
Queries must still see every write answered before them, never part of
one, and the later of two readings for one point and instant.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_sqlite_store.py
"""

import os
import sqlite3
import tempfile
import threading
import time
import unittest

from fiapstorage.stores import sqlite as store

POINT = "http://fiap.example.com/gateway/Temperature"
# Parts enough that the moving outlasts what the tests do meanwhile.
LARGE = 20 * store.MOVE_ROWS
WAIT_SECONDS = 30


def instant(n):
    return "%015d.5" % n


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


class LogBoundTest(unittest.TestCase):
    """The -wal file stays within its stated bound during a large import."""

    def test_wal_bounded_during_import(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "readings.sqlite3")
        db = store.Store(path)
        self.addCleanup(db.close)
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


# More than any one commit of LogBoundTest writes into the log.
ONE_COMMIT_BYTES = 2 * 1024 * 1024


def wal_size(path):
    try:
        return os.path.getsize(path + "-wal")
    except FileNotFoundError:
        return 0


if __name__ == "__main__":
    unittest.main()
