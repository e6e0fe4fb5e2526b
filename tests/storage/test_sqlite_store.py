#!/usr/bin/env python3
"""The SQLite store on its own: a large write is answered once its readings
are staged, and moved into the readings table in parts after its answer.
Queries must still see every write answered before them, never part of
one, and the later of two readings for one point and instant. The pages'
reads and the existence check read as much of a point of a long history
as of a shorter one.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_sqlite_store.py
"""

import os
import sqlite3
import tempfile
import threading
import time
import unittest

from fiapstorage import pages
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
        reads = [
            ("existence check of 500 keys", lambda s, p: s.missing([p] * 500)),
            ("point page, all readings", lambda s, p: s.point(p, None, None, 872, 0, 100, pages.SHOWN_CHARS)),
            ("point page 1000", lambda s, p: s.point(p, None, None, 872, 99900, 100, pages.SHOWN_CHARS)),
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
            view = snapshot.point(self.LONG, None, None, 872, 0, 100, pages.SHOWN_CHARS).result(WAIT_SECONDS)
        finally:
            snapshot.close()
        self.assertEqual((view.count, view.more, view.sampled), (100000, True, True))


if __name__ == "__main__":
    unittest.main()
