#!/usr/bin/python3
"""What one request makes the storage read, on a long history; a part of
`./run bench`.

It writes, straight through the store interface (stores/base.py) into a
fresh SQLite file, one point of 2.6 million readings (one every 0.2 s,
six days) and 20,000 points whose ids and values are 500 characters of
`"`, and times in this process, each the median of a few runs:

- the point's page: the reads of its first page over all its readings
  (chart, count and table) with its chart's series reduced, and of its
  last page the table shows;
- the first page of the list of points;
- the existence check of a query's 500 keys, all naming the long point.

It then starts storage/fiap_storage.py on an empty database and sends it
a 4 MiB query whose one key carries about 370,000 attributes: the time
to its answer and the service's peak memory beside its memory before.

It prints a Markdown table on standard output; progress goes to standard
error.

  PYTHONPATH=storage:tests/support /usr/bin/python3 tools/bench/bounded_reads.py [--readings N] [--runs N]
"""

import argparse
import math
import os
import statistics
import sys
import tempfile
import time

from fiaptest.service import Service
from fiaptest.wire import TEMPERATURE, exchange, queryrq_query
from storage_load import print_table

from fiapstorage import pages
from fiapstorage.chart import NUMBER_CHARS
from fiapstorage.instant import instant_key
from fiapstorage.stores import sqlite

POINT = "http://fiap.example.com/bench/Temperature"
START = 1333238400  # 2012-04-01T00:00:00Z
BATCH = 20000
LIST_POINTS = 20000
FLOOD_ATTRIBUTES = 370000


def progress(text):
    print("bounded_reads: " + text, file=sys.stderr, flush=True)


def fill(store, readings):
    for first in range(0, readings, BATCH):
        rows = []
        for n in range(first, min(readings, first + BATCH)):
            seconds, millis = divmod(n * 200, 1000)
            rows.append((POINT, instant_key(START + seconds, ("%03d" % millis).rstrip("0")), 0,
                         "%.2f" % (21 + 3 * math.sin(n / 4000))))
        store.begin_write().commit(rows).result()
    for first in range(0, LIST_POINTS, BATCH):
        store.begin_write().commit([('"' * 495 + "%05d" % n, instant_key(START, ""), 0, '"' * 500)
                                    for n in range(first, min(LIST_POINTS, first + BATCH))]).result()


def timed(store, runs, read):
    """The median seconds of `runs` calls of read(snapshot), each on a
    snapshot of its own and done when it returns."""
    seconds = []
    for _ in range(runs):
        snapshot = store.snapshot().result()
        try:
            started = time.monotonic()
            read(snapshot)
            seconds.append(time.monotonic() - started)
        finally:
            snapshot.close()
    return statistics.median(seconds)


def flood(folder):
    """(seconds to the answer, peak memory added in bytes, body bytes, error)
    of the attribute flood."""
    service = Service(os.path.join(folder, "flood.db"), os.path.join(folder, "flood.log"))
    try:
        request = queryrq_query('id="%s" attrName="time" %s'
                                % (TEMPERATURE, " ".join('a%d=""' % n for n in range(FLOOD_ATTRIBUTES))))
        service.reset_peak_memory()
        before = service.resident_memory()
        started = time.monotonic()
        answer = exchange(service.port, request)
        seconds = time.monotonic() - started
        return seconds, service.peak_memory() - before, len(request), answer.error()
    finally:
        service.stop()


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readings", type=int, default=2600000, help="readings of the point (default 2600000)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each read (default 5)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bounded_reads.") as folder:
        store = sqlite.Store(os.path.join(folder, "readings.sqlite3"))
        try:
            progress("writing %d readings of one point and %d points of long ids" % (args.readings, LIST_POINTS))
            fill(store, args.readings)
            columns, chars, rows = pages.PLOT_WIDTH, pages.SHOWN_CHARS, pages.ROWS_PER_PAGE
            last = (pages.MAX_PAGE - 1) * rows

            def point_page(snapshot, offset):
                view = snapshot.point(POINT, None, None, columns, offset, rows, chars, NUMBER_CHARS).result()
                return pages.point_series(view)

            progress("reading")
            figures = [
                ("point page of {:,} readings, all of them".format(args.readings),
                 timed(store, args.runs, lambda s: point_page(s, 0))),
                ("its page %d, the last the table shows" % pages.MAX_PAGE,
                 timed(store, args.runs, lambda s: point_page(s, last))),
                ("first page of the list of {:,} points".format(LIST_POINTS + 1),
                 timed(store, args.runs, lambda s: s.points("", 0, pages.POINTS_PER_PAGE + 1, chars).result())),
                ("existence check of 500 keys naming the long point",
                 timed(store, args.runs, lambda s: s.missing([POINT] * 500).result())),
            ]
        finally:
            store.close()
        progress("sending the attribute flood")
        seconds, peak, body, error = flood(folder)
    table = [(name, ms(seconds)) for name, seconds in figures]
    table.append(("query of {:,} attributes on one key ({:.1f} MiB): answered".format(FLOOD_ATTRIBUTES, body / 2 ** 20),
                  "%s (%s)" % (ms(seconds), error[0] if error else "no error")))
    table.append(("its peak memory beside the service's before", "%.1f MiB (%.1f× its body)"
                  % (peak / 2 ** 20, peak / body)))
    print_table(("measure", "figure"), table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
