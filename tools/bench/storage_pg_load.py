#!/usr/bin/python3
"""The storage service on PostgreSQL under load; a part of `./run bench`.

It starts a PostgreSQL server of its own (Debian's postgresql package, in a
temporary folder, as the tests do: tests/storage/pgserver.py) with its
usual durability (fsync, synchronous commit), and measures in one run:

- two service processes (fronts) on one PostgreSQL database, 64 gateways
  spread over them, each write a request of two readings on a connection
  of its own: writes per second, the 50th and 99th percentile of a write's
  time from connect to whole answer, and the writes lost (not answered OK,
  or answered OK and not in the database);
- the same load on one front with an SQLite file, beside it;
- the two fronts again, one of them killed with SIGKILL part-way through:
  its gateways send the write that failed, and those after it, to the
  other front, as a proxy in front of them would; every write answered OK
  must be stored, and none may be stored in part.

It prints a Markdown table on standard output; progress goes to standard
error. The exit status is 0 when every measurement could be made, whether
or not each goal was met.

  /usr/bin/python3 tools/bench/storage_pg_load.py [--writes N] [--gateways N]
"""

import argparse
import asyncio
import os
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "storage"))
import pgserver  # noqa: E402
from storage_load import POINT_SET, exchange, gateway_write, percentile, yes  # noqa: E402
from storage_child import Service  # noqa: E402
from storage_service.messages import parse_time  # noqa: E402

GOAL_WRITES_PER_S = 3000
GOAL_P99_MS = 100

# The server's settings for a machine of two cores shared with the fronts
# and the load; durability stays as PostgreSQL ships it.
SERVER_SETTINGS = ("shared_buffers=128MB", "max_wal_size=1GB", "checkpoint_timeout=15min")


