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

from fiaptest.service import Service

CLIENTS = ["Quenmoor", "Quenmoor1", "Lisvane2"]


class StorageLog:
    """The storage's log (beside its database), shown a part at a time."""

    def __init__(self, path):
        self.path = path
        self.shown = os.path.getsize(path) if os.path.exists(path) else 0

    def show(self):
        with open(self.path, "rb") as log:
            log.seek(self.shown)
            text = log.read()
        self.shown += len(text)
        for line in text.decode("utf-8", "replace").splitlines():
            print("[storage] " + line, flush=True)


def wait_for_reader(port):
    """Names the storage's pages and waits, on a terminal, for Enter."""
    print("\nThe storage's pages: http://127.0.0.1:%d/" % port, flush=True)
    if not sys.stdin.isatty():
        print("(the input is not a terminal: the storage stops now)", flush=True)
        return
    print("The storage keeps running: open the page in a browser, then press Enter or Ctrl+C to stop it.",
          flush=True)
    try:
        sys.stdin.readline()
    except KeyboardInterrupt:
        # Ctrl+C reaches the storage too, which stops by itself.
        print(flush=True)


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
        log.show()
        sys.exit("%s (port %d in use?)" % (exc, options.port))
    print("[storage] listening on 127.0.0.1:%d" % storage.port, flush=True)
    try:
        for name in CLIENTS:
            program = os.path.join(options.bin, name)
            if not os.path.exists(program):
                continue
            print("\n$ " + name, flush=True)
            # No input: each program's closing key wait returns at once.
            run = subprocess.run([program], stdin=subprocess.DEVNULL, timeout=120)
            print("(exit status %d)" % run.returncode, flush=True)
            log.show()
        wait_for_reader(storage.port)
    finally:
        storage.stop()
        log.show()


if __name__ == "__main__":
    main()
