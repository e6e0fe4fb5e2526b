#!/usr/bin/python3
"""The local storage service under load; the last part of `./run bench`.

It starts tools/fiap_storage.py on loopback with a fresh database and
measures, each figure beside its goal:

- 64 gateways writing at once, each write a request of two readings sent
  as the gateways send it (one connection per write), a bounded count in
  all, while 3 clients that connect and send nothing and 1 that sends its
  request a byte a second stay connected: writes per second, the 50th and
  99th percentile of a write's time from connect to whole answer, and the
  writes lost (not answered OK, or answered OK and not in the database);
- a paging fetch of 100,000 readings of one point with acceptableSize and
  cursor: pages, time, readings answered, and the service's peak memory;
- the largest write the size limit admits (4 MiB of the smallest values):
  time and the service's peak memory.

It prints a Markdown table on standard output; progress goes to standard
error. The exit status is 0 when every measurement could be made, whether
or not each goal was met.

  /usr/bin/python3 tools/bench/storage_load.py [--writes N] [--gateways N]
"""

import argparse
import asyncio
import os
import re
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from storage_child import Service, envelope  # noqa: E402

SERVICE_PATH = "/axis2/services/FIAPStorage"
POINT_SET = "http://fiap.example.com/bench/"

GOAL_WRITES_PER_S = 1000
GOAL_P99_MS = 250
GOAL_PEAK_BYTES = 200 * 1000 * 1000
MAX_REQUEST_BYTES = 4 * 1024 * 1024


def progress(text):
    print("storage_load: " + text, file=sys.stderr, flush=True)


def request(body, action):
    """A request as the toolkit's clients write it: head lines end in LF alone."""
    body = body.encode("utf-8")
    head = ("POST %s HTTP/1.1\nContent-Type: text/xml; charset=UTF-8\nUser-Agent: storage_load\n"
            "Host: 127.0.0.1\nSOAPAction: \"http://soap.fiap.org/%s\"\nContent-Length: %d\n\n"
            % (SERVICE_PATH, action, len(body)))
    return head.encode("ascii") + body


