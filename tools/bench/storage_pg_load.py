#!/usr/bin/python3
"""The storage service on PostgreSQL under load; a part of `./run bench`.

It starts a PostgreSQL server of its own (Debian's postgresql package, in a
temporary folder, as the tests do: tests/support/fiaptest/pgserver.py) with its
usual durability (fsync, synchronous commit), and measures in one run:

- throughput: two service processes (fronts) on one PostgreSQL database,
  and two wrk processes at once, one on each front with 32 connections
  (64 in all), each request a gateway's write of two readings
  (storage_write.lua), for a fixed time; in two shapes: kept-alive
  connections, and a connection of its own for every write (each request
  says "Connection: close", and wrk connects again after each answer).
  Writes answered OK per second, wrk's 50th and 99th percentile of a
  write's time, the writes lost (not answered OK, or answered OK and not
  stored whole), the TCP connections accepted meanwhile, and the
  processor time per write of the fronts, the server and wrk;
- the same load on one front with an SQLite file, beside it;
- the two fronts again under 64 gateways of this script's own, each write
  on a connection of its own, one front killed with SIGKILL part-way
  through: its gateways send the write that failed, and those after it,
  to the other front, as a proxy in front of them would; every write
  answered OK must be stored, and none may be stored in part.

It prints a Markdown table on standard output; progress goes to standard
error. The exit status is 0 when every measurement could be made, whether
or not each goal was met.

  PYTHONPATH=storage:tests/support /usr/bin/python3 tools/bench/storage_pg_load.py [--seconds N] [--connections N] [--writes N] [--gateways N]
"""

import argparse
import asyncio
import bisect
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from fiaptest import pgserver
from fiaptest.service import Service
from storage_load import (POINT_SET, SERVICE_PATH, STEP_TIMEOUT_S, WRK_POINT_SET, BenchError, exchange,
                          gateway_write, loop_factory, print_table, yes)

from fiapstorage.instant import parse_time
from fiapstorage.stores import open_store

HERE = os.path.dirname(os.path.abspath(__file__))

GOAL_WRITES_PER_S = 3000
GOAL_P99_MS = 100

# The server's settings for a machine of two cores shared with the fronts
# and the load; durability stays as PostgreSQL ships it.
SERVER_SETTINGS = ("shared_buffers=128MB", "max_wal_size=1GB", "checkpoint_timeout=15min")

