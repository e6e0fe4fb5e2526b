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
import re
import sys
import tempfile
import unittest
import urllib.request
from pathlib import Path

from fiaptest.demo import DemoRun

ROOT = Path(__file__).resolve().parents[2]
WAIT_SECONDS = 60


class Options:
    bin = None
    port = None


def Demo(folder, terminal):
    return DemoRun(folder, terminal, Options.bin, Options.port)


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
