"""The gateways upload to the local storage service and Lisvane2 fetches
their Temperature readings back, all as built programs on loopback."""

import datetime
import os
import re
import tempfile
import unittest

import harness
from harness import Options, run_program

from fiaptest.service import Service
# A reading as Lisvane2 prints it: the quoted time, then the value.
READING = re.compile(r'^"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.000\+09:00"\n(.*)$', re.M)


# The zone the black-box tests run the programs in (TZ=JST-9): a program
# that stamps UTC where it means local time is 9 hours off.
JAPAN = datetime.timezone(datetime.timedelta(hours=9))
# The programs' clock may still show the previous second for a few
# milliseconds after Python's has ticked over.
CLOCK_LAG = datetime.timedelta(seconds=1)


def now():
    """Japan's wall-clock time, whatever the zone of this process."""
    return datetime.datetime.now(JAPAN).replace(microsecond=0, tzinfo=None)


def sibling(name):
    """Another program of the same build as --program."""
    folder, own = os.path.split(Options.program)
    return os.path.join(folder, name + os.path.splitext(own)[1])


class RoundTripTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.log = os.path.join(folder.name, "storage.log")
        self.storage = Service(os.path.join(folder.name, "fiap.sqlite3"), self.log, port=Options.port)
        self.addCleanup(self.storage.stop)

    def test_lisvane2_fetches_what_both_gateways_uploaded(self):
        fixed = run_program(program=sibling("Quenmoor"))
        before = now() - CLOCK_LAG
        live = run_program(program=sibling("Quenmoor1"))
        after = now()
        fetch = run_program()
        for run in (fixed, live, fetch):
            self.assertEqual(run.status, 0)
        # The programs' heads end their lines in a lone LF: the storage takes
        # all three requests.
        for run in (fixed, live):
            self.assertIn("HTTP/1.1 200 OK", run.stdout)
            self.assertIn("<OK/>", run.stdout)
        self.assertIn("リターンコード: 200\n", fetch.stdout)
        self.storage.stop()
        with open(self.log, encoding="utf-8") as log:
            statuses = re.findall(r" action=http://soap\.fiap\.org/(\w+) .* status=(\d+)", log.read())
        self.assertEqual(statuses, [("data", "200"), ("data", "200"), ("query", "200")])

        readings = READING.findall(fetch.stdout)
        self.assertEqual(len(readings), 2, fetch.stdout)
        self.assertEqual(readings[0], ("2012-03-31T07:26:07", "-5.87"))
        # Quenmoor1 stamps its reading with the local time of its run, in the
        # zone it runs in.
        live_time, live_value = readings[1]
        self.assertEqual(live_value, "!9.87")
        stamped = datetime.datetime.strptime(live_time, "%Y-%m-%dT%H:%M:%S")
        self.assertTrue(before <= stamped <= after,
                        "%s not within %s .. %s (Japan's time; the program must run with TZ=JST-9)"
                        % (stamped, before, after))


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
