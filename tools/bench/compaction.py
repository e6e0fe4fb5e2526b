#!/usr/bin/python3
"""What compacting readings into blocks costs the SQLite store's writer,
a reading; a part of `./run bench`.

It imports, straight through the store interface (stores/base.py) into a
fresh SQLite file, the history benchmark's readings (history.py: 500
points, a reading a minute each, values such as 21.37, in time order, in
writes of 5,000), and times in this process:

- compaction (Store._compact_part), as the writer runs it between its
  commits, in its own thread: the time it took, and the processor time of
  that thread (which the machine's other work moves less);
- blocks.encode and blocks.decode on the blocks it made (the best of a
  few runs), beside, as a reference in the same run, zlib alone on the same
  readings as the lines of a CSV text (compress, and decompress and split):
  the least an exact form of them costs from Python;
- the bytes of the blocks' data, a reading;
- the writer's time for a gateway's write of one reading (its commit and
  the compaction part that follows it) in a file of 500 points and in one
  of 20,000, each holding two hours of a reading a minute a point: what
  compaction looks at after a commit must not grow with the points the
  file holds.

Each figure is a reading of the import (not only those compacted). It
prints a Markdown table on standard output; progress goes to standard
error.

  /usr/bin/python3 tools/bench/compaction.py [--readings N]
"""

import argparse
import os
import sqlite3
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "storage"))

import history  # noqa: E402
from storage_load import print_table, yes  # noqa: E402
from fiapstorage.instant import parse_time  # noqa: E402
from fiapstorage.stores import blocks, sqlite  # noqa: E402

WRITE_READINGS = 5000
RUNS = 5
# The gateway's writes timed in each file, and the points of the files.
SMALL_WRITES = 200
SMALL_POINTS = (500, 20000)
# Goals, in µs a reading.
GOAL_CODEC_US = 2.0
GOAL_COMPACTION_US = 5.0
# Of a one-reading write among 20,000 points, the p99 of the writer's time
# at most this many times that among 500 (and a millisecond).
GOAL_SMALL_RATIO = 2.0


def progress(text):
    print("compaction: " + text, file=sys.stderr, flush=True)


class TimedStore(sqlite.Store):
    """The store, its compaction timed: seconds taken, and processor
    seconds of the writer thread."""

    def __init__(self, path):
        self.compaction_s = self.compaction_cpu_s = 0.0
        super().__init__(path)

    def _compact_part(self, *args, **kwargs):
        started, cpu = time.perf_counter(), time.thread_time()
        try:
            return super()._compact_part(*args, **kwargs)
        finally:
            self.compaction_s += time.perf_counter() - started
            self.compaction_cpu_s += time.thread_time() - cpu


def import_readings(path, count):
    store = TimedStore(path)
    try:
        batch = []
        for p, seconds, value in history.readings(count):
            key, offset = parse_time(history.time_text(seconds))
            batch.append((history.point_id(p), key, offset, value))
            if len(batch) == WRITE_READINGS:
                store.begin_write().commit(batch).result()
                batch = []
        if batch:
            store.begin_write().commit(batch).result()
        store.compact().result()
        return store.compaction_s, store.compaction_cpu_s
    finally:
        store.close()


