#!/usr/bin/env python3
"""Years of a building's readings: the storage beside InfluxDB 1.6 and
VictoriaMetrics 1.79 (Debian's packages, where this release has them), on
the same readings, in one run.

500 points with ids such as
http://bems.example.jp/building-a/floor03/ahu-2/supply-air-temperature, a
reading a minute each, numeric text with two decimals, sent in time order
as gateways send them (every point at each minute). The storage imports
them with `fiap write --csv` (in ten parts, so that the last tenth's pace
shows beside the first's), InfluxDB and VictoriaMetrics through their own
HTTP write APIs from one client. Each runs on a loopback port with its
data in a folder of its own, and is stopped after. The storage runs twice:
on an SQLite file, and on a PostgreSQL server of its own (as the tests
start one), where the bytes settled are those of its readings' tables,
indexes included, once vacuumed, not the server's folder with its
write-ahead log (--without postgresql leaves it out).

Rows: import readings/s (whole, and the last tenth against the first),
bytes on disk a reading settled (the folder's files once its server has
stopped, having written out what it kept in memory) and at the peak
during the import (sampled every 0.1 s), a day of one point, the latest of all
500, a small write right after the import, and the storage's peak memory.
For the storage also: a gateway's small write (one reading, a connection
each) every GATEWAY_EVERY_S beside the running import, its p99 and its
longest; and what a write waits for at most behind one of the writer's
checkpoints: the time to copy the log's bound of pages into the database
file, timed on a copy of the settled file. Each goal is printed with
whether this run's figures meet it.

Run:  /usr/bin/python3 tools/bench/history.py [--readings 2000000] [--fiap build/.../fiap]
(20,000,000 readings: --readings 20000000; takes about ten times as long.)
"""

import argparse
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "storage"))

from fiaptest.service import Service  # noqa: E402
from fiaptest.wire import exchange, queryrq_query, write_request  # noqa: E402
from fiapstorage.stores import sqlite  # noqa: E402

POINTS = 500
FIRST_MINUTE = 1767193200  # 2025-12-31T15:00:00Z: 2026-01-01T00:00:00+09:00
STEP_TIMEOUT_S = 3600
BATCH_LINES = 5000
GOAL_SQLITE_BYTES = 3.0
GOAL_POSTGRESQL_BYTES = 30.0
GOAL_PEAK_RATIO = 2.0
GOAL_LAST_TENTH = 0.8
GOAL_IMPORT_SHARE, GOAL_IMPORT_SHARE_TEXT = 0.5, "half"
# A gateway's small write beside the import: one every GATEWAY_EVERY_S, at
# most GATEWAY_WRITES; the goal for its p99.
GATEWAY_EVERY_S = 0.05
GATEWAY_WRITES = 20000
GOAL_GATEWAY_P99_S = 0.1
# Checkpoints of the log's bound timed on a copy of the settled file.
CHECKPOINT_RUNS = 5


class BenchError(Exception):
    pass


def progress(text):
    print("history: " + text, file=sys.stderr, flush=True)


