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

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = ["Quenmoor", "Quenmoor1", "Lisvane2"]


def start_storage(port, db):
    storage = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "fiap_storage.py"), "--port", str(port), "--db", db],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # Notes on its standard error (a connection cap, say) may come before
    # the line that says it listens.
    for line in storage.stdout:
        print("[storage] " + line.rstrip(), flush=True)
        if "listening on" in line:
            break
    else:
        storage.wait()
        sys.exit("the storage service did not start (port %d in use?)" % port)

    def relay():
        for line in storage.stdout:
            print("[storage] " + line.rstrip(), flush=True)

    threading.Thread(target=relay, daemon=True).start()
    return storage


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

    storage = start_storage(options.port, options.db)
    try:
        for name in CLIENTS:
            program = os.path.join(options.bin, name)
            if not os.path.exists(program):
                continue
            print("\n$ " + name, flush=True)
            # No input: each program's closing key wait returns at once.
            run = subprocess.run([program], stdin=subprocess.DEVNULL, timeout=120)
            print("(exit status %d)" % run.returncode, flush=True)
        wait_for_reader(options.port)
    finally:
        storage.terminate()
        try:
            storage.wait(10)
        except subprocess.TimeoutExpired:
            storage.kill()
            storage.wait()


if __name__ == "__main__":
    main()