def processor_seconds(pids):
    """User and system time so far of these processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue  # ended: its time is lost to the count
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def server_pids(server):
    """The postmaster and every process it has started."""
    with open(os.path.join(server.folder, "data", "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        pids.append(int(name))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return pids


class ProcessorTime:
    """Processor time taken during a load by the fronts, the PostgreSQL
    server (if any) and this process (the gateways)."""

    def __init__(self, fronts, server=None):
        self.fronts = [front.proc.pid for front in fronts]
        self.server = server

    def now(self):
        server = processor_seconds(server_pids(self.server)) if self.server else 0.0
        own = os.times()
        return processor_seconds(self.fronts), server, own.user + own.system

    def start(self):
        self.started = self.now()

    def per_write(self, writes):
        """Milliseconds of processor time per write: (fronts, server, gateways)."""
        return tuple((b - a) * 1000 / writes for a, b in zip(self.started, self.now()))


def progress(text):
    print("storage_pg_load: " + text, file=sys.stderr, flush=True)


class Gateways:
    """64 gateways (or as many as asked), gateway g on front g mod the
    number of fronts, each writing its share one write after another."""

    def __init__(self, fronts, gateways, writes):
        self.fronts = list(fronts)
        self.gateways = gateways
        self.per_gateway = writes // gateways
        self.latencies = []
        self.answered = set()  # (gateway, n)
        self.failed = []
        self.moved = 0  # writes sent again through another front

    async def gateway(self, g):
        front = g % len(self.fronts)
        for n in range(self.per_gateway):
            data = gateway_write(g, n)
            started = time.perf_counter()
            for attempt in range(len(self.fronts)):
                try:
                    status, body = await exchange(self.fronts[front].port, data)
                except (OSError, asyncio.IncompleteReadError):
                    if self.fronts[front].proc.poll() is None or attempt + 1 == len(self.fronts):
                        ok = False
                        break
                    # That front is gone: the next one takes this write, and
                    # this gateway's writes from now on.
                    front = (front + 1) % len(self.fronts)
                    self.moved += 1
                    continue
                ok = status == 200 and b"<OK/>" in body
                break
            self.latencies.append(time.perf_counter() - started)
            if ok:
                self.answered.add((g, n))
            else:
                self.failed.append((g, n))

    async def run(self, kill_after=None):
        started = time.perf_counter()
        tasks = [asyncio.ensure_future(self.gateway(g)) for g in range(self.gateways)]
        if kill_after is not None:
            await asyncio.sleep(kill_after)
            self.fronts[0].kill()
        await asyncio.gather(*tasks)
        return time.perf_counter() - started

    @property
    def total(self):
        return self.per_gateway * self.gateways


def gateway_writes(rows):
    """{(gateway, n): set of point names} of the stored gateway readings;
    write n of a gateway is stamped n seconds into 2012-04-01."""
    first = int(parse_time("2012-04-01T00:00:00+09:00")[0])
    writes = {}
    for point_id, instant in rows:
        point_set, _, name = point_id.rpartition("/")
        gateway = int(point_set.rsplit("/g", 1)[1])
        writes.setdefault((gateway, int(instant) - first), set()).add(name)
    return writes


def pg_rows(url):
    import psycopg
    with psycopg.connect(url) as db:
        return db.execute("SELECT point_id, instant FROM fiap_reading WHERE point_id LIKE %s",
                          (POINT_SET + "g%",)).fetchall()


def sqlite_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT point_id, instant FROM reading WHERE point_id LIKE ?",
                          (POINT_SET + "g%",)).fetchall()


def load_rows(load, elapsed, stored):
    rate = load.total / elapsed
    p50, p99 = percentile(load.latencies, 50) * 1000, percentile(load.latencies, 99) * 1000
    whole = sum(1 for names in stored.values() if names == {"Temperature", "DIPSW"})
    lost = len(load.failed) + len(load.answered - set(k for k, v in stored.items() if len(v) == 2))
    return {
        "rate": "%.0f" % rate, "p50": "%.1f ms" % p50, "p99": "%.1f ms" % p99,
        "lost": "%d (%d not answered OK, %d of %d stored)" % (lost, len(load.failed), whole, load.total),
        "met": (rate >= GOAL_WRITES_PER_S, p99 <= GOAL_P99_MS, lost == 0), "seconds": elapsed,
    }


async def measure(args, folder):
    progress("starting PostgreSQL")
    server = pgserver.PostgresServer(SERVER_SETTINGS)
    try:
        url = server.create_database("load")
        fronts = [Service(url, os.path.join(folder, "front-%d.log" % i)) for i in range(2)]
        try:
            progress("%d gateways writing %d requests of 2 readings through 2 fronts on PostgreSQL"
                     % (args.gateways, args.writes))
            load = Gateways(fronts, args.gateways, args.writes)
            clock = ProcessorTime(fronts, server)
            clock.start()
            elapsed = await load.run()
            pg_cpu = clock.per_write(load.total)
            pg = load_rows(load, elapsed, gateway_writes(pg_rows(url)))
        finally:
            for front in fronts:
                front.stop()

        db = os.path.join(folder, "load.sqlite3")
        front = Service(db, db + ".log")
        try:
            progress("the same load through 1 front on SQLite")
            load = Gateways([front], args.gateways, args.writes)
            clock = ProcessorTime([front])
            clock.start()
            elapsed = await load.run()
            lite_cpu = clock.per_write(load.total)
            lite = load_rows(load, elapsed, gateway_writes(sqlite_rows(db)))
        finally:
            front.stop()

        url = server.create_database("killed")
        fronts = [Service(url, os.path.join(folder, "killed-%d.log" % i)) for i in range(2)]
        try:
            progress("the load through 2 fronts on PostgreSQL, one killed after %.1f s" % args.kill_after)
            kill = Gateways(fronts, args.gateways, args.writes)
            await kill.run(kill_after=args.kill_after)
            stored = gateway_writes(pg_rows(url))
        finally:
            for front in fronts:
                front.stop()
    finally:
        server.stop()

    rows = [
        ("writes per second (%d writes, %d gateways; %.1f s and %.1f s)"
         % (args.writes, args.gateways, pg["seconds"], lite["seconds"]),
         pg["rate"], lite["rate"], "≥ %d" % GOAL_WRITES_PER_S, yes(pg["met"][0])),
        ("write time, 50th percentile", pg["p50"], lite["p50"], "", ""),
        ("write time, 99th percentile", pg["p99"], lite["p99"], "≤ %d ms" % GOAL_P99_MS, yes(pg["met"][1])),
        ("writes lost", pg["lost"], lite["lost"], "0", yes(pg["met"][2])),
        ("processor time per write: the fronts", "%.2f ms" % pg_cpu[0], "%.2f ms" % lite_cpu[0], "", ""),
        ("processor time per write: the PostgreSQL server", "%.2f ms" % pg_cpu[1], "", "", ""),
        ("processor time per write: the gateways (this process)", "%.2f ms" % pg_cpu[2], "%.2f ms" % lite_cpu[2],
         "", ""),
    ]
    answered_lost = len(kill.answered - set(k for k, v in stored.items() if len(v) == 2))
    partial = sum(1 for names in stored.values() if len(names) != 2)
    rows += [
        ("kill -9 of one front after %.1f s: writes answered OK (of %d; %d sent again through the other front)"
         % (args.kill_after, kill.total, kill.moved), "%d" % len(kill.answered), "", "", ""),
        ("kill -9 of one front: answered writes lost", "%d" % answered_lost, "", "0", yes(answered_lost == 0)),
        ("kill -9 of one front: writes stored in part", "%d" % partial, "", "0", yes(partial == 0)),
    ]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateways", type=int, default=64)
    parser.add_argument("--writes", type=int, default=16000, help="writes in all, in each load (default 16000)")
    parser.add_argument("--kill-after", type=float, default=1.0,
                        help="seconds into the load at which one front is killed (default 1)")
    args = parser.parse_args()
    try:
        import uvloop  # the load's own clients take less of the processors with it
        uvloop.install()
    except ImportError:
        pass
    with tempfile.TemporaryDirectory(prefix="storage_pg_load.") as folder:
        rows = asyncio.run(measure(args, folder))
    print("| measure | PostgreSQL, 2 fronts | SQLite, 1 front | goal | met |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