WRK_SCRIPT = os.path.join(HERE, "storage_write.lua")
# The two shapes of the load: (the name shown, storage_write.lua's argument).
KEPT_ALIVE = ("kept-alive connections", "")
ONE_PER_WRITE = ("a connection per write (Connection: close)", "close")
# After wrk has stopped, the fronts get this long to serve what it sent
# last before they are stopped and the database is read.
SETTLE_S = 1.0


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
    server (if any) and the child processes of this one that have ended
    meanwhile (the load generator)."""

    def __init__(self, fronts, server=None):
        self.fronts = [front.proc.pid for front in fronts]
        self.server = server

    def now(self):
        server = processor_seconds(server_pids(self.server)) if self.server else 0.0
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        return processor_seconds(self.fronts), server, children.ru_utime + children.ru_stime

    def start(self):
        self.started = self.now()

    def per_write(self, writes):
        """Milliseconds of processor time per write: (fronts, server, load generator)."""
        return tuple((b - a) * 1000 / max(writes, 1) for a, b in zip(self.started, self.now()))


def passive_opens():
    """TCP connections accepted so far in this network namespace."""
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("PassiveOpens")])


def progress(text):
    print("storage_pg_load: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- with wrk

def run_wrk(ports, connections, seconds, shape):
    """wrk processes at once, one on each port (a port may come twice),
    with `connections` connections in all; their JSON results by name."""
    wrk = shutil.which("wrk")
    if wrk is None:
        raise BenchError("wrk is not installed (apt-get install wrk)")
    processes = {}
    try:
        for i, port in enumerate(ports):
            # Each process writes point sets of its own (.../wrk/w0/t0/...).
            name = "w%d" % i
            processes[name] = subprocess.Popen(
                [wrk, "-t1", "-c%d" % (connections // len(ports)), "-d%ds" % seconds, "--timeout", "10s",
                 "-s", WRK_SCRIPT, "http://127.0.0.1:%d%s" % (port, SERVICE_PATH), "--", name, shape[1]],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        results = {}
        for name, process in processes.items():
            out, err = process.communicate(timeout=seconds + STEP_TIMEOUT_S)
            lines = [line for line in out.decode().splitlines() if line.startswith("{")]
            if process.returncode != 0 or not lines:
                raise BenchError("wrk failed: %s%s" % (out.decode()[-500:], err.decode()[-500:]))
            results[name] = json.loads(lines[-1])
        return results
    except subprocess.TimeoutExpired:
        raise BenchError("wrk did not end within %d s" % (seconds + STEP_TIMEOUT_S)) from None
    finally:
        for process in processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()


def merged_percentile(results, p):
    """The p-th percentile of the write times of several wrk processes
    together, from each one's percentiles: the least time within which at
    least p % of all the writes were answered, each process weighing as
    many writes as it made. Exact to the steps of the percentiles that
    storage_write.lua reports (0.1, and 0.01 past the 99th)."""
    total = sum(r["requests"] for r in results.values())
    grids = []
    for r in results.values():
        steps = [q for q, _ in r["percentiles_us"]]
        times = [us for _, us in r["percentiles_us"]]
        grids.append((r["requests"], steps, times))
    for candidate in sorted({us for _, _, times in grids for us in times}):
        share = 0.0
        for requests, steps, times in grids:
            below = bisect.bisect_right(times, candidate)
            share += requests * (steps[below - 1] if below else 0.0)
        if share >= p * total - 1e-6:
            return candidate / 1000
    return max(times[-1] for _, _, times in grids) / 1000


def wrk_writes(rows):
    """{(wrk process, thread, n): set of point names} of the readings that
    storage_write.lua wrote; write n of a thread is stamped n seconds into
    2012-04-01 UTC."""
    first = int(parse_time("2012-04-01T00:00:00Z")[0])
    writes = {}
    for point_id, instant in rows:
        process, thread, name = point_id[len(WRK_POINT_SET):].split("/")
        writes.setdefault((process, int(thread[1:]), int(instant) - first), set()).add(name)
    return writes


def wrk_outcome(results, stored):
    """What a wrk load shows: rate, percentiles and the writes lost."""
    whole = {key for key, names in stored.items() if names == {"Temperature", "DIPSW"}}
    sent = set()
    for name, r in results.items():
        for thread, count in enumerate(r["sent"]):
            sent.update((name, thread, n) for n in range(1, count + 1))
        # wrk asks the script of its first thread for one request before the
        # load begins, to check it, and never sends that one.
        if (name, 0, 1) not in stored:
            sent.discard((name, 0, 1))
    ok = sum(r["ok"] for r in results.values())
    not_ok = sum(r["not_ok"] for r in results.values())
    errors = sum(r["socket_errors"] for r in results.values())
    timeouts = sum(r["timeouts"] for r in results.values())
    # Every write sent and not answered OK (refused, failed, or still on
    # its way when wrk stopped) may be one of those not stored: an
    # answered write is surely stored only when every write sent is.
    missing = len(sent - whole)
    unanswered = len(sent) - ok
    lost_low, lost_high = max(0, missing - unanswered), min(missing, ok)
    lost = not_ok + errors + lost_high
    if lost_low == lost_high:
        answered_lost = "%d" % lost_low
    else:
        answered_lost = "%d to %d" % (lost_low, lost_high)
    seconds = max(r["duration_us"] for r in results.values()) / 1e6
    partial = sum(1 for names in stored.values() if len(names) != 2)
    stray = len(set(stored) - sent)
    return {
        "rate": ok / seconds, "seconds": seconds, "requests": sum(r["requests"] for r in results.values()),
        "p50": merged_percentile(results, 50), "p99": merged_percentile(results, 99),
        # A write stored in part, or one stored that was never sent, is a
        # fault whether or not it counts among the writes lost.
        "lost": lost, "sound": lost == 0 and partial == 0 and stray == 0,
        "lost_text": "%d (%d answered not OK, %d socket errors, %s answered OK and not stored whole; "
                     "%d of %d sent stored whole, %d in part%s%s)"
                     % (lost, not_ok, errors, answered_lost, len(whole & sent), len(sent),
                        partial, ", %d stored and never sent" % stray if stray else "",
                        ", %d answered after the 10 s timeout" % timeouts if timeouts else ""),
    }


def wrk_load(make_fronts, read_rows, ports_of, args, shape, server=None):
    """Fronts made for this load alone, two wrk processes on them; the
    outcome, with the processor time per write and connections accepted."""
    fronts = make_fronts()
    try:
        clock = ProcessorTime(fronts, server)
        opens = passive_opens()
        clock.start()
        results = run_wrk(ports_of(fronts), args.connections, args.seconds, shape)
        accepted = passive_opens() - opens
        cpu = clock.per_write(sum(r["requests"] for r in results.values()))
        time.sleep(SETTLE_S)
    finally:
        for front in fronts:
            front.stop()
    outcome = wrk_outcome(results, wrk_writes(read_rows()))
    outcome.update(cpu=cpu, accepted=accepted)
    return outcome


def wrk_rows(shape, args, pg, lite, goals):
    """The table's rows of one shape of the wrk load."""
    per = args.connections // 2
    title = ("wrk, %s: 2 wrk processes with %d connections each (%d in all; on PostgreSQL one on each "
             "front, on SQLite both on the one), for %d s" % (shape[0], per, 2 * per, args.seconds))

    def both(key, form):
        return form % pg[key], form % lite[key]

    rate_met = pg["rate"] >= GOAL_WRITES_PER_S
    p99_met = pg["p99"] <= GOAL_P99_MS
    rows = [
        ("%s: writes answered OK per second" % title, *both("rate", "%.0f"),
         "≥ %d" % GOAL_WRITES_PER_S if goals else "", yes(rate_met) if goals else ""),
        ("the same: write time, 50th percentile", *both("p50", "%.1f ms"), "", ""),
        ("the same: write time, 99th percentile", *both("p99", "%.1f ms"),
         "≤ %d ms" % GOAL_P99_MS if goals else "", yes(p99_met) if goals else ""),
        ("the same: writes lost", pg["lost_text"], lite["lost_text"], "0", yes(pg["sound"])),
        ("the same: TCP connections accepted meanwhile (the network namespace's count, with one address "
         "check by each wrk process; %d and %d writes answered)" % (pg["requests"], lite["requests"]),
         *both("accepted", "%d"), "", ""),
        ("the same: processor time per write: the fronts", "%.3f ms" % pg["cpu"][0], "%.3f ms" % lite["cpu"][0],
         "", ""),
        ("the same: processor time per write: the PostgreSQL server", "%.3f ms" % pg["cpu"][1], "", "", ""),
        ("the same: processor time per write: wrk", "%.3f ms" % pg["cpu"][2], "%.3f ms" % lite["cpu"][2], "", ""),
    ]
    return rows


