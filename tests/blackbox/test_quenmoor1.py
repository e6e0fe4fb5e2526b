"""Quenmoor1 run as a user would, against a scripted storage on loopback."""

import datetime
import re
import unittest

import harness
from harness import Options, ScriptedStorage, run_program

# The fixture holds this time where the run's own time stands.
FIXTURE_TIME = b"0000-00-00T00:00:00+09:00"
TIME_TEXT = re.compile(rb'<value time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\+09:00">')


# The zone the black-box tests run the programs in (TZ=JST-9): a program
# that stamps UTC where it means local time is 9 hours off.
JAPAN = datetime.timezone(datetime.timedelta(hours=9))
# The programs' clock may still show the previous second for a few
# milliseconds after Python's has ticked over.
CLOCK_LAG = datetime.timedelta(seconds=1)


def now():
    """Japan's wall-clock time, whatever the zone of this process."""
    return datetime.datetime.now(JAPAN).replace(microsecond=0, tzinfo=None)


class Quenmoor1Test(unittest.TestCase):
    def test_uploads_both_readings_stamped_with_the_time_of_the_run(self):
        with ScriptedStorage(Options.port, [harness.OK_ANSWER]) as storage:
            start = now() - CLOCK_LAG
            run = run_program()
            end = now()

        self.assertEqual(run.status, 0)
        self.assertEqual(run.stdout,
                         "enter fiap.post\n"
                         "WSAStartup初期化に成功\n"
                         "ソケットオープン成功\n"
                         "サーバーに接続しました\n"
                         "送信しました\n"
                         "受信: %d\n" % len(harness.OK_ANSWER)
                         + harness.OK_ANSWER.decode() + "200\n"
                         "終了します\n")

        request = storage.requests[0]
        self.assertEqual(storage.first_pieces, [len(request)], "the request left in more than one send")
        times = TIME_TEXT.findall(request)
        self.assertEqual(len(times), 2)
        self.assertEqual(times[0], times[1], "both readings carry one time")
        stamped = datetime.datetime.strptime(times[0].decode(), "%Y-%m-%dT%H:%M:%S")
        self.assertTrue(start <= stamped <= end,
                        "%s not within %s .. %s (Japan's time; the program must run with TZ=JST-9)"
                        % (stamped, start, end))

        expected = harness.fixture("quenmoor1_request.txt").replace(
            FIXTURE_TIME, times[0] + b"+09:00")
        self.assertEqual(request, expected)

    def test_refused_connection_ends_as_every_run_ends(self):
        run = run_program(["ignored", "arguments"])
        self.assertEqual(run.stdout,
                         "enter fiap.post\n"
                         "WSAStartup初期化に成功\n"
                         "ソケットオープン成功\n"
                         "サーバー接続に失敗\n"
                         "終了します\n")
        self.assertEqual(run.status, 0)


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
