#!/usr/bin/env python3
"""./run demo's output: the storage's log lines shown as they are written,
each client's request in that client's block, and the requests that come
while the demo waits for its reader shown while it waits.

  test_demo.py --bin BUILD/bin --port PORT

--bin and --port are those of the loopback build, whose programs the demo
runs against its storage on that port.
"""

import argparse
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WAIT_SECONDS = 60


class Options:
    bin = None
    port = None


class Demo:
    """tools/demo.py in a session of its own, its input a terminal or nothing."""

    def __init__(self, folder, terminal):
        command = [sys.executable, str(ROOT / "tools" / "demo.py"), "--bin", Options.bin,
                   "--port", str(Options.port), "--db", os.path.join(folder, "demo.sqlite3")]
        self.keys, stdin = pty.openpty() if terminal else (None, subprocess.DEVNULL)
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if terminal:
            os.close(stdin)
        self.output = b""

    def read_until(self, pattern, seconds=WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        while not re.search(pattern, self.output.decode("utf-8", "replace"), re.M):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return False
            piece = os.read(self.proc.stdout.fileno(), 65536)
            if not piece:
                return False
            self.output += piece
        return True

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(WAIT_SECONDS)
        self.output += self.proc.stdout.read()
        self.proc.stdout.close()
        if self.keys is not None:
            os.close(self.keys)
        return self.output.decode("utf-8", "replace")


def blocks(output):
    """{program: the lines from its "$ NAME" to its "(exit status N)"}."""
    found = {}
    for match in re.finditer(r"^\$ (\w+)$(.*?)^\(exit status \d+\)$", output, re.M | re.S):
        found[match.group(1)] = match.group(2)
    return found


class DemoOutputTest(unittest.TestCase):

    def test_each_clients_request_in_its_own_block(self):
        # Several runs: the storage writes a request's line just after its
        # answer, so a demo that looked once as a client ended showed it late
        # now and then.
        for run in range(3):
            with self.subTest(run=run), tempfile.TemporaryDirectory() as folder:
                demo = Demo(folder, terminal=False)
                try:
                    self.assertTrue(demo.proc.wait(WAIT_SECONDS) is not None)
                finally:
                    output = demo.close()
                self.assertEqual(demo.proc.returncode, 0, output)
                found = blocks(output)
                self.assertEqual(list(found), ["Quenmoor", "Quenmoor1", "Lisvane2"], output)
                for program, action in (("Quenmoor", "data"), ("Quenmoor1", "data"), ("Lisvane2", "query")):
                    requests = re.findall(r"^\[storage\] 127\.0\.0\.1 POST .*$", found[program], re.M)
                    self.assertEqual(len(requests), 1, "%s's block:\n%s" % (program, found[program]))
                    self.assertIn("action=http://soap.fiap.org/" + action, requests[0])
                # After the last block: the storage's pages, then its stop.
                self.assertRegex(output, r"\(exit status 0\)\n\nThe storage's pages: .*\n.*\n\[storage\] stopped\n?$")

    def test_requests_shown_while_the_demo_waits_for_its_reader(self):
        with tempfile.TemporaryDirectory() as folder:
            demo = Demo(folder, terminal=True)
            try:
                self.assertTrue(demo.read_until("press Enter"), demo.output)
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % Options.port, timeout=10) as answer:
                    self.assertEqual(answer.status, 200)
                self.assertTrue(demo.read_until(r"^\[storage\] 127\.0\.0\.1 GET /health .*status=200", 10),
                                demo.output)
                os.write(demo.keys, b"\n")
                demo.proc.wait(WAIT_SECONDS)
            finally:
                output = demo.close()
            self.assertEqual(demo.proc.returncode, 0, output)
            self.assertLess(output.index("GET /health"), output.index("[storage] stopped"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--port", type=int, required=True)
    args, rest = parser.parse_known_args()
    Options.bin, Options.port = args.bin, args.port
    unittest.main(argv=[sys.argv[0]] + rest)
