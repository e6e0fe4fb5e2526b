"""Lisvane2 run as a user would, against a scripted storage on loopback."""

import re
import unittest

import harness
from harness import Options, Pieces, ScriptedStorage, run_program, timed_run

CONNECTED = ("enter lisvane.post\n"
             "WSAStartup初期化に成功\n"
             "ソケットオープン成功\n"
             "サーバーに接続しました\n"
             "送信しました\n")

READINGS = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
            b"<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope><soapenv:Body><ns2:queryRS>"
            b"<transport><body><point id=\"http://fiap.example.com/gateway/Temperature\">"
            b"<value time=\"2012-02-20T00:00:00.000+09:00\">-5.87</value>"
            b"<value time=\"2012-02-20T00:30:00.000+09:00\">-6.02</value>"
            b"</point></body></transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>")

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such service"


def reported(answer, status):
    return ("受信文字数: %d\n" % len(answer) + answer.decode() +
            "リターンコード: %d\n" % status)


def reading(i):
    """The i-th of a run of readings: its time and value texts."""
    return "2012-02-20T%02d:%02d:00.000+09:00" % (i // 60, i % 60), "%d.25" % i


def readings_body(count, pad=b""):
    """The body of an answer with `count` readings, `pad` before the first."""
    elements = b"".join(b'<value time="%s">%s</value>' % tuple(t.encode() for t in reading(i))
                        for i in range(count))
    return (b"<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope><soapenv:Body><ns2:queryRS>"
            b"<transport><body><point id=\"http://fiap.example.com/gateway/Temperature\">" + pad + elements +
            b"</point></body></transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>")


def rows(count):
    """The lines Lisvane2 prints for the first `count` readings."""
    return "31\n" + "".join('"%s"\n%s\n' % reading(i) for i in range(count))


OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"


def by_length(body):
    return OK_HEAD + b"Content-Length: %d\r\n\r\n" % len(body) + body


def cut_inside(offset):
    """An answer of 100 readings (6 KB) whose 4,096th byte, the last that
    Lisvane2 keeps, lies `offset` bytes after a reading's "<value time=";
    and how many whole readings come before that one."""
    for pad in range(64):
        answer = by_length(readings_body(100, b" " * pad))
        starts = [m.end() for m in re.finditer(rb"<value time=", answer)]
        if 4096 - offset in starts:
            return answer, starts.index(4096 - offset)
    raise AssertionError("no padding puts the cut there")


class Lisvane2Test(unittest.TestCase):
    def test_fetch_prints_the_answer_and_its_readings_or_only_the_status(self):
        cases = [
            (READINGS, reported(READINGS, 200) + "31\n"
             "\"2012-02-20T00:00:00.000+09:00\"\n-5.87\n"
             "\"2012-02-20T00:30:00.000+09:00\"\n-6.02\n"),
            (NOT_FOUND, reported(NOT_FOUND, 404)),
        ]
        for answer, lines in cases:
            with self.subTest(answer=answer[:24]):
                with ScriptedStorage(Options.port, [answer]) as storage:
                    run = run_program()
                self.assertEqual(run.stdout, CONNECTED + lines + "終了します\n")
                self.assertEqual(run.status, 0)
                self.assertEqual(storage.requests, [harness.fixture("lisvane2_request.txt")])
                self.assertEqual(storage.first_pieces, [len(storage.requests[0])],
                                 "the request left in more than one send")

    def test_refused_connection_reports_a_failed_receive(self):
        run = run_program()
        self.assertEqual(run.stdout,
                         "enter lisvane.post\n"
                         "WSAStartup初期化に成功\n"
                         "ソケットオープン成功\n"
                         "サーバー接続に失敗\n"
                         "受信文字数: -1\n"
                         "リターンコード: 0\n"
                         "終了します\n")
        self.assertEqual(run.status, 0)

    def test_every_run_sends_the_same_bytes_whatever_its_arguments(self):
        with ScriptedStorage(Options.port, [READINGS] * 2) as storage:
            plain = run_program()
            with_args = run_program(["--port", "1", "192.0.2.1"], keys=b"k")
        self.assertEqual(len(storage.requests), 2)
        self.assertEqual(storage.requests[0], storage.requests[1])
        self.assertEqual(plain.stdout, with_args.stdout)
        self.assertEqual(with_args.status, 0)

    def test_waits_a_bounded_time_for_the_answer(self):
        bound = Options.receive_timeout
        late = harness.Delayed(bound / 2, NOT_FOUND)
        with ScriptedStorage(Options.port, [harness.SILENT, late]):
            silent, took = timed_run()
            answered_late = run_program()
        self.assertEqual(silent.stdout,
                         CONNECTED + "サーバーが%d秒以内に応答しませんでした\n" % bound
                         + "受信文字数: -1\nリターンコード: 0\n終了します\n")
        self.assertEqual(silent.status, 0)
        self.assertGreaterEqual(took, bound)
        self.assertLess(took, 2 * bound)
        self.assertEqual(answered_late.stdout, CONNECTED + reported(NOT_FOUND, 404) + "終了します\n")

    def test_reads_every_reading_however_the_answer_arrives(self):
        bound = Options.receive_timeout
        five = by_length(readings_body(5))
        fifty = by_length(readings_body(50))
        head_end = five.index(b"\r\n\r\n") + 4
        chunked = harness.chunked(OK_HEAD, readings_body(5), 100)
        unchunked = OK_HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + readings_body(5)
        # Over the buffer: the 50 readings fit, the padding after them not.
        too_long = by_length(readings_body(50) + b"x" * 3000)
        # Cut right after the third reading's end tag.
        stall_at = five.index(b"</value>", five.index(reading(2)[0].encode())) + len(b"</value>")
        stalled = "サーバーが%d秒以内に応答を終えませんでした\n" % bound
        # The buffer's end cuts a reading: in its time, or one byte into its value.
        cut_time, whole_before_time = cut_inside(len('"2012-02-20T01:'))
        cut_value, whole_before_value = cut_inside(31 + 1 + 1)
        cases = [
            ("head, then the body 50 ms later", Pieces([(0, five[:head_end]), (0.05, five[head_end:])], True),
             reported(five, 200) + rows(5)),
            ("50 readings in 1,448-byte pieces 10 ms apart", Pieces.every(fifty, 1448, 0.01, True),
             reported(fifty, 200) + rows(50)),
            ("chunked in 100-byte chunks, 64-byte pieces", Pieces.every(chunked, 64, 0.002, True),
             reported(unchunked, 200) + rows(5)),
            ("100 Continue, then the answer",
             Pieces([(0, b"HTTP/1.1 100 Continue\r\n\r\n"), (0.05, five)], True),
             reported(five, 200) + rows(5)),
            ("longer than the buffer", Pieces([(0, too_long)], True),
             reported(too_long[:4096], 200) + rows(50)),
            ("longer than the buffer, cut in a time", Pieces([(0, cut_time)], True),
             reported(cut_time[:4096], 200) + rows(whole_before_time)),
            ("longer than the buffer, cut in a value", Pieces([(0, cut_value)], True),
             reported(cut_value[:4096], 200) + rows(whole_before_value)),
            ("stalled after three readings", Pieces([(0, five[:stall_at])], True),
             stalled + reported(five[:stall_at], 200) + rows(3)),
        ]
        for what, answer, expected in cases:
            with self.subTest(what):
                with ScriptedStorage(Options.port, [answer]) as storage:
                    run = run_program()
                self.assertEqual(run.stdout, CONNECTED + expected + "終了します\n")
                self.assertEqual(run.status, 0)
                harness.check_held_answer(self, storage, stalled="stalled" in what)


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