def small_writes(path, points):
    """The writer's milliseconds for each of SMALL_WRITES writes of one
    reading (its commit, and the compaction part after it) to a file of
    `points` points holding two hours of a reading a minute each."""
    ids = ["%s/%05d" % (history.point_id(0), p) for p in range(points)]
    store = TimedStore(path)
    try:
        def reading(point_id, minute, value):
            key, offset = parse_time(history.time_text(history.FIRST_MINUTE + 60 * minute))
            return point_id, key, offset, value

        for first in range(0, 120, 10):
            store.begin_write().commit([reading(point_id, minute, "21.37") for point_id in ids
                                        for minute in range(first, first + 10)]).result()
        store.compact().result()
        spent = []
        for n in range(SMALL_WRITES):
            before, started = store.compaction_s, time.perf_counter()
            store.begin_write().commit([reading(ids[n * 97 % points], 121 + n // points, "20.00")]).result()
            committed = time.perf_counter() - started
            deadline = time.monotonic() + 60
            while store.compact_due and time.monotonic() < deadline:
                time.sleep(0.001)
            spent.append((committed + store.compaction_s - before) * 1e3)
        return sorted(spent)
    finally:
        store.close()


def best_of(function, items):
    """The least processor seconds that function(item) for every item took, of RUNS."""
    best = None
    for _ in range(RUNS):
        cpu = time.thread_time()
        results = [function(item) for item in items]
        spent = time.thread_time() - cpu
        best = spent if best is None else min(best, spent)
    return best, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readings", type=int, default=140000, help="readings to import (default 140,000)")
    args = parser.parse_args()
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="fiap-compaction-") as folder:
        path = os.path.join(folder, "readings.sqlite3")
        progress("importing %d readings" % args.readings)
        compaction_s, compaction_cpu_s = import_readings(path, args.readings)
        with sqlite3.connect(path) as db:
            data = [row[0] for row in db.execute("SELECT data FROM block ORDER BY point, period")]
    progress("timing the codec on %d blocks" % len(data))
    decode_s, rows = best_of(blocks.decode, data)
    encode_s, _ = best_of(blocks.encode, rows)
    texts = ["".join("%d,%d,%s\n" % (second, offset, value) for second, _, offset, value in block)
             for block in rows]
    zlib_compress_s, packed = best_of(lambda text: zlib.compress(text.encode()), texts)
    zlib_decompress_s, _ = best_of(lambda packed: zlib.decompress(packed).decode().split("\n"), packed)

    def us(seconds):
        return seconds / args.readings * 1e6

    compacted = sum(map(len, rows))
    print("%d readings of 500 points (%d of them compacted into %d blocks), load average %.1f at the start."
          % (args.readings, compacted, len(data), load))
    print()
    print_table(["µs a reading of the import", "figure", "reference in this run", "goal", "met"], [
        ("compaction, the writer's time", "%.2f" % us(compaction_s), "—", "≤ %.0f" % GOAL_COMPACTION_US,
         yes(us(compaction_s) <= GOAL_COMPACTION_US)),
        ("compaction, the writer thread's processor time", "%.2f" % us(compaction_cpu_s), "—", "—", "—"),
        ("blocks.encode", "%.2f" % us(encode_s), "%.2f (zlib.compress of CSV lines)" % us(zlib_compress_s),
         "≤ %.0f" % GOAL_CODEC_US, yes(us(encode_s) <= GOAL_CODEC_US)),
        ("blocks.decode", "%.2f" % us(decode_s), "%.2f (zlib.decompress, split)" % us(zlib_decompress_s),
         "≤ %.0f" % GOAL_CODEC_US, yes(us(decode_s) <= GOAL_CODEC_US)),
    ])
    print()
    print("Blocks' data: %.2f bytes a reading compacted (zlib on CSV lines: %.2f)."
          % (sum(map(len, data)) / compacted, sum(map(len, packed)) / compacted))
    timed = {}
    for points in SMALL_POINTS:
        progress("a gateway's writes beside %d points" % points)
        with tempfile.TemporaryDirectory(prefix="fiap-compaction-") as folder:
            timed[points] = small_writes(os.path.join(folder, "readings.sqlite3"), points)

    def p99(spent):
        return spent[int(len(spent) * 0.99)]

    few = SMALL_POINTS[0]
    goal = max(1.0, GOAL_SMALL_RATIO * p99(timed[few]))
    print()
    print_table(["writer's ms for a write of one reading", "median", "p99", "goal for the p99", "met"], [
        ("beside %d points" % points, "%.2f" % timed[points][len(timed[points]) // 2], "%.2f" % p99(timed[points]),
         "—" if points == few else "≤ %.2f (%.0f times that beside %d, or 1 ms)" % (goal, GOAL_SMALL_RATIO, few),
         "—" if points == few else yes(p99(timed[points]) <= goal))
        for points in SMALL_POINTS])
    return 0


if __name__ == "__main__":
    sys.exit(main())