def gateway_write(gateway, n):
    """Write n of a gateway: its Temperature and DIPSW at second n of 2012-04-01."""
    time_text = "2012-04-01T%02d:%02d:%02d+09:00" % (n // 3600, n // 60 % 60, n % 60)
    point_set = "%sg%02d/" % (POINT_SET, gateway)
    return request(envelope(
        '<body>\n<pointSet id="%s">\n'
        '<point id="%sTemperature">\n<value time="%s">%d.5</value>\n</point>\n'
        '<point id="%sDIPSW">\n<value time="%s">%d</value>\n</point>\n'
        "</pointSet>\n</body>\n" % (point_set, point_set, time_text, n, point_set, time_text, n)), "data")


def series_write(point_id, first, count):
    values = "".join('<value time="2012-04-01T00:00:00.%06dZ">%d</value>' % (n, n)
                     for n in range(first, first + count))
    return request(envelope('<body><point id="%s">%s</point></body>\n' % (point_id, values)), "data")


def page_query(point_id, size, cursor):
    attributes = 'type="storage" id="8d2f5c1e-5d0b-4c41-9a8e-3b1f6c2a7e90" acceptableSize="%d"' % size
    if cursor is not None:
        attributes += ' cursor="%s"' % cursor
    return request(envelope('<header><query %s><key id="%s" attrName="time"/></query></header>\n'
                            % (attributes, point_id), "ns2:queryRQ"), "query")


async def exchange(port, data):
    """One request on a connection of its own; the whole answer (status, body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        body = await (reader.readexactly(int(length.group(1))) if length else reader.read())
        return status, body
    finally:
        writer.close()


class Stragglers:
    """3 clients that send nothing and 1 that sends a write a byte a second,
    kept connected for as long as the load runs (the service cuts each off
    at its request deadline; it is then connected again, and counted)."""

    def __init__(self, port):
        self.port = port
        self.cut_off = 0
        self.tasks = []

    def start(self):
        data = gateway_write(99, 0)
        self.tasks = [asyncio.ensure_future(self.idle()) for _ in range(3)]
        self.tasks.append(asyncio.ensure_future(self.slow(data)))

    async def idle(self):
        while True:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            try:
                await reader.read()
            finally:
                writer.close()
            self.cut_off += 1

    async def slow(self, data):
        while True:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            try:
                for byte in data:
                    writer.write(bytes([byte]))
                    await asyncio.sleep(1)
                    if reader.at_eof() or writer.is_closing():
                        break
            except ConnectionError:
                pass
            finally:
                writer.close()
            self.cut_off += 1

    def stop(self):
        for task in self.tasks:
            task.cancel()


async def load(port, gateways, writes):
    """Each gateway writes its share one after another; all at once."""
    latencies, failed = [], []
    per_gateway = writes // gateways

    async def gateway(g):
        for n in range(per_gateway):
            started = time.perf_counter()
            try:
                status, body = await exchange(port, gateway_write(g, n))
                ok = status == 200 and b"<OK/>" in body
            except (OSError, asyncio.IncompleteReadError):
                ok = False
            latencies.append(time.perf_counter() - started)
            if not ok:
                failed.append((g, n))

    started = time.perf_counter()
    await asyncio.gather(*(gateway(g) for g in range(gateways)))
    return time.perf_counter() - started, latencies, failed, per_gateway * gateways


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


async def paging_fetch(service, point_id, total, page):
    # Written in requests of 5,000 readings, well inside the size limit.
    for first in range(0, total, 5000):
        status, body = await exchange(service.port, series_write(point_id, first, min(5000, total - first)))
        if status != 200 or b"<OK/>" not in body:
            raise RuntimeError("writing the readings to fetch failed: %r" % body[:300])
    service.reset_peak_memory()
    started = time.perf_counter()
    pages, answered, cursor, expected = 0, 0, None, 0
    while True:
        status, body = await exchange(service.port, page_query(point_id, page, cursor))
        pages += 1
        values = re.findall(rb'<value time="[^"]*">(\d+)</value>', body)
        if status != 200 or b"<OK/>" not in body:
            raise RuntimeError("a page was refused: %r" % body[:300])
        for value in values:
            if int(value) != expected:
                raise RuntimeError("page %d answered reading %s where %d was next" % (pages, value, expected))
            expected += 1
        answered += len(values)
        found = re.search(rb'<query [^>]*cursor="([^"]*)"', body)
        cursor = found.group(1).decode() if found else None
        if cursor is None or pages > total:
            break
    return pages, answered, time.perf_counter() - started, service.peak_memory()


async def largest_write(service):
    value = '<value time="2012-04-02T00:00:00.%06dZ"/>'
    count = (MAX_REQUEST_BYTES - 400) // len(value % 0)
    data = request(envelope('<body><point id="%slargest">%s</point></body>' % (
        POINT_SET, "".join(value % n for n in range(count)))), "data")
    service.reset_peak_memory()
    started = time.perf_counter()
    status, body = await exchange(service.port, data)
    if status != 200 or b"<OK/>" not in body:
        raise RuntimeError("the largest write was refused: %r" % body[:300])
    return count, len(data), time.perf_counter() - started, service.peak_memory()


def stored_gateway_writes(db):
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT point_id, instant FROM reading WHERE point_id LIKE ?",
                            (POINT_SET + "g%",)).fetchall()
    points = {}
    for point_id, instant in rows:
        points.setdefault((point_id.rsplit("/", 1)[0], instant), set()).add(point_id.rsplit("/", 1)[1])
    return sum(1 for names in points.values() if names == {"Temperature", "DIPSW"})


def yes(met):
    return "yes" if met else "**no**"


async def measure(args, folder):
    db = os.path.join(folder, "load.sqlite3")
    service = Service(db, db + ".log")
    rows = []
    try:
        stragglers = Stragglers(service.port)
        stragglers.start()
        await asyncio.sleep(1)
        progress("%d gateways writing %d requests of 2 readings, 3 idle clients and 1 slow one connected"
                 % (args.gateways, args.writes))
        elapsed, latencies, failed, total = await load(service.port, args.gateways, args.writes)
        stragglers.stop()
        stored = stored_gateway_writes(db)
        rate = total / elapsed
        p50, p99 = percentile(latencies, 50) * 1000, percentile(latencies, 99) * 1000
        lost = len(failed) + max(0, (total - len(failed)) - stored)
        rows += [
            ("writes per second (%d writes, %d gateways, %.1f s)" % (total, args.gateways, elapsed),
             "%.0f" % rate, "≥ %d" % GOAL_WRITES_PER_S, yes(rate >= GOAL_WRITES_PER_S)),
            ("write time, 50th percentile", "%.1f ms" % p50, "", ""),
            ("write time, 99th percentile", "%.1f ms" % p99, "≤ %d ms" % GOAL_P99_MS, yes(p99 <= GOAL_P99_MS)),
            ("writes lost (%d not answered OK, %d stored of %d)" % (len(failed), stored, total),
             "%d" % lost, "0", yes(lost == 0)),
            ("idle and slow clients cut off during the load (request deadline 30 s)",
             "%d" % stragglers.cut_off, "", ""),
        ]

        progress("a paging fetch of %d readings, %d a page" % (args.readings, args.page))
        pages, answered, seconds, peak = await paging_fetch(service, POINT_SET + "series", args.readings, args.page)
        rows += [
            ("paging fetch of %d readings, acceptableSize %d: pages" % (args.readings, args.page),
             "%d" % pages, "", ""),
            ("paging fetch: readings answered, in order, each once", "%d" % answered, "%d" % args.readings,
             yes(answered == args.readings)),
            ("paging fetch: time", "%.2f s" % seconds, "", ""),
            ("paging fetch: the service's peak memory", "%.0f MB" % (peak / 1e6),
             "≤ %.0f MB" % (GOAL_PEAK_BYTES / 1e6), yes(peak <= GOAL_PEAK_BYTES)),
        ]

        progress("the largest write the size limit admits")
        count, size, seconds, peak = await largest_write(service)
        rows += [
            ("largest write admitted (%.1f MiB, %d values): time" % (size / 2 ** 20, count),
             "%.2f s" % seconds, "", ""),
            ("largest write: the service's peak memory", "%.0f MB" % (peak / 1e6),
             "≤ %.0f MB" % (GOAL_PEAK_BYTES / 1e6), yes(peak <= GOAL_PEAK_BYTES)),
        ]
    finally:
        service.stop()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateways", type=int, default=64)
    parser.add_argument("--writes", type=int, default=16000, help="writes in all (default 16000)")
    parser.add_argument("--readings", type=int, default=100000, help="readings of the paging fetch")
    parser.add_argument("--page", type=int, default=1000, help="acceptableSize of the paging fetch")
    args = parser.parse_args()
    try:
        import uvloop  # the load's own clients take less of the processors with it
        uvloop.install()
    except ImportError:
        pass
    with tempfile.TemporaryDirectory(prefix="storage_load.") as folder:
        rows = asyncio.run(measure(args, folder))
    print("| measure | figure | goal | met |")
    print("|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
