#!/usr/bin/env python3
"""The chart of the storage's pages, in this process: the series reduced
to what a chart of a given width draws, and the time axis's ticks in the
reader's zone. The pages' tests in Chromium draw them; these tables say
exactly what each case must give.

Run:  PYTHONPATH=storage:tests/support /usr/bin/python3 tests/storage/test_chart.py
"""

import asyncio
import calendar
import concurrent.futures
import unittest

from fiapstorage import pages
from fiapstorage.chart import reduce_series
from fiapstorage.instant import instant_key
from fiapstorage.stores.base import PointView


def rows(readings):
    """(instant, value) rows, as the store reads them, of readings
    [(seconds since 1970, value)]."""
    return [(instant_key(seconds, ""), value) for seconds, value in readings]


def new_year(year, zone):
    """Seconds since 1970 of the first of January of `year`, 00:00 in `zone`."""
    return calendar.timegm((year, 1, 1, 0, 0, 0)) - zone * 60


def seconds(segments):
    """The series of reduce_series, its times as seconds since 1970."""
    return [[(x - pages.EPOCH, v) for x, v in segment] for segment in segments]


class ReducedSeriesTest(unittest.TestCase):

    # (case, readings, x0, x1, columns, (readings, not numbers, segments)),
    # times in seconds since 1970.
    CASES = [
        ("every reading of a column that holds few",
         [(0, "1"), (5, "2")], 0, 20, 2, (2, 0, [[(0, 1.0), (5, 2.0)]])),
        # Each column keeps its first, last, lowest and highest numbers;
        # a reading at a column's edge starts the next one, and one at the
        # end of the range belongs to the last.
        ("a spike at a column's edge",
         [(0, "1"), (3, "0"), (6, "1"), (9, "1"), (10, "9"), (13, "1"), (16, "2"), (18, "5"), (20, "1")],
         0, 20, 2,
         (9, 0, [[(0, 1.0), (3, 0.0), (9, 1.0), (10, 9.0), (13, 1.0), (20, 1.0)]])),
        ("a trough and a spike in one column, between others",
         [(t, {4: "-3", 7: "12"}.get(t, "5")) for t in range(10)], 0, 10, 1,
         (10, 0, [[(0, 5.0), (4, -3.0), (7, 12.0), (9, 5.0)]])),
        ("one instant: the range has no width",
         [(50, "3")], 50, 50, 960, (1, 0, [[(50, 3.0)]])),
        # Readings that are not numbers are counted, not drawn.
        ("values that are not numbers",
         [(0, "!9.87"), (1, "nan"), (2, "inf"), (3, "1_000"), (4, " 1"), (5, ""), (6, "0x10"), (7, "١"),
          (8, "-.5"), (9, "+3."), (10, "1e5")],
         0, 10, 960, (11, 8, [[(8, -0.5), (9, 3.0), (10, 100000.0)]])),
        ("numbers too large for a float",
         [(0, "1e999"), (1, "-1e999"), (2, "1e308")], 0, 2, 960, (3, 2, [[(2, 1e308)]])),
        # A line joins neighbouring numbers only: on a point whose values
        # are mostly text, numbers hours apart drawn as one line made a
        # sawtooth across the gaps.
        ("a number beside text starts a new line",
         [(0, "1"), (1, "on"), (2, "off"), (3, "5"), (4, "6"), (5, "off"), (6, "2"), (7, "on")], 0, 7, 960,
         (8, 4, [[(0, 1.0)], [(3, 5.0), (4, 6.0)], [(6, 2.0)]])),
        ("mostly text, a number now and then",
         [(t, "17.5" if t % 600 == 0 else "idle") for t in range(0, 3600, 10)], 0, 3600, 960,
         (360, 354, [[(t, 17.5)] for t in range(0, 3600, 600)])),
        # Less than a pixel apart, numbers are joined whatever lies between.
        ("text between numbers of one column", [(0, "1"), (1, "x"), (2, "3"), (30, "4")], 0, 30, 2,
         (4, 1, [[(0, 1.0), (2, 3.0), (30, 4.0)]])),
        ("text between columns, after the last number of one", [(0, "1"), (2, "3"), (3, "x"), (30, "4")], 0, 30, 2,
         (4, 1, [[(0, 1.0), (2, 3.0)], [(30, 4.0)]])),
    ]

    def test_cases(self):
        for case, readings, x0, x1, columns, (count, not_numbers, series) in self.CASES:
            with self.subTest(case):
                found = reduce_series(iter(rows(readings)), x0 + pages.EPOCH, x1 + pages.EPOCH, columns)
                self.assertEqual(found[:2], (count, not_numbers))
                self.assertEqual(seconds(found[2]), series)

    def test_many_readings_at_most_four_a_column_with_every_spike(self):
        readings = [(t, str(t % 10)) for t in range(100000)]
        readings[54321] = (54321, "100")
        readings[54322] = (54322, "-50")
        count, not_numbers, series = reduce_series(iter(rows(readings)), pages.EPOCH, 99999 + pages.EPOCH, 100)
        self.assertEqual((count, not_numbers), (100000, 0))
        self.assertEqual(len(series), 1)
        [series] = series
        self.assertLessEqual(len(series), 4 * 100)
        self.assertIn([(54321, 100.0), (54322, -50.0)], [seconds([series])[0][i:i + 2] for i in range(len(series))])
        self.assertEqual(series, sorted(series))


