"""Lisvane2 run as a user would, against a scripted storage on loopback."""

import unittest

import harness
from harness import Options, ScriptedStorage, run_program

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
            silent = run_program()
            answered_late = run_program()
        self.assertEqual(silent.stdout,
                         CONNECTED + "サーバーが%d秒以内に応答しませんでした\n" % bound
                         + "受信文字数: -1\nリターンコード: 0\n終了します\n")
        self.assertEqual(silent.status, 0)
        self.assertEqual(answered_late.stdout, CONNECTED + reported(NOT_FOUND, 404) + "終了します\n")


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