def point_id(p):
    return "http://bems.example.jp/building-a/floor%02d/ahu-%d/supply-air-temperature" % (p // 10 + 1, p % 10)


def readings(count):
    """(point index, unix seconds, value text) in time order, every point
    at each minute; each point's values wander by a hundredth at a time."""
    rnd = random.Random(1888)
    level = [2000 + 37 * p % 700 for p in range(POINTS)]  # hundredths
    for m in range(count // POINTS):
        for p in range(POINTS):
            level[p] += rnd.choice((-1, 0, 0, 1))
            yield p, FIRST_MINUTE + 60 * m, "%d.%02d" % divmod(level[p], 100)


def time_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+09:00", time.gmtime(seconds + 9 * 3600))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def folder_bytes(folder):
    total = 0
    for base, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(base, name)).st_blocks * 512
            except OSError:
                pass
    return total


class PeakSize:
    """The largest size of a folder's files while it runs, every 0.1 s."""

    def __init__(self, folder):
        self.folder, self.peak, self.stop = folder, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while not self.stop.wait(0.1) and time.monotonic() < deadline:
            self.peak = max(self.peak, folder_bytes(self.folder))

    def end(self):
        self.stop.set()
        self.thread.join()
        return max(self.peak, folder_bytes(self.folder))


def settled_bytes(folder, quiet_s=3.0, limit_s=300.0):
    """The folder's size once it has not changed for quiet_s."""
    deadline = time.monotonic() + limit_s
    last, since = folder_bytes(folder), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        size = folder_bytes(folder)
        if size != last:
            last, since = size, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            break
    return last


def timed(function, runs=5):
    """The median seconds of `runs` calls."""
    times = []
    for _ in range(runs):
        start = time.monotonic()
        function()
        times.append(time.monotonic() - start)
    return statistics.median(times)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Gateway:
    """A gateway writing one reading at a time, a connection each, every
    GATEWAY_EVERY_S while it runs: the seconds each write took to be
    answered."""

    def __init__(self, port):
        self.port, self.times, self.stop = port, [], threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        gateway = "http://bems.example.jp/building-a/gateway/heartbeat"
        deadline = time.monotonic() + STEP_TIMEOUT_S
        for n in range(GATEWAY_WRITES):
            if self.stop.wait(GATEWAY_EVERY_S) or time.monotonic() > deadline:
                return
            start = time.monotonic()
            try:
                answer = exchange(self.port, write_request([(gateway, time_text(FIRST_MINUTE + n), "1")]))
            except Exception as exc:  # reported by end()
                self.error = exc
                return
            if answer.error() is not None:
                self.error = BenchError("a gateway's write was refused: %s" % (answer.error(),))
                return
            self.times.append(time.monotonic() - start)

    def end(self):
        self.stop.set()
        self.thread.join()
        if self.error is not None:
            raise BenchError("a gateway's write beside the import: %s" % self.error)
        if not self.times:
            raise BenchError("no gateway's write was answered during the import")
        return percentile(self.times, 0.99), max(self.times), len(self.times)


def checkpoint_wait(path, pages):
    """The median seconds that a checkpoint of `pages` pages of the log
    takes on a copy of the database at `path` (synced, as the store's):
    what a write that comes just after the commit that reached the bound
    waits for."""
    import sqlite3
    folder = tempfile.mkdtemp(prefix="checkpoint-", dir=os.path.dirname(path))
    try:
        copy = os.path.join(folder, "copy.sqlite3")
        shutil.copyfile(path, copy)
        db = sqlite3.connect(copy, isolation_level=None)
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("PRAGMA synchronous = FULL")
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("CREATE TABLE scratch (n INTEGER PRIMARY KEY, data BLOB)")
        rnd = random.Random(7)
        times = []
        for run in range(CHECKPOINT_RUNS):
            # About `pages` pages of changes, spread over the file as the
            # import's are: rows of one page each, and a sample of them
            # rewritten.
            db.execute("BEGIN")
            db.executemany("INSERT OR REPLACE INTO scratch (n, data) VALUES (?, ?)",
                           [(rnd.randrange(4 * pages), rnd.randbytes(3900)) for _ in range(pages)])
            db.execute("COMMIT")
            start = time.monotonic()
            busy, logged, copied = db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
            times.append(time.monotonic() - start)
            if busy or copied != logged:
                raise BenchError("the timed checkpoint did not copy the whole log (%d of %d)" % (copied, logged))
        db.close()
        return statistics.median(times)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        data = answer.read()
        if answer.status >= 300:
            raise BenchError("%s %s: %d %s" % (method, path[:80], answer.status, data[:300]))
        return data
    finally:
        conn.close()


def wait_port(port, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise BenchError("%s did not listen on port %d" % (what, port))


# --------------------------------------------------------------- the storage

# The rows that the PostgreSQL store's compaction has yet to pack into
# blocks: those in an hour before the hour of their point's newest row.
ROWS_TO_COMPACT = (
    "SELECT count(*) FROM fiap_sample AS s JOIN (SELECT point, max(instant) AS newest FROM fiap_sample GROUP BY point)"
    " AS n ON n.point = s.point WHERE left(s.instant, 12)::bigint / 3600 < left(n.newest, 12)::bigint / 3600")


def compacted(url, limit_s=STEP_TIMEOUT_S):
    """Waits until the service has compacted every point's past hours into
    blocks: the seconds that took."""
    import psycopg
    start = time.monotonic()
    with psycopg.connect(url, autocommit=True) as db:
        while db.execute(ROWS_TO_COMPACT).fetchone()[0]:
            if time.monotonic() - start > limit_s:
                raise BenchError("the storage did not compact its readings within %d s" % limit_s)
            time.sleep(0.5)
    return time.monotonic() - start


def database_bytes(url):
    """The bytes of the readings' tables of a PostgreSQL database (rows,
    blocks and points), their indexes and TOAST included, once compaction
    has caught up and they are vacuumed (as autovacuum leaves them)."""
    import psycopg
    with psycopg.connect(url, autocommit=True) as db:
        db.execute("VACUUM")
        return db.execute("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class AS c"
                          " JOIN pg_namespace AS n ON n.oid = c.relnamespace"
                          " WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'm')").fetchone()[0]


def postgresql_installed():
    try:
        import psycopg  # noqa: F401
        from fiaptest.pgserver import server_programs
        server_programs()
    except Exception:
        return False
    return True


def storage(args, folder, count, postgresql=False):
    tenths = []
    parts = [os.path.join(folder, "part-%d.csv" % n) for n in range(10)]
    files = [open(path, "w", encoding="utf-8", newline="") for path in parts]
    per_part = count // 10
    for n, (p, seconds, value) in enumerate(readings(count)):
        out = files[min(9, n // per_part)]
        if out.tell() == 0:
            out.write("point_id,time,value\r\n")
        out.write("%s,%s,%s\r\n" % (point_id(p), time_text(seconds), value))
    for out in files:
        out.close()
    data = os.path.join(folder, "db")
    os.mkdir(data)
    server = None
    if postgresql:
        from fiaptest.pgserver import PostgresServer
        server = PostgresServer()
        db = server.create_database("history")
    else:
        db = os.path.join(data, "history.sqlite3")
    try:
        service = Service(db, os.path.join(folder, "service.log"), python="/usr/bin/python3")
    except BaseException:
        if server:
            server.stop()
        raise
    try:
        # A PostgreSQL server's folder holds its log ahead and catalogs
        # whatever it keeps: its readings' tables are measured instead.
        peak = PeakSize(data) if server is None else None
        gateway = Gateway(service.port)
        start = time.monotonic()
        for path in parts:
            began = time.monotonic()
            result = subprocess.run([args.fiap, "write", "--storage", "http://127.0.0.1:%d" % service.port,
                                     "--csv", path], stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=STEP_TIMEOUT_S)
            if result.returncode != 0:
                raise BenchError("fiap write ended with status %d: %s" % (result.returncode, result.stderr[-300:]))
            tenths.append(time.monotonic() - began)
            os.unlink(path)
        seconds = time.monotonic() - start
        gateway_p99, gateway_max, gateway_writes = gateway.end()
        small = timed(lambda: exchange(service.port, write_request(
            [(point_id(0), time_text(FIRST_MINUTE + 60 * (count // POINTS)), "20.00")])), runs=1)
        if server is None:
            settled_bytes(data)
        else:
            progress("compacted %.1f s after the import" % compacted(db))
        day = (FIRST_MINUTE + 86400, FIRST_MINUTE + 2 * 86400)
        keys = ['id="%s" attrName="time" gteq="%s" lt="%s"' % (point_id(7), time_text(day[0]), time_text(day[1]))]
        day_s = median_of(checked(lambda: exchange(service.port, queryrq_query(*keys)), fiap_values, 1440,
                              "the storage, a day"))
        latest = ['id="%s" attrName="time" select="maximum"' % point_id(p) for p in range(POINTS)]
        latest_s = median_of(checked(lambda: exchange(service.port, queryrq_query(*latest)), fiap_values, POINTS,
                                 "the storage, the latest"))
        memory = service.peak_memory()
        service.stop()
        checkpoint = None
        if server is None:
            peak_bytes = peak.end()
            settled = folder_bytes(data)
            checkpoint = checkpoint_wait(db, sqlite.WAL_CHECKPOINT_PAGES)
        else:
            peak_bytes, settled = None, database_bytes(db)
    finally:
        service.stop()
        if server:
            server.stop()
    return dict(rate=count / seconds, tenth=tenths[0] / tenths[-1], settled=settled / count,
                peak=None if peak_bytes is None else peak_bytes / count,
                day=day_s, latest=latest_s, small=small, memory=memory, gateway_p99=gateway_p99,
                gateway_max=gateway_max, gateway_writes=gateway_writes, checkpoint=checkpoint)


def fiap_values(answer):
    if answer.error() is not None:
        raise BenchError("the storage answered %s" % (answer.error(),))
    return sum(len(values) for _, values in answer.points())


# ------------------------------------------------------------------ InfluxDB

INFLUX_CONFIG = """reporting-disabled = true
bind-address = "127.0.0.1:%(rpc)d"
[meta]
  dir = "%(dir)s/meta"
[data]
  dir = "%(dir)s/data"
  wal-dir = "%(dir)s/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:%(port)d"
  log-enabled = false
"""


def influxdb(folder, count):
    data = os.path.join(folder, "influxdb")
    os.mkdir(data)
    port = free_port()
    config = os.path.join(folder, "influxdb.conf")
    with open(config, "w") as f:
        f.write(INFLUX_CONFIG % {"dir": data, "port": port, "rpc": free_port()})
    proc = subprocess.Popen(["influxd", "-config", config], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(folder, "influxdb.log"), "wb"))
    try:
        wait_port(port, "influxd")
        request(port, "POST", "/query?" + urllib.parse.urlencode({"q": "CREATE DATABASE bench"}))

        def write(lines):
            request(port, "POST", "/write?db=bench&precision=s", "\n".join(lines).encode())
        return measured(data, count, write,
                        lambda p, seconds, value: "reading,point=%s value=%s %d" % (
                            point_id(p).replace(",", "\\,"), value, seconds),
                        checked(lambda day: request(port, "GET", "/query?" + urllib.parse.urlencode({
                            "db": "bench", "q": "SELECT value FROM reading WHERE point = '%s' AND time >= %ds AND"
                                                " time < %ds" % (point_id(7), day[0], day[1])})),
                                influx_values, 1440, "InfluxDB, a day"),
                        checked(lambda: request(port, "GET", "/query?" + urllib.parse.urlencode({
                            "db": "bench", "q": "SELECT last(value) FROM reading GROUP BY point"})),
                                influx_values, POINTS, "InfluxDB, the latest"), stopper(proc))
    finally:
        stopper(proc)()


# ----------------------------------------------------------- VictoriaMetrics

def victoria_metrics(folder, count):
    data = os.path.join(folder, "victoria-metrics")
    port = free_port()
    binary = shutil.which("victoria-metrics") or "/usr/bin/victoria-metrics"
    proc = subprocess.Popen([binary, "-storageDataPath=" + data, "-httpListenAddr=127.0.0.1:%d" % port,
                             "-retentionPeriod=100y", "-search.latencyOffset=0s"],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "vm.log"), "wb"))
    try:
        wait_port(port, "victoria-metrics")
        end = FIRST_MINUTE + 60 * (count // POINTS)

        def write(lines):
            request(port, "POST", "/api/v1/import/prometheus", "\n".join(lines).encode())

        def flush():
            request(port, "GET", "/internal/force_flush")
        return measured(data, count, write,
                        lambda p, seconds, value: 'reading{point="%s"} %s %d' % (point_id(p), value, seconds * 1000),
                        checked(lambda day: request(port, "GET", "/api/v1/export?" + urllib.parse.urlencode({
                            "match[]": 'reading{point="%s"}' % point_id(7), "start": day[0], "end": day[1] - 1})),
                                vm_export_values, 1440, "VictoriaMetrics, a day", before=flush),
                        checked(lambda: request(port, "GET", "/api/v1/query?" + urllib.parse.urlencode({
                            "query": "last_over_time(reading[1h])", "time": end})),
                                vm_query_values, POINTS, "VictoriaMetrics, the latest", before=flush),
                        stopper(proc), flush)
    finally:
        stopper(proc)()


def checked(query, counted, expected, what, before=None):
    """A function that runs query and gives the seconds it took, and fails
    unless counted(its answer) is `expected`: a figure for a wrong answer
    is not one. Only the query is timed: before() (a flush, say) runs
    before the clock starts, and the answer is read for its count after
    it stops, each client reading its own kind of answer at its own pace."""
    def run(*args):
        if before is not None:
            before()
        start = time.monotonic()
        answer = query(*args)
        seconds = time.monotonic() - start
        found = counted(answer)
        if found != expected:
            raise BenchError("%s: %d readings answered, %d expected" % (what, found, expected))
        return seconds
    return run


def median_of(timing, runs=5):
    """The median of `runs` calls of timing(), each giving its own seconds."""
    return statistics.median(timing() for _ in range(runs))


def stopper(proc):
    """Stops a database server cleanly (it writes what it holds in memory
    to its files), once."""
    def stop():
        if proc.poll() is None:
            proc.terminate()
            proc.wait(120)
    return stop


def measured(data, count, write, line, day_query, latest_query, stop, flush=None):
    peak = PeakSize(data)
    tenths = []
    start = began = time.monotonic()
    batch = []
    per_part = count // 10
    for n, reading in enumerate(readings(count)):
        batch.append(line(*reading))
        if len(batch) == BATCH_LINES:
            write(batch)
            batch = []
        if (n + 1) % per_part == 0:
            if batch:
                write(batch)
                batch = []
            tenths.append(time.monotonic() - began)
            began = time.monotonic()
    if batch:
        write(batch)
    seconds = time.monotonic() - start
    small = timed(lambda: write([line(0, FIRST_MINUTE + 60 * (count // POINTS), "20.00")]), runs=1)
    if flush is not None:
        flush()  # what the database holds in memory goes to its files
    settled_bytes(data)
    day = (FIRST_MINUTE + 86400, FIRST_MINUTE + 2 * 86400)
    day_s, latest_s = median_of(lambda: day_query(day)), median_of(latest_query)
    # Settled: what the files hold once the server has stopped, having
    # written out what it kept in memory.
    stop()
    peak_bytes = peak.end()
    settled = folder_bytes(data)
    return dict(rate=count / seconds, tenth=tenths[0] / tenths[-1], settled=settled / count, peak=peak_bytes / count,
                day=day_s, latest=latest_s, small=small, memory=None)


def influx_values(answer):
    return sum(len(series["values"]) for result in json.loads(answer)["results"]
               for series in result.get("series", []))


def vm_export_values(answer):
    return sum(len(json.loads(line)["values"]) for line in answer.splitlines() if line.strip())


def vm_query_values(answer):
    return len(json.loads(answer)["data"]["result"])


# ---------------------------------------------------------------------- main

def goal(text, met, figure):
    print("\nGoal: %s: %s (%s)." % (text, "met" if met else "**not met**", figure))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readings", type=int, default=2000000, help="readings to import (default 2,000,000)")
    parser.add_argument("--without", action="append", default=[],
                        choices=("storage", "postgresql", "influxdb", "victoria-metrics"),
                        help="leave a system out (may be repeated)")
    parser.add_argument("--fiap", default=os.path.join(ROOT, "build", "bench-loopback", "bin", "fiap"),
                        help="the fiap program that imports into the storage")
    args = parser.parse_args()
    if args.readings < POINTS * 2 * 24 * 60:
        sys.exit("history: at least %d readings (two days of the building)" % (POINTS * 2 * 24 * 60))
    if not os.access(args.fiap, os.X_OK):
        sys.exit("history: no fiap program at %s (build it, or name it with --fiap)" % args.fiap)
    systems = [] if "storage" in args.without else [
        ("this storage, SQLite", lambda folder: storage(args, folder, args.readings))]
    missing = []
    if "postgresql" not in args.without:
        if postgresql_installed():
            systems.append(("this storage, PostgreSQL",
                            lambda folder: storage(args, folder, args.readings, postgresql=True)))
        else:
            missing.append("this storage, PostgreSQL (postgresql, python3-psycopg)")
    for name, binary, function in (("InfluxDB 1.6", "influxd", influxdb),
                                   ("VictoriaMetrics 1.79", "victoria-metrics", victoria_metrics)):
        if binary.replace("influxd", "influxdb") in args.without:
            continue
        if shutil.which(binary):
            systems.append((name, lambda folder, f=function: f(folder, args.readings)))
        else:
            missing.append(name)
    results = []
    for name, function in systems:
        progress("%s: %d readings" % (name, args.readings))
        with tempfile.TemporaryDirectory(prefix="history-") as folder:
            results.append((name, function(folder)))
    print("%d readings of %d points, a reading a minute each, imported in time order.\n" % (args.readings, POINTS))
    print("| system | import readings/s | last tenth / first | bytes a reading, settled | at the peak |"
          " a day of one point | latest of all %d | small write after | peak memory |" % POINTS)
    print("|---|---|---|---|---|---|---|---|---|")
    for name, r in results:
        print("| %s | %.0f | %.2f | %.2f | %s | %.1f ms | %.1f ms | %.1f ms | %s |" % (
            name, r["rate"], r["tenth"], r["settled"], "—" if r["peak"] is None else "%.2f" % r["peak"],
            r["day"] * 1000, r["latest"] * 1000,
            r["small"] * 1000, "%.0f MB" % (r["memory"] / 1e6) if r["memory"] else "—"))
    for name in missing:
        print("\n%s: not installed (its Debian package is not in this release, or ./run install bench has not "
              "run)." % name)
    vm = dict(results).get("VictoriaMetrics 1.79")
    if "storage" not in args.without:
        ours = results[0][1]
        goal("at most %.0f bytes a reading settled on SQLite" % GOAL_SQLITE_BYTES,
             ours["settled"] <= GOAL_SQLITE_BYTES, "%.2f" % ours["settled"])
        goal("the peak during the import at most %.0f times the settled size on SQLite" % GOAL_PEAK_RATIO,
             ours["peak"] <= GOAL_PEAK_RATIO * ours["settled"], "%.2f times" % (ours["peak"] / ours["settled"]))
        goal("the last tenth of the import at least %.1f of the first's pace on SQLite (the goal is set for"
             " 20,000,000 readings; here %s)" % (GOAL_LAST_TENTH, format(args.readings, ",")),
             ours["tenth"] >= GOAL_LAST_TENTH, "%.2f" % ours["tenth"])
        if vm is not None:
            goal("an import at least %s VictoriaMetrics' readings/s on SQLite" % GOAL_IMPORT_SHARE_TEXT,
                 ours["rate"] >= GOAL_IMPORT_SHARE * vm["rate"], "%.2f of it" % (ours["rate"] / vm["rate"]))
    if vm is not None:
        for name, r in results:
            if name.startswith("this storage"):
                for what, key in (("a day of one point", "day"), ("the latest of all %d points" % POINTS, "latest")):
                    goal("%s no slower than VictoriaMetrics' answer, on %s" % (what, name[len("this storage, "):]),
                         r[key] <= vm[key], "%.1f times its time" % (r[key] / vm[key]))
    for name, r in results:
        if name == "this storage, PostgreSQL":
            goal("at most %.0f bytes a reading settled on PostgreSQL (its readings' tables, vacuumed)"
                 % GOAL_POSTGRESQL_BYTES, r["settled"] <= GOAL_POSTGRESQL_BYTES, "%.2f" % r["settled"])
    ours = [(name, r) for name, r in results if name.startswith("this storage")]
    if ours:
        print("\n| beside the import | a gateway's small write, p99 (one every %.0f ms) | its longest |"
              " a checkpoint of the -wal's bound (%d pages), median of %d |" % (
                  GATEWAY_EVERY_S * 1000, sqlite.WAL_CHECKPOINT_PAGES, CHECKPOINT_RUNS))
        print("|---|---|---|---|")
        for name, r in ours:
            print("| %s | %.1f ms (%d writes) | %.1f ms | %s |" % (
                name, r["gateway_p99"] * 1000, r["gateway_writes"], r["gateway_max"] * 1000,
                "—" if r["checkpoint"] is None else "%.1f ms" % (r["checkpoint"] * 1000)))
        for name, r in ours:
            goal("a gateway's small write beside the import, p99 at most %.0f ms, on %s" % (
                GOAL_GATEWAY_P99_S * 1000, name[len("this storage, "):]),
                r["gateway_p99"] <= GOAL_GATEWAY_P99_S, "%.1f ms" % (r["gateway_p99"] * 1000))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as exc:
        sys.exit("history: %s" % exc)
