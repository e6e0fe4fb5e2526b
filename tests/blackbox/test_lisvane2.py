"""Lisvane2 run as a user would, against a scripted storage on loopback."""

import re
import unittest

import harness
from harness import Options, Pieces
from storage_client_cases import NOT_FOUND, OK_HEAD, StorageClient, StorageClientCases

LISVANE2 = StorageClient(enter="enter lisvane.post\n", received_label="受信文字数: ",
                         status_label="リターンコード: ", refused_tail=True, fixture="lisvane2_request.txt")

READINGS = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
            b"<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope><soapenv:Body><ns2:queryRS>"
            b"<transport><body><point id=\"http://fiap.example.com/gateway/Temperature\">"
            b"<value time=\"2012-02-20T00:00:00.000+09:00\">-5.87</value>"
            b"<value time=\"2012-02-20T00:30:00.000+09:00\">-6.02</value>"
            b"</point></body></transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>")

reported = LISVANE2.reported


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


class Lisvane2Test(StorageClientCases, unittest.TestCase):
    client = LISVANE2
    answered = [
        (READINGS, reported(READINGS, 200) + "31\n"
         "\"2012-02-20T00:00:00.000+09:00\"\n-5.87\n"
         "\"2012-02-20T00:30:00.000+09:00\"\n-6.02\n"),
        (NOT_FOUND, reported(NOT_FOUND, 404)),
    ]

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
        self.check_answers(cases)


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