# ------------------------------------------------ kill -9, with gateways

class Gateways:
    """64 gateways (or as many as asked), gateway g on front g mod the
    number of fronts, each writing its share one write after another."""

    def __init__(self, fronts, gateways, writes):
        self.fronts = list(fronts)
        self.gateways = gateways
        self.per_gateway = writes // gateways
        self.answered = set()  # (gateway, n)
        self.failed = []
        self.moved = 0  # writes sent again through another front

    async def gateway(self, g):
        front = g % len(self.fronts)
        for n in range(self.per_gateway):
            data = gateway_write(g, n)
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
            if ok:
                self.answered.add((g, n))
            else:
                self.failed.append((g, n))

    async def run(self, kill_after):
        tasks = [asyncio.ensure_future(self.gateway(g)) for g in range(self.gateways)]
        await asyncio.sleep(kill_after)
        self.fronts[0].kill()
        await asyncio.gather(*tasks)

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


def stored_rows(db, prefix):
    """(point id, instant) of the points whose ids begin with `prefix`,
    through the store (its compacted readings too)."""
    store = open_store(db, read_only=True)
    try:
        with store.export() as view:
            return [(point_id, instant) for point_id, instant, _, _ in view.readings if point_id.startswith(prefix)]
    finally:
        store.close()


