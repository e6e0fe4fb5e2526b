"""Runs the toolkit's clients against a local storage service, as a user
would, and shows what they print.

  python3 tools/demo.py --bin BUILD/bin --port PORT --db FILE

The programs must have been built for 127.0.0.1 and PORT. Then the demo
names the storage's pages and, with its input a terminal, keeps the storage
running until Enter (or the input's end) or Ctrl+C; otherwise it stops it at
once. Its database file keeps the readings.
"""

import argparse
import os
import subprocess
import sys
import threading

from fiaptest.service import Service

# The clients, each with the exchanges it makes with the storage.
CLIENTS = [("Quenmoor", 1), ("Quenmoor1", 1), ("Lisvane2", 1)]
# How often the storage's log is looked at, and how long a client's log
# lines are waited for after it ends (the storage writes a request's line
# once its answer is sent, which may be just after the client has read it).
POLL_S = 0.05
LOG_WAIT_S = 5

_output = threading.Lock()


def say(text):
    """A line of the demo's own, whole, in order with the storage's."""
    with _output:
        print(text, flush=True)


class StorageLog(threading.Thread):
    """The storage's log (beside its database), each line shown as soon as
    the storage has written it, among the programs' own output."""

    def __init__(self, path):
        super().__init__(name="storage log", daemon=True)
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.requests = 0  # the request lines shown so far
        self.shown = threading.Condition()
        self.stopping = threading.Event()

    def show_new_lines(self, pending):
        """Shows the whole lines written since the last look; returns the
        part of a line still being written."""
        try:
            with open(self.path, "rb") as log:
                log.seek(self.offset)
                data = log.read()
        except FileNotFoundError:
            return pending
        self.offset += len(data)
        *lines, pending = (pending + data).split(b"\n")
        for line in lines:
            say("[storage] " + line.decode("utf-8", "replace"))
        with self.shown:
            # A request's line begins with the client's address; the
            # others are the service's own (listening, stopped, warnings).
            self.requests += sum(1 for line in lines if line[:1].isdigit() or line.startswith(b"::"))
            self.shown.notify_all()
        return pending

    def run(self):
        pending = b""
        while not self.stopping.is_set():
            pending = self.show_new_lines(pending)
            self.stopping.wait(POLL_S)
        pending = self.show_new_lines(pending)
        if pending:
            say("[storage] " + pending.decode("utf-8", "replace"))

    def wait_for_requests(self, count):
        """Waits, bounded, until `count` request lines have been shown."""
        with self.shown:
            self.shown.wait_for(lambda: self.requests >= count, LOG_WAIT_S)

    def finish(self):
        """Shows the rest of the log, once the storage has stopped."""
        self.stopping.set()
        self.join()


def wait_for_reader(port):
    """Names the storage's pages and waits, on a terminal, for Enter."""
    say("\nThe storage's pages: http://127.0.0.1:%d/" % port)
    if not sys.stdin.isatty():
        say("(the input is not a terminal: the storage stops now)")
        return
    say("The storage keeps running: open the page in a browser, then press Enter or Ctrl+C to stop it.")
    try:
        sys.stdin.readline()
    except KeyboardInterrupt:
        # Ctrl+C reaches the storage too, which stops by itself.
        say("")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder of the built programs")
    parser.add_argument("--port", type=int, required=True, help="the storage port the programs were built for")
    parser.add_argument("--db", required=True, help="the storage's SQLite file")
    options = parser.parse_args()

    log = StorageLog(options.db + ".log")
    try:
        storage = Service(options.db, log.path, port=options.port)
    except RuntimeError as exc:
        log.start()
        log.finish()
        sys.exit("%s (port %d in use?)" % (exc, options.port))
    say("[storage] listening on 127.0.0.1:%d" % storage.port)
    log.start()
    try:
        expected = 0
        for name, exchanges in CLIENTS:
            program = os.path.join(options.bin, name)
            if not os.path.exists(program):
                continue
            say("\n$ " + name)
            # No input: each program's closing key wait returns at once.
            # Its output goes straight to the demo's, the storage's lines
            # among it as they come; the program's block ends once its
            # exchanges' lines are shown.
            run = subprocess.run([program], stdin=subprocess.DEVNULL, timeout=120)
            expected += exchanges
            log.wait_for_requests(expected)
            say("(exit status %d)" % run.returncode)
        wait_for_reader(storage.port)
    finally:
        storage.stop()
        log.finish()


if __name__ == "__main__":
    main()
