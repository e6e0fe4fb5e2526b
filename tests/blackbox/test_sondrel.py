"""Sondrel run in the background and driven by real clients on loopback."""

import errno
import os
import random
import signal
import socket
import struct
import threading
import time
import unittest

import harness
from harness import BackgroundProgram, Options, run_program

ACCEPTED = "Accepted 127.0.0.1\n"
CLOSED = "Closed\n"
# What the connection that found the server listening leaves on its console.
PROBE = ACCEPTED + CLOSED

# The error number of a port that another socket listens on.
ADDRESS_IN_USE = {"posix": errno.EADDRINUSE, "windows": 10048}  # WSAEADDRINUSE

FULL_BLOCK = bytes(ord("a") + i % 26 for i in range(2048))


def receive_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def receive_to_end(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def reset(conn):
    """Closes with a reset instead of an orderly close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


class SondrelTest(unittest.TestCase):
    def start_server(self):
        server = BackgroundProgram()
        self.addCleanup(server.close)
        self.assertTrue(server.wait_for_connections(Options.echo_port),
                        "Sondrel does not accept connections; standard error: %r" % server.stderr())
        return server

    def connect(self):
        conn = socket.create_connection(("127.0.0.1", Options.echo_port), timeout=harness.STEP_TIMEOUT)
        self.addCleanup(conn.close)
        return conn

    def send_all_and_read_back(self, payload):
        """Sends the payload and then closes the sending side, while reading
        back concurrently so that neither side blocks; what comes back up to
        the server's close."""
        conn = self.connect()
        failures = []

        def send():
            try:
                conn.sendall(payload)
                conn.shutdown(socket.SHUT_WR)
            except OSError as e:
                failures.append(e)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        received = receive_to_end(conn)
        sender.join(harness.STEP_TIMEOUT)
        self.assertEqual(failures, [])
        return received

    def test_each_block_is_echoed_and_its_line_is_in_the_log_before_the_echo(self):
        server = self.start_server()
        # The full block goes first: the shorter blocks after it show that
        # nothing left over in the server's buffer is printed.
        cases = [
            ("exactly one full block", FULL_BLOCK, FULL_BLOCK.decode() + "\n"),
            ("five letters", b"hello", "hello\n"),
            ("ends in a line feed", b"line\n", "line\n\n"),
            ("zero byte", b"ab\x00cd", "ab\n"),
            ("percent signs", b"100% %s %d %n %%", "100% %s %d %n %%\n"),
            ("nothing sent", b"", ""),
        ]
        log = PROBE
        # The cases share the server's log, so the first failure ends them.
        for name, payload, printed in cases:
            with socket.create_connection(("127.0.0.1", Options.echo_port),
                                          timeout=harness.STEP_TIMEOUT) as conn:
                conn.sendall(payload)
                self.assertEqual(receive_exactly(conn, len(payload)), payload, name)
                log += ACCEPTED + printed
                if payload:
                    # Printed and flushed before it is echoed, so the log
                    # file holds the line by the time the echo is here.
                    self.assertEqual(server.stdout(), log, name)
                conn.shutdown(socket.SHUT_WR)
                self.assertEqual(receive_to_end(conn), b"", name + ": sent more than it received")
            log += CLOSED
            self.assertEqual(server.stdout(), log, name)
        self.assertTrue(server.running())
        self.assertEqual(server.stderr(), "")

    def test_more_than_a_block_comes_back_whole_and_in_order(self):
        server = self.start_server()
        payload = b"".join(b"%05d," % i for i in range(1000))[:5000]
        self.assertEqual(self.send_all_and_read_back(payload), payload)

        log = server.stdout()
        self.assertTrue(log.startswith(PROBE + ACCEPTED) and log.endswith(CLOSED), log)
        # One line per received block; where the blocks split is not ours
        # to choose, only that they are whole, in order and at most 2048.
        pieces = log[len(PROBE + ACCEPTED):-len(CLOSED)].split("\n")
        self.assertEqual(pieces[-1], "")
        pieces = pieces[:-1]
        self.assertGreaterEqual(len(pieces), 3)
        self.assertTrue(all(0 < len(p) <= 2048 for p in pieces), [len(p) for p in pieces])
        self.assertEqual("".join(pieces).encode(), payload)

    def test_a_large_random_payload_comes_back_byte_identical(self):
        server = self.start_server()
        payload = random.Random(1888).randbytes(200 * 1024)
        received = self.send_all_and_read_back(payload)
        self.assertEqual(len(received), len(payload))
        self.assertTrue(received == payload, "the echo differs from what was sent")
        self.assertTrue(server.running())

    def test_a_reset_ends_only_that_connection(self):
        server = self.start_server()
        conn = self.connect()
        self.assertTrue(harness.wait_until(lambda: server.stdout() == PROBE + ACCEPTED))
        reset(conn)

        next_client = self.connect()
        next_client.sendall(b"next")
        self.assertEqual(receive_exactly(next_client, 4), b"next")
        self.assertEqual(server.stdout(), PROBE + ACCEPTED + CLOSED + ACCEPTED + "next\n")
        self.assertEqual(server.stderr(), "")

    def test_a_waiting_client_is_served_after_the_first_closes(self):
        server = self.start_server()
        first = self.connect()
        first.sendall(b"first")
        self.assertEqual(receive_exactly(first, 5), b"first")

        second = self.connect()
        second.sendall(b"second")
        second.settimeout(0.5)
        with self.assertRaises(socket.timeout, msg="served while the first client is connected"):
            second.recv(16)
        self.assertEqual(server.stdout(), PROBE + ACCEPTED + "first\n")

        first.close()
        second.settimeout(harness.STEP_TIMEOUT)
        self.assertEqual(receive_exactly(second, 6), b"second")
        self.assertEqual(server.stdout(), PROBE + ACCEPTED + "first\n" + CLOSED + ACCEPTED + "second\n")

    @unittest.skipUnless(hasattr(signal, "SIGSTOP"), "needs SIGSTOP to hold the server still")
    def test_a_client_gone_before_its_echo_ends_the_server_with_status_99(self):
        if Options.console == "windows":
            # Under Wine part of the socket layer lives in Wine's server, which
            # goes on while the program is held still: the reset may be
            # handled before the echo, and the test would time it, not check it.
            self.skipTest("holding the program still does not hold Wine's sockets")
        server = self.start_server()
        conn = self.connect()
        self.assertTrue(harness.wait_until(lambda: server.stdout() == PROBE + ACCEPTED))
        # Another client waits in the queue: the server ends all the same.
        self.connect()

        # Held still, the server finds the block, the client's close and
        # then its reset all at once when it goes on: it receives the block,
        # and its echo has nowhere to go. A reset after the close makes that
        # send a broken pipe, which must not end the server through a signal.
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            conn.sendall(b"gone")
            conn.shutdown(socket.SHUT_WR)
            reset(conn)
            time.sleep(0.2)  # lets the reset arrive before the server runs on
        finally:
            os.kill(server.process.pid, signal.SIGCONT)

        self.assertEqual(server.wait(), 99)
        self.assertRegex(server.stderr(), r"\A送信と受信バイト数不一致: [1-9][0-9]*\n\Z")
        self.assertEqual(server.stdout(), PROBE + ACCEPTED + "gone\n")

    def test_a_port_in_use_ends_the_server_with_status_99(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        # Only so that leftovers of earlier tests do not stop this bind.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", Options.echo_port))
        blocker.listen(1)

        run = run_program()
        self.assertEqual(run.status, 99)
        self.assertEqual(harness.console_text(run.stderr),
                         "バインドに失敗: %d\n" % ADDRESS_IN_USE[Options.console])
        self.assertEqual(run.stdout, "")

    def test_a_restart_right_after_a_stop_binds_again(self):
        first = self.start_server()
        conn = self.connect()
        conn.sendall(b"before")
        self.assertEqual(receive_exactly(conn, 6), b"before")
        first.stop()
        # The stopped server's side of this connection now holds the port.
        conn.close()

        second = self.start_server()
        again = self.connect()
        again.sendall(b"after")
        self.assertEqual(receive_exactly(again, 5), b"after")
        self.assertEqual(second.stdout(), PROBE + ACCEPTED + "after\n")
        self.assertEqual(second.stderr(), "")


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