async def kill_one_front(args, server, folder):
    url = server.create_database("killed")
    fronts = [Service(url, os.path.join(folder, "killed-%d.log" % i)) for i in range(2)]
    try:
        progress("%d gateways, a connection per write, through 2 fronts on PostgreSQL, one killed after %.1f s"
                 % (args.gateways, args.kill_after))
        kill = Gateways(fronts, args.gateways, args.writes)
        await kill.run(args.kill_after)
    finally:
        for front in fronts:
            front.stop()
    stored = gateway_writes(stored_rows(url, POINT_SET + "g"))
    answered_lost = len(kill.answered - set(k for k, v in stored.items() if len(v) == 2))
    partial = sum(1 for names in stored.values() if len(names) != 2)
    return [
        ("kill -9 of one of 2 fronts on PostgreSQL after %.1f s, %d gateways of this script's own writing %d "
         "writes, each on a connection of its own: writes answered OK (%d sent again through the other front)"
         % (args.kill_after, args.gateways, kill.total, kill.moved), "%d" % len(kill.answered), "", "", ""),
        ("kill -9 of one front: answered writes lost", "%d" % answered_lost, "", "0", yes(answered_lost == 0)),
        ("kill -9 of one front: writes stored in part", "%d" % partial, "", "0", yes(partial == 0)),
    ]


# ------------------------------------------------------------------ the run

def measure(args, folder):
    progress("starting PostgreSQL")
    server = pgserver.PostgresServer(SERVER_SETTINGS)
    try:
        rows = []
        for number, shape in enumerate((KEPT_ALIVE, ONE_PER_WRITE)):
            url = server.create_database("load%d" % number)
            progress("wrk, %s, through 2 fronts on PostgreSQL for %d s" % (shape[0], args.seconds))
            pg = wrk_load(
                lambda: [Service(url, os.path.join(folder, "front-%d-%d.log" % (number, i))) for i in range(2)],
                lambda: stored_rows(url, WRK_POINT_SET), lambda fronts: [front.port for front in fronts],
                args, shape, server)
            db = os.path.join(folder, "load%d.sqlite3" % number)
            progress("wrk, %s, through 1 front on SQLite for %d s" % (shape[0], args.seconds))
            lite = wrk_load(lambda: [Service(db, db + ".log")], lambda: stored_rows(db, WRK_POINT_SET),
                            lambda fronts: [fronts[0].port] * 2, args, shape)
            rows += wrk_rows(shape, args, pg, lite, goals=shape is KEPT_ALIVE)
        with asyncio.Runner(loop_factory=loop_factory()) as runner:
            rows += runner.run(kill_one_front(args, server, folder))
    finally:
        server.stop()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10, help="length of each wrk load (default 10)")
    parser.add_argument("--connections", type=int, default=64,
                        help="wrk's connections in all, half on each front (default 64)")
    parser.add_argument("--gateways", type=int, default=64, help="gateways of the kill -9 load (default 64)")
    parser.add_argument("--writes", type=int, default=16000, help="writes in all of the kill -9 load (default 16000)")
    parser.add_argument("--kill-after", type=float, default=1.0,
                        help="seconds into the kill -9 load at which one front is killed (default 1)")
    args = parser.parse_args()
    if args.connections < 2 or args.connections % 2:
        parser.error("--connections must be even: half of them on each front")
    progress("load average before: %.2f" % os.getloadavg()[0])
    with tempfile.TemporaryDirectory(prefix="storage_pg_load.") as folder:
        try:
            rows = measure(args, folder)
        except BenchError as exc:
            print("storage_pg_load: %s" % exc, file=sys.stderr)
            return 1
    print_table(("measure", "PostgreSQL, 2 fronts", "SQLite, 1 front", "goal", "met"), rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