class HeldReadingsTest(unittest.TestCase):
    """A point page holds its chart's readings from the store's read to its
    reduced series: no more than CHARTS_AT_ONCE pages at a time."""

    class Store:
        """Hands each snapshot.point its view only when the test says."""

        def __init__(self):
            self.reads = []  # the futures of the reads asked for, in order

        def snapshot(self):
            done = concurrent.futures.Future()
            done.set_result(self)
            return done

        def point(self, *args):
            self.reads.append(concurrent.futures.Future())
            return self.reads[-1]

        def close(self):
            pass

    class Request:
        client, names = "127.0.0.1", ()

        def __init__(self, target):
            self.target = target

        def header(self, name, default=None):
            return default

        async def reserve(self, size, shared=False):
            pass

    def test_pages_past_the_bound_wait_for_a_read_to_be_reduced(self):
        first = instant_key(0, "")
        view = PointView(first, first, 0, first, first, 1, False, [(first, "1")], False, [(first, 0, "1")])

        async def run():
            store = self.Store()
            site = pages.Pages(store)
            asked = [asyncio.ensure_future(site.point_page(self.Request("/point?id=p%d" % n)))
                     for n in range(pages.CHARTS_AT_ONCE + 3)]
            for _ in range(20):
                await asyncio.sleep(0)
            self.assertEqual(len(store.reads), pages.CHARTS_AT_ONCE)
            for n in range(len(asked)):
                store.reads[n].set_result(view)
                await asyncio.wait_for(asked[n], 10)
                self.assertLessEqual(len(store.reads), pages.CHARTS_AT_ONCE + n + 1)
            return [(await page).status for page in asked]

        self.assertEqual(asyncio.run(run()), [200] * (pages.CHARTS_AT_ONCE + 3))


START = calendar.timegm((2012, 3, 31, 0, 0, 0))  # 2012-03-31T00:00:00Z


class TimeTicksTest(unittest.TestCase):
    """Ticks on round times of the reader's zone, labelled in it: the date
    under the first tick of each day."""
    START = START
    HOUR = 3600

    # (case, seconds from START to the end, zone in minutes, [(hours from START, labels)])
    CASES = [
        ("a day in Japan", 86400, 540,
         [(3, ["12:00", "2012-03-31"]), (9, ["18:00"]), (15, ["00:00", "2012-04-01"]), (21, ["06:00"])]),
        ("the same day in New York", 86400, -300,
         [(5, ["00:00", "2012-03-31"]), (11, ["06:00"]), (17, ["12:00"]), (23, ["18:00"])]),
        ("a zone three quarters of an hour off", 86400, 345,
         [(0.25, ["06:00", "2012-03-31"]), (6.25, ["12:00"]), (12.25, ["18:00"]), (18.25, ["00:00", "2012-04-01"])]),
        ("ten days east of the date line", 10 * 86400, 840,
         [(34, ["2012-04-02"]), (82, ["2012-04-04"]), (130, ["2012-04-06"]), (178, ["2012-04-08"]),
          (226, ["2012-04-10"])]),
        # Years start on the first of January in the zone: a step of 365
        # days would drift off it, and name a leap year twice.
        ("seven years in Japan", 7 * 365 * 86400, 540,
         [((new_year(year, 540) - START) / 3600, [str(year)]) for year in range(2013, 2020)]),
        ("three centuries", 300 * 365 * 86400, -600,
         [((new_year(year, -600) - START) / 3600, [str(year)]) for year in (2100, 2200, 2300)]),
    ]

    def test_cases(self):
        for case, span, zone, expected in self.CASES:
            with self.subTest(case):
                ticks = pages.time_ticks(self.START, self.START + span, zone)
                self.assertEqual([((x - self.START) / self.HOUR, lines) for x, lines in ticks], expected)

    def test_labels_are_the_local_time_of_their_tick(self):
        for zone in (-720, -300, 0, 345, 540, 840):
            for span in (0.01, 7, 600, 86400, 40 * 86400, 20 * 365 * 86400):
                with self.subTest(zone=zone, span=span):
                    ticks = pages.time_ticks(self.START + 0.0005, self.START + 0.0005 + span, zone)
                    self.assertTrue(0 < len(ticks) <= pages.MOST_TICKS + 1, ticks)
                    labels = [lines[0] for _, lines in ticks]
                    self.assertEqual(len(set(labels)), len(labels), labels)
                    for x, lines in ticks:
                        local = pages.local_time(x, zone)
                        self.assertIn(lines[0], (local.strftime("%H:%M:%S.%f")[:12], local.strftime("%H:%M:%S"),
                                                 local.strftime("%H:%M"), local.strftime("%Y-%m-%d"),
                                                 local.strftime("%Y")))


if __name__ == "__main__":
    unittest.main()
