"""The cases that Quenmoor and Lisvane2 share, run against a scripted
storage on loopback: both stand on one storage client core, so they open,
send, wait and give up alike and differ only in their request and in how
they print the answer.

A test script names its program in a StorageClient and mixes
StorageClientCases into its TestCase with that client and its own table of
answers."""

import socket

import harness
from harness import Options, Pieces, ScriptedStorage, run_program, timed_run

OPENED = ("WSAStartup初期化に成功\n"
          "ソケットオープン成功\n")
END = "終了します\n"

OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such service"


class StorageClient:
    """What one program prints around its exchange.

    enter:          its first line
    received_label: what precedes the count of the answer's bytes it kept
    status_label:   what precedes the status it read from them
    refused_tail:   True when it still reports a (failed) receive after a
                    refused connection
    fixture:        the file of the exact request it sends
    """

    def __init__(self, enter, received_label, status_label, refused_tail, fixture):
        self.enter = enter
        self.received_label = received_label
        self.status_label = status_label
        self.refused_tail = refused_tail
        self.fixture = fixture

    @property
    def connected(self):
        return self.enter + OPENED + "サーバーに接続しました\n送信しました\n"

    def report(self, length, text, status):
        """The lines on the answer: its length (or -1), its text, its status."""
        return ("%s%d\n" % (self.received_label, length) + text
                + "%s%d\n" % (self.status_label, status))

    def reported(self, answer, status):
        return self.report(len(answer), answer.decode(), status)

    @property
    def failed_receive(self):
        return self.report(-1, "", 0)

    def refused(self, note=""):
        return (self.enter + OPENED + note + "サーバー接続に失敗\n"
                + (self.failed_receive if self.refused_tail else "") + END)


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


class StorageClientCases:
    """Mixed into a unittest.TestCase that sets:

    client:   the program's StorageClient
    answered: (answer, the lines the program prints for it) for a few whole
              answers, each closed by the storage after it
    """

    client = None
    answered = ()

    def check_answers(self, cases):
        """Each (what, answer, lines) of `cases` as one run: the program
        prints `lines` between its connect and its end, and closes the
        connection that the storage holds open after the answer at once,
        or near its bound when the answer stalled."""
        for what, answer, lines in cases:
            with self.subTest(what):
                with ScriptedStorage(Options.port, [answer]) as storage:
                    run = run_program()
                self.assertEqual(run.stdout, self.client.connected + lines + END)
                self.assertEqual(run.status, 0)
                harness.check_held_answer(self, storage, stalled="stalled" in what)

    def test_sends_its_request_and_prints_the_answer(self):
        for answer, lines in self.answered:
            with self.subTest(answer=answer[:24]):
                with ScriptedStorage(Options.port, [answer]) as storage:
                    run = run_program()
                self.assertEqual(run.stdout, self.client.connected + lines + END)
                self.assertEqual(run.status, 0)
                self.assertEqual(storage.requests, [harness.fixture(self.client.fixture)])
                self.assertEqual(storage.first_pieces, [len(storage.requests[0])],
                                 "the request left in more than one send")
                length, body = harness.content_length(storage.requests[0])
                self.assertEqual(length, len(body))
                self.assertNotIn(b"\r", storage.requests[0])

    def test_every_run_sends_the_same_bytes_whatever_its_arguments(self):
        answer = self.answered[0][0]
        with ScriptedStorage(Options.port, [answer] * 2) as storage:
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
        self.assertEqual(refused.stdout, self.client.refused())
        self.assertEqual(refused.status, 0)
        self.assertLess(refused_took, bound)
        self.assertEqual(hanging.stdout, self.client.refused(
            "サーバーが%d秒以内に接続を受け付けませんでした\n" % bound))
        self.assertEqual(hanging.status, 0)
        self.assertGreaterEqual(hanging_took, bound)
        self.assertLess(hanging_took, 2 * bound)

    def test_close_without_answer_gives_status_0(self):
        with ScriptedStorage(Options.port, [None]):
            run = run_program()
        self.assertEqual(run.stdout, self.client.connected + self.client.report(0, "", 0) + END)
        self.assertEqual(run.status, 0)

    def test_waits_a_bounded_time_for_the_answer(self):
        bound = Options.receive_timeout
        answer, lines = self.answered[-1]
        late = harness.Delayed(bound / 2, answer)
        with ScriptedStorage(Options.port, [harness.SILENT, late]):
            silent, took = timed_run()
            answered_late = run_program()
        self.assertEqual(silent.stdout,
                         self.client.connected + "サーバーが%d秒以内に応答しませんでした\n" % bound
                         + self.client.failed_receive + END)
        self.assertEqual(silent.status, 0)
        self.assertGreaterEqual(took, bound)
        self.assertLess(took, 2 * bound)
        self.assertEqual(answered_late.stdout, self.client.connected + lines + END)

    def test_the_bound_covers_the_whole_answer_not_each_piece(self):
        # A byte every fifth of a second: no single wait comes near the bound,
        # and the answer would take half a minute.
        bound = Options.receive_timeout
        trickle = Pieces.every(OK_HEAD + b"Content-Length: 150\r\n\r\n" + b"x" * 150, 1, 0.2, True)
        with ScriptedStorage(Options.port, [trickle]):
            run, took = timed_run()
        self.assertIn(self.client.connected + "サーバーが%d秒以内に応答を終えませんでした\n" % bound
                      + self.client.received_label, run.stdout)
        self.assertLess(took, 2 * bound)
