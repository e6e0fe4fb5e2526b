"""./run demo's program (tools/demo.py) driven by a test: in a session of
its own, its input a terminal (whose keys the test can press) or nothing,
its output read as it comes."""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
WAIT_SECONDS = 60


class DemoRun:
    def __init__(self, folder, terminal, bin_dir, port, env=None):
        command = [sys.executable, str(ROOT / "tools" / "demo.py"), "--bin", bin_dir,
                   "--port", str(port), "--db", os.path.join(folder, "demo.sqlite3")]
        self.keys, stdin = pty.openpty() if terminal else (None, subprocess.DEVNULL)
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)
        if terminal:
            os.close(stdin)
        self.output = b""

    def text(self):
        return self.output.decode("utf-8", "replace")

    def read_until(self, pattern, seconds=WAIT_SECONDS):
        """Whether a line matching the regular expression `pattern` comes in
        the output within the time."""
        deadline = time.monotonic() + seconds
        while not re.search(pattern, self.text(), re.M):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return False
            piece = os.read(self.proc.stdout.fileno(), 65536)
            if not piece:
                return False
            self.output += piece
        return True

    def ended(self, seconds):
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return False
        return True

    def close(self):
        """Ends the demo and its storage, whatever state they are in; the
        whole output."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(WAIT_SECONDS)
        self.output += self.proc.stdout.read()
        self.proc.stdout.close()
        if self.keys is not None:
            os.close(self.keys)
            self.keys = None
        return self.text()
