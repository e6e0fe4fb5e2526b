#!/usr/bin/env python3
"""./run's wait for another apt or dpkg: while a process holds one of the
package manager's locks, ./run says who holds it and waits, up to its
bound, before it runs apt-get.

The functions of ./run are sourced into bash with the locks pointed at a
file of the test's own, held by a child process with fcntl's locks, the
kind that apt and dpkg take; the system's own locks are never touched.
"""

import fcntl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

RUN = Path(__file__).resolve().parents[2] / "run"


def holder(lock, seconds):
    """A process that holds `lock` for `seconds`; it prints a line once it does."""
    process = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'w'); fcntl.lockf(f, fcntl.LOCK_EX); print('held', flush=True)\n"
         "time.sleep(float(sys.argv[2]))", str(lock), str(seconds)], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "held\n"
    return process


def wait_for_locks(locks, bound):
    script = ('source <(sed "/^case \\"\\${1:-}\\" in/,\\$d" run); trap - EXIT INT TERM; '
              'PACKAGE_LOCKS=(%s); PACKAGE_LOCK_WAIT_S=%d; wait_for_package_locks'
              % (" ".join(str(lock) for lock in locks), bound))
    began = time.monotonic()
    result = subprocess.run(["bash", "-c", script], cwd=RUN.parent, capture_output=True, text=True, timeout=60)
    return result, time.monotonic() - began


class PackageLocksTest(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.free = Path(folder.name) / "lock"
        self.lock = Path(folder.name) / "lock-frontend"
        self.missing = Path(folder.name) / "missing"
        self.free.touch()

    def test_waits_while_held_and_says_who_holds_it(self):
        process = holder(self.lock, 3)
        self.addCleanup(process.wait)
        result, took = wait_for_locks([self.missing, self.free, self.lock], 60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(took, 1.5)
        self.assertIn("waiting for python3 (process %d) to finish: it holds %s" % (process.pid, self.lock),
                      result.stdout)
        self.assertEqual(result.stdout.count("waiting"), 1)  # one line each 15 s, not a line a second

    def test_gives_up_at_its_bound(self):
        process = holder(self.lock, 30)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        result, took = wait_for_locks([self.lock], 2)
        self.assertEqual(result.returncode, 1)
        self.assertLess(took, 20)
        self.assertIn("still holds %s after 2 s" % self.lock, result.stderr)

    def test_goes_on_at_once_when_nothing_is_held(self):
        with open(self.lock, "w") as held_here:
            # A lock this process held a moment ago, and files that are free or missing.
            fcntl.lockf(held_here, fcntl.LOCK_EX)
            fcntl.lockf(held_here, fcntl.LOCK_UN)
        result, took = wait_for_locks([self.missing, self.free, self.lock], 60)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertLess(took, 5)


if __name__ == "__main__":
    unittest.main()
