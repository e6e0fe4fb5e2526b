"""Quenmoor run as a user would, against a scripted storage on loopback."""

import unittest

import harness
from harness import Options, ScriptedStorage, run_program

CONNECTED = ("enter fiap.post\n"
             "WSAStartup初期化に成功\n"
             "ソケットオープン成功\n"
             "サーバーに接続しました\n"
             "送信しました\n")


def answered(answer, status):
    return CONNECTED + "受信: %d\n" % len(answer) + answer.decode() + "%d\n" % status + "終了します\n"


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

    def test_refused_connection_ends_as_every_run_ends(self):
        run = run_program()
        self.assertEqual(run.stdout,
                         "enter fiap.post\n"
                         "WSAStartup初期化に成功\n"
                         "ソケットオープン成功\n"
                         "サーバー接続に失敗\n"
                         "終了します\n")
        self.assertEqual(run.status, 0)

    def test_close_without_answer_gives_status_0(self):
        with ScriptedStorage(Options.port, [None]):
            run = run_program()
        self.assertEqual(run.stdout, CONNECTED + "受信: 0\n0\n終了します\n")
        self.assertEqual(run.status, 0)

    def test_waits_a_bounded_time_for_the_answer(self):
        bound = Options.receive_timeout
        late = harness.Delayed(bound / 2, harness.OK_ANSWER)
        with ScriptedStorage(Options.port, [harness.SILENT, late]):
            silent = run_program()
            answered_late = run_program()
        self.assertEqual(silent.stdout,
                         CONNECTED + "サーバーが%d秒以内に応答しませんでした\n" % bound
                         + "受信: -1\n0\n終了します\n")
        self.assertEqual(silent.status, 0)
        self.assertEqual(answered_late.stdout, answered(harness.OK_ANSWER, 200))


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
