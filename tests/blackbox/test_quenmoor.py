"""Quenmoor run as a user would, against a scripted storage on loopback."""

import socket
import unittest

import harness
from harness import Options, Pieces, ScriptedStorage, run_program, timed_run

CONNECTED = ("enter fiap.post\n"
             "WSAStartup初期化に成功\n"
             "ソケットオープン成功\n"
             "サーバーに接続しました\n"
             "送信しました\n")


REFUSED = ("enter fiap.post\n"
           "WSAStartup初期化に成功\n"
           "ソケットオープン成功\n"
           "サーバー接続に失敗\n"
           "終了します\n")

OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
OK_BODY = b"<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope/>"
# The answer as a keep-alive server sends it: framed by its length.
OK_BY_LENGTH = OK_HEAD + b"Content-Length: %d\r\n\r\n" % len(OK_BODY) + OK_BODY


def answered(answer, status, note=""):
    return (CONNECTED + note + "受信: %d\n" % len(answer) + answer.decode() + "%d\n" % status
            + "終了します\n")


class HangingListener:
    """A port on which connections are never accepted: a backlog of 0 with
    one connection already queued makes the system drop every further SYN,
    as a storage whose packets vanish would."""

    def __enter__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", Options.port))
        self.listener.listen(0)
        self.queued = socket.create_connection(("127.0.0.1", Options.port), timeout=5)
        return self

    def __exit__(self, *exc):
        self.queued.close()
        self.listener.close()
        return False


class QuenmoorTest(unittest.TestCase):
    def test_uploads_both_readings_and_reports_the_status(self):
        not_found = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such service"
        cases = [(harness.OK_ANSWER, 200), (not_found, 404)]
        for answer, status in cases:
            with self.subTest(status=status):
                with ScriptedStorage(Options.port, [answer]) as storage:
                    run = run_program()
                self.assertEqual(run.stdout, answered(answer, status))
                self.assertEqual(run.status, 0)
                self.assertEqual(storage.requests, [harness.fixture("quenmoor_request.txt")])
                self.assertEqual(storage.first_pieces, [len(storage.requests[0])],
                                 "the request left in more than one send")
                length, body = harness.content_length(storage.requests[0])
                self.assertEqual(length, len(body))
                self.assertNotIn(b"\r", storage.requests[0])

    def test_every_run_sends_the_same_bytes_whatever_its_arguments(self):
        with ScriptedStorage(Options.port, [harness.OK_ANSWER] * 2) as storage:
            plain = run_program()
            with_args = run_program(["--port", "1", "192.0.2.1"], keys=b"k")
        self.assertEqual(len(storage.requests), 2)
        self.assertEqual(storage.requests[0], storage.requests[1])
        self.assertEqual(plain.stdout, with_args.stdout)
        self.assertEqual(with_args.status, 0)

    def test_refused_connection_ends_at_once_and_a_hanging_one_at_its_bound(self):
        bound = Options.connect_timeout
        refused, refused_took = timed_run()
        with HangingListener():
            hanging, hanging_took = timed_run()
        self.assertEqual(refused.stdout, REFUSED)
        self.assertEqual(refused.status, 0)
        self.assertLess(refused_took, bound)
        self.assertEqual(hanging.stdout, REFUSED.replace(
            "サーバー接続に失敗\n",
            "サーバーが%d秒以内に接続を受け付けませんでした\nサーバー接続に失敗\n" % bound))
        self.assertEqual(hanging.status, 0)
        self.assertGreaterEqual(hanging_took, bound)
        self.assertLess(hanging_took, 2 * bound)

    def test_close_without_answer_gives_status_0(self):
        with ScriptedStorage(Options.port, [None]):
            run = run_program()
        self.assertEqual(run.stdout, CONNECTED + "受信: 0\n0\n終了します\n")
        self.assertEqual(run.status, 0)

    def test_waits_a_bounded_time_for_the_answer(self):
        bound = Options.receive_timeout
        late = harness.Delayed(bound / 2, harness.OK_ANSWER)
        with ScriptedStorage(Options.port, [harness.SILENT, late]):
            silent, took = timed_run()
            answered_late = run_program()
        self.assertEqual(silent.stdout,
                         CONNECTED + "サーバーが%d秒以内に応答しませんでした\n" % bound
                         + "受信: -1\n0\n終了します\n")
        self.assertEqual(silent.status, 0)
        self.assertGreaterEqual(took, bound)
        self.assertLess(took, 2 * bound)
        self.assertEqual(answered_late.stdout, answered(harness.OK_ANSWER, 200))

    def test_the_bound_covers_the_whole_answer_not_each_piece(self):
        # A byte every fifth of a second: no single wait comes near the bound,
        # and the answer would take half a minute.
        bound = Options.receive_timeout
        trickle = Pieces.every(OK_HEAD + b"Content-Length: 150\r\n\r\n" + b"x" * 150, 1, 0.2, True)
        with ScriptedStorage(Options.port, [trickle]):
            run, took = timed_run()
        self.assertIn(CONNECTED + "サーバーが%d秒以内に応答を終えませんでした\n受信: " % bound, run.stdout)
        self.assertLess(took, 2 * bound)

    def test_reads_the_whole_answer_however_it_arrives(self):
        bound = Options.receive_timeout
        chunked = harness.chunked(OK_HEAD, OK_BODY, 10)
        continued = b"HTTP/1.1 100 Continue\r\n\r\n"
        too_long = OK_HEAD + b"Content-Length: 3000\r\n\r\n" + b"x" * 3000
        half = len(OK_BY_LENGTH) // 2
        cases = [
            ("head, then the body 50 ms later", Pieces([(0, OK_BY_LENGTH[:half]), (0.05, OK_BY_LENGTH[half:])], True),
             answered(OK_BY_LENGTH, 200)),
            ("100 Continue, then the answer", Pieces([(0, continued), (0.05, OK_BY_LENGTH)], True),
             answered(OK_BY_LENGTH, 200)),
            ("chunked, in small pieces", Pieces.every(chunked, 7, 0.002, True),
             answered(OK_HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + OK_BODY, 200)),
            ("longer than the buffer", Pieces([(0, too_long)], True), answered(too_long[:1024], 200)),
            ("stalled half-way", Pieces([(0, OK_BY_LENGTH[:half])], True),
             answered(OK_BY_LENGTH[:half], 200, "サーバーが%d秒以内に応答を終えませんでした\n" % bound)),
        ]
        for what, answer, expected in cases:
            with self.subTest(what):
                with ScriptedStorage(Options.port, [answer]) as storage:
                    run = run_program()
                self.assertEqual(run.stdout, expected)
                self.assertEqual(run.status, 0)
                harness.check_held_answer(self, storage, stalled="stalled" in what)


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
