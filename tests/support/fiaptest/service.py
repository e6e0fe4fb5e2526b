"""The storage service run as a child process, and its SQLite file read as
its queries see it: the one way the storage tests, the round-trip test, the
load test and the demo start the service. Needs nothing beyond the standard
library."""

import selectors
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import fiapstorage

# The launcher beside the package that PYTHONPATH names.
LAUNCHER = Path(fiapstorage.__file__).resolve().parents[1] / "fiap_storage.py"
WAIT_SECONDS = 10


def read_settled(path, sql, args=(), seconds=WAIT_SECONDS):
    """The rows of `sql` on the service's SQLite file, read once every
    write it answered is in its readings table (a large one is moved there
    after its answer), in that same view; TimeoutError after `seconds`."""
    deadline = time.monotonic() + seconds
    db = sqlite3.connect(path, isolation_level=None)
    try:
        while True:
            db.execute("BEGIN")
            try:
                if db.execute("SELECT count(*) FROM answered").fetchone()[0] == 0:
                    return db.execute(sql, args).fetchall()
            finally:
                db.execute("COMMIT")
            if time.monotonic() > deadline:
                raise TimeoutError("answered writes still not in the readings after %g s" % seconds)
            time.sleep(0.02)
    finally:
        db.close()



def stored_readings(path):
    """Every reading in the SQLite file at `path` (a running service's, or
    a copy), [(point id, instant, offset, value)] in point id and time
    order, compacted or not and with answered writes still staged in
    their place: read through the store's interface, as export reads it
    beside a running service. The file's `reading` view shows only the
    readings not yet compacted."""
    from fiapstorage.stores import open_store
    store = open_store(str(path), read_only=True)
    try:
        with store.export() as found:
            return list(found.readings)
    finally:
        store.close()

class Service:
    """storage/fiap_storage.py on 127.0.0.1 (unless `options` name hosts)
    and `port` (0: one the system picks; None: no plain port), with its
    database at `db_path` and its log appended to `log_path`, under
    `python` (by default the one running this). `listeners` is how many
    "listening ..." lines its options make it print (a host and a port
    each, TLS ones after the plain ones): `addresses` holds them as
    (tls, host, port); `port` is the first plain one, `tls_port` the first
    TLS one."""

    def __init__(self, db_path, log_path, options=(), port=0, python=None, listeners=1):
        self.log = open(log_path, "ab")
        plain = [] if port is None else ["--port", str(port)]
        self.proc = subprocess.Popen(
            [python or sys.executable, str(LAUNCHER)] + plain + ["--db", str(db_path)] + list(options),
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
            bufsize=0)  # unbuffered: a line read leaves the next one to select
        self.addresses = []
        deadline = time.monotonic() + WAIT_SECONDS
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while len(self.addresses) < listeners:
                ready = sel.select(max(0, deadline - time.monotonic()))
                line = self.proc.stdout.readline().decode() if ready else ""
                tls = line.startswith("listening for TLS on ")
                if not (tls or line.startswith("listening on ")):
                    self.stop()
                    raise RuntimeError("the storage service did not start: %r" % line)
                host, _, port_text = line.split()[-1].rpartition(":")
                self.addresses.append((tls, host.strip("[]"), int(port_text)))
        self.port = next((port for tls, _, port in self.addresses if not tls), None)
        self.tls_port = next((port for tls, _, port in self.addresses if tls), None)

    def reset_peak_memory(self):
        # Writing 5 to clear_refs starts the peak resident size afresh.
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def peak_memory(self):
        """The service's peak resident memory so far, in bytes."""
        return self._memory("VmHWM:")

    def resident_memory(self):
        """The service's resident memory now, in bytes."""
        return self._memory("VmRSS:")

    def _memory(self, field):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no %s for the service" % field)

    def kill(self):
        self.proc.kill()
        self.proc.wait(WAIT_SECONDS)

    def stop(self):
        """SIGTERM, a bounded wait, then kill; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(3 * WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT_SECONDS)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode
