#!/usr/bin/python3
"""The local storage service under load; the last part of `./run bench`.

It starts storage/fiap_storage.py on loopback with a fresh database and its
default limits, and measures, each figure beside its goal:

- throughput: wrk (storage_write.lua) writing a gateway's two readings per
  request on 64 kept-alive connections for a while, with 3 clients that
  send nothing and 1 that sends a byte a second connected all along:
  writes per second, wrk's latency percentiles, and the answered writes
  that are not in the database;
- no stalls: small writes sent at a steady rate, each on a connection of
  its own as the gateways send them, while 4 MiB writes and 100,000-key
  queries are served one after another: the small writes' latency from
  the moment each was due (so a stall counts for every write it delays);
- bounded memory: 256 writes at the size limit sent at once (and 5
  from 5 hosts: how many are stored, beside the room for them), and 20
  clients that ask for the largest answer and never read it: the
  service's peak memory, what was answered, and that every answered write
  was stored;
- a paging fetch of 100,000 readings of one point with acceptableSize and
  cursor, and the largest write the size limit admits: time and peak
  memory; then a body at the size limit in UTF-7, its value one shifted
  run: refused, within the largest write's time;
- a fair budget: gateway writes one after another, alone and then while
  another host holds 200 heads of 4 MiB writes whose bodies never come
  (connecting again as each is refused or cut off): their latency beside
  the reference, and /health meanwhile;
- pages within the budget: 10 clients from another host that ask for the
  page of a point whose four values are each an emoji and 4 MiB of '"'
  (six bytes each once escaped) and never read it: the service's peak
  memory beside its memory before, and a gateway's write meanwhile;
- TLS beside plain HTTP, with a certificate of a CA made for the run:
  wrk's writes on 64 kept-alive connections over HTTPS and over plain
  HTTP, in turns, each on a fresh service; the same with a connection for
  each write; and new TLS connections a second (openssl s_time, a full
  handshake and GET /health each), with and without a client certificate
  that the service asks for;
- with --only-hostile (a run of its own in `./run bench`), hostile
  clients, as the second security review ran them: a gateway
  that the rules alone let write and read writes one reading every 0.2 s,
  alone and then beside each attack in turn (run by a process of its
  own): 35 addresses' query heads of Content-Length 4000000 with no body,
  32 each; pages of a point of a long history and of /, 40 at a time,
  each abandoned by its client at once; silent TLS handshakes from 35
  addresses; half-sent heads from one address. Each refused or cut-off
  client comes again a second later. The gateway's latency (99th
  percentile, from the moment each write was due), the service's peak
  memory, and its memory 3 s after the attack's connections ended.

It prints a Markdown table on standard output; progress goes to standard
error. The exit status is 0 when every measurement could be made, whether
or not each goal was met.

  PYTHONPATH=storage:tests/support /usr/bin/python3 tools/bench/storage_load.py [--seconds N] [--only-tls]
      [--only-hostile] [--history N] [--handshakes N] [--half-heads N]
"""

import argparse
import asyncio
import collections
import json
import multiprocessing
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from fiaptest.certs import OPENSSL, CertificateAuthority
from fiaptest.service import Service, read_settled
from fiaptest.wire import envelope

from fiapstorage import server as http_server
from fiapstorage import service as service_options
from fiapstorage.stores import open_store

HERE = os.path.dirname(os.path.abspath(__file__))

SERVICE_PATH = "/axis2/services/FIAPStorage"
POINT_SET = "http://fiap.example.com/bench/"
WRK_POINT_SET = "http://fiap.example.com/wrk/"

GOAL_WRITES_PER_S = 3000
GOAL_TLS_PART = 0.8  # of plain HTTP's writes per second, on kept-alive connections
TLS_ROUNDS = 2
GOAL_SMALL_P99_MS = 50
GOAL_PEAK_BYTES = 200 * 1000 * 1000
MAX_REQUEST_BYTES = 4 * 1024 * 1024
WORK_BUDGET_BYTES = 16 * 1024 * 1024
CONCURRENT_LARGE_WRITES = 256
NON_READING_CLIENTS = 20
QUERY_KEYS = 100000
# Another host of the building's network, on loopback.
OTHER_HOST = "127.0.0.2"
STALLED_HEADS = 200
SEQUENTIAL_WRITES = 100
PAGE_CLIENTS = 10
# Every client step is bounded: a measurement that cannot finish fails.
STEP_TIMEOUT_S = 120


class BenchError(Exception):
    pass


def progress(text):
    print("storage_load: " + text, file=sys.stderr, flush=True)


def request(body, action):
    """A request as the toolkit's clients write it: head lines end in LF alone."""
    if isinstance(body, str):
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


def values_body(point_id, count, day):
    """The largest write of `count` smallest values, as a body."""
    value = '<value time="2012-04-%02dT00:00:00.%06dZ"/>'
    return envelope('<body><point id="%s">%s</point></body>' % (
        point_id, "".join(value % (day, n) for n in range(count))))


def largest_count():
    value = '<value time="2012-04-02T00:00:00.%06dZ"/>'
    return (MAX_REQUEST_BYTES - 400) // len(value % 0)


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


async def read_answer(reader):
    """(status, body) of one answer, by Content-Length or chunked."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if length:
        return status, await reader.readexactly(int(length.group(1)))
    if re.search(rb"(?i)\r\ntransfer-encoding: *chunked", head):
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while await reader.readuntil(b"\r\n") != b"\r\n":
                    pass  # trailer fields
                return status, bytes(body)
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    return status, await reader.read()


async def exchange(port, data, source=None):
    """One request on a connection of its own (from the loopback address
    `source` when one is given); the whole answer (status, body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20,
                                                   local_addr=None if source is None else (source, 0))
    try:
        writer.write(data)
        return await asyncio.wait_for(read_answer(reader), STEP_TIMEOUT_S)
    finally:
        writer.close()


def ok(status, body):
    return status == 200 and b"<OK/>" in body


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


def loop_factory():
    """uvloop where it is installed: the load's own clients take less of
    the processors with it."""
    try:
        import uvloop
    except ImportError:
        return None
    return uvloop.new_event_loop


def print_table(headings, rows):
    """The rows as a Markdown table on standard output."""
    print("| %s |" % " | ".join(headings))
    print("|" + "---|" * len(headings))
    for row in rows:
        print("| %s |" % " | ".join(row))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def yes(met):
    return "yes" if met else "**no**"


def settled_rows(db, sql, *args):
    """The rows of `sql` once the service has moved every write it answered
    into its readings table (a large write is moved after its answer)."""
    try:
        return read_settled(db, sql, args, STEP_TIMEOUT_S)
    except TimeoutError as exc:
        raise BenchError(str(exc)) from None


def stored_counts(db):
    """{point id: readings} of the service's SQLite file, read through its
    store: the readings compacted into blocks too, and the answered writes
    not yet moved."""
    store = open_store(db, read_only=True)
    try:
        with store.export() as view:
            return collections.Counter(point_id for point_id, _, _, _ in view.readings)
    finally:
        store.close()


def stored_like(db, like):
    """The readings of the points whose ids match the SQL LIKE pattern
    `like` ("%": any text, "_": any character)."""
    pattern = re.compile("".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in like), re.S)
    return sum(count for point_id, count in stored_counts(db).items() if pattern.fullmatch(point_id))


# --------------------------------------------------------------- throughput

async def run_wrk(url, seconds, *script_args):
    """wrk writing with storage_write.lua on 64 connections: its figures."""
    wrk = shutil.which("wrk")
    if wrk is None:
        raise BenchError("wrk is not installed (apt-get install wrk)")
    process = await asyncio.create_subprocess_exec(
        wrk, "-t2", "-c64", "-d%ds" % seconds, "--timeout", "10s", "-s", os.path.join(HERE, "storage_write.lua"),
        url, *(("--",) + script_args if script_args else ()),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out, err = await asyncio.wait_for(process.communicate(), seconds + STEP_TIMEOUT_S)
    lines = [line for line in out.decode().splitlines() if line.startswith("{")]
    if process.returncode != 0 or not lines:
        raise BenchError("wrk failed: %s%s" % (out.decode()[-500:], err.decode()[-500:]))
    return json.loads(lines[-1])


async def throughput(service, db, seconds):
    stragglers = Stragglers(service.port)
    stragglers.start()
    await asyncio.sleep(1)
    progress("wrk: 64 connections writing for %d s, 3 idle clients and 1 slow one connected" % seconds)
    result = await run_wrk("http://127.0.0.1:%d%s" % (service.port, SERVICE_PATH), seconds)
    stragglers.stop()
    stored = stored_like(db, WRK_POINT_SET + "%") // 2
    rate = result["requests"] / (result["duration_us"] / 1e6)
    lost = max(0, result["ok"] - stored)
    return [
        ("wrk: writes per second (64 connections, %.0f s, with 3 idle and 1 slow client connected)"
         % (result["duration_us"] / 1e6), "%.0f" % rate, "≥ %d" % GOAL_WRITES_PER_S, yes(rate >= GOAL_WRITES_PER_S)),
        ("wrk: write time, 50th / 99th percentile", "%.1f / %.1f ms" % (result["p50_us"] / 1000,
                                                                        result["p99_us"] / 1000), "", ""),
        ("wrk: writes answered OK, not OK, socket errors", "%d, %d, %d" % (
            result["ok"], result["not_ok"], result["socket_errors"]), "", ""),
        ("wrk: writes answered OK and not stored", "%d" % lost, "0", yes(lost == 0)),
        ("idle and slow clients cut off meanwhile (request deadline 30 s)", "%d" % stragglers.cut_off, "", ""),
    ]


# ---------------------------------------------------------------- no stalls

async def small_writes_beside_large_work(service, db, seconds, rate, large_writes, first_gateway):
    """Small writes at `rate` a second while 100,000-key queries (and, with
    large_writes, 4 MiB writes) are served back to back."""
    port = service.port
    count = largest_count()
    # New readings each time (a day of their own), as a bulk upload brings them.
    large_bodies = [request(values_body(POINT_SET + "heavy", count, day), "data")
                    for day in range(10, 18 if large_writes else 10)]
    # One reading to answer for every key: the page cap (10,000 readings)
    # ends the page, and the 100,000 keys are echoed in the answer.
    status, body = await exchange(port, request(envelope(
        '<body><point id="urn:k"><value time="2012-04-01T00:00:00Z">1</value></point></body>'), "data"))
    if not ok(status, body):
        raise BenchError("the query's reading was refused: %r" % body[:300])
    query = request(envelope('<header><query type="storage" id="q">%s</query></header>'
                             % ('<key id="urn:k" attrName="time"/>' * QUERY_KEYS), "ns2:queryRQ"), "query")
    if len(query) > MAX_REQUEST_BYTES:
        raise BenchError("the %d-key query is over the size limit" % QUERY_KEYS)
    stop = asyncio.Event()
    served = {"large writes": 0, "large queries": 0}

    async def repeat(name, bodies):
        while not stop.is_set():
            status, body = await exchange(port, bodies[served[name] % len(bodies)])
            if not ok(status, body):
                raise BenchError("a large request was refused during the latency run: %d %r"
                                 % (status, body[:300]))
            served[name] += 1

    heavy = [asyncio.ensure_future(repeat("large queries", [query]))]
    if large_writes:
        heavy.append(asyncio.ensure_future(repeat("large writes", large_bodies)))
    await asyncio.sleep(1)
    beside = ("4 MiB writes and %d-key queries" if large_writes else "%d-key queries") % QUERY_KEYS
    progress("small writes at %d a second for %d s while %s are served" % (rate, seconds, beside))
    loop = asyncio.get_running_loop()
    latencies, failed = [], 0
    start = loop.time()

    async def small(n, due):
        nonlocal failed
        await asyncio.sleep(max(0.0, due - loop.time()))
        status, body = await exchange(port, gateway_write(first_gateway + n % 10, n))
        latencies.append(loop.time() - due)
        if not ok(status, body):
            failed += 1

    total = int(seconds * rate)
    await asyncio.gather(*(small(n, start + n / rate) for n in range(total)))
    stop.set()
    await asyncio.wait_for(asyncio.gather(*heavy), STEP_TIMEOUT_S)
    stored = stored_like(db, POINT_SET + "g%d_/%%" % (first_gateway // 10)) // 2
    p50, p99 = percentile(latencies, 50) * 1000, percentile(latencies, 99) * 1000
    beside = "%d-key queries (%d served)" % (QUERY_KEYS, served["large queries"])
    if large_writes:
        beside = "4 MiB writes (%d served) and %s" % (served["large writes"], beside)
    return [
        ("small writes, one per connection, %d a second for %d s beside back-to-back %s: 50th percentile"
         % (rate, seconds, beside), "%.1f ms" % p50, "", ""),
        ("the same: 99th percentile", "%.1f ms" % p99, "≤ %d ms" % GOAL_SMALL_P99_MS, yes(p99 <= GOAL_SMALL_P99_MS)),
        ("the same: slowest", "%.1f ms" % (max(latencies) * 1000), "", ""),
        ("the same: not answered OK, answered and not stored", "%d, %d" % (failed, max(0, total - failed - stored)),
         "0, 0", yes(failed == 0 and stored >= total - failed)),
    ]


# ----------------------------------------------------------- bounded memory

async def large_writes_at_once(service, db, clients):
    """`clients` writes at the size limit, sent at once; each its own point."""
    count = largest_count()
    common = values_body("%s", count, 4).encode("utf-8")
    before, after = common.split(b"%s", 1)
    ids = [POINT_SET + "large%03d" % n for n in range(clients)]
    head = ("POST %s HTTP/1.1\nContent-Type: text/xml; charset=UTF-8\nHost: 127.0.0.1\n"
            "SOAPAction: \"http://soap.fiap.org/data\"\nContent-Length: %d\n\n"
            % (SERVICE_PATH, len(before) + len(ids[0]) + len(after))).encode("ascii")
    service.reset_peak_memory()
    progress("%d writes at the size limit at once" % clients)
    outcomes = {}

    async def client(point_id):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", service.port)
        except OSError:
            outcomes[point_id] = "no connection"
            return
        try:
            async def send():
                writer.write(head + before + point_id.encode("ascii"))
                writer.write(after)
                await writer.drain()

            sending = asyncio.ensure_future(send())
            status, body = await asyncio.wait_for(read_answer(reader), STEP_TIMEOUT_S)
            outcomes[point_id] = "OK" if ok(status, body) else str(status)
            sending.cancel()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            outcomes[point_id] = "no answer"
        finally:
            writer.close()

    started = time.perf_counter()
    await asyncio.gather(*(client(point_id) for point_id in ids))
    seconds = time.perf_counter() - started
    peak = service.peak_memory()
    answered = [point_id for point_id, outcome in outcomes.items() if outcome == "OK"]
    stored = stored_counts(db)
    whole = sum(1 for point_id in answered if stored.get(point_id) == count)
    tally = {}
    for outcome in outcomes.values():
        tally[outcome] = tally.get(outcome, 0) + 1
    return [
        ("%d writes at the size limit (4 MiB, %d values) at once: the service's peak memory" % (clients, count),
         "%.0f MB" % (peak / 1e6), "≤ %.0f MB" % (GOAL_PEAK_BYTES / 1e6), yes(peak <= GOAL_PEAK_BYTES)),
        ("the same: answers (in %.1f s)" % seconds,
         ", ".join("%d %s" % (n, outcome) for outcome, n in sorted(tally.items())), "", ""),
        ("the same: answered OK and not stored whole", "%d" % (len(answered) - whole), "0",
         yes(len(answered) == whole)),
    ]


async def large_writes_from_hosts(service, db, hosts):
    """Writes at the size limit from `hosts` hosts at once, one each: as
    many as work under way has room for are stored, the others refused."""
    count = largest_count()
    progress("%d writes at the size limit from %d hosts at once" % (hosts, hosts))

    async def host(n):
        data = request(values_body(POINT_SET + "host%02d" % n, count, 5), "data")
        return ok(*await exchange(service.port, data, "127.0.0.%d" % (10 + n)))

    started = time.perf_counter()
    stored = sum(await asyncio.gather(*(host(n) for n in range(hosts))))
    seconds = time.perf_counter() - started
    room = WORK_BUDGET_BYTES * 3 // 4 // MAX_REQUEST_BYTES
    return [
        ("%d writes at the size limit from %d hosts at once: answered OK (in %.1f s), beside those that work "
         "under way (12 of the 16 MiB budget) holds" % (hosts, hosts, seconds), "%d" % stored, "%d" % room,
         yes(stored >= room)),
    ]


async def non_reading_clients(service, db, clients, hold_s):
    """Clients that ask for the largest answer (about 40 MiB) and never read it."""
    value = "v" * (MAX_REQUEST_BYTES - 1000)
    for n in range(10):
        status, body = await exchange(service.port, request(envelope(
            '<body><point id="%slarge-values"><value time="2012-04-05T00:00:%02dZ">%s</value></point></body>'
            % (POINT_SET, n, value)), "data"))
        if not ok(status, body):
            raise BenchError("a large value was refused: %r" % body[:300])
    query = request(envelope('<header><query type="storage" id="q"><key id="%slarge-values" attrName="time"/>'
                             '</query></header>' % POINT_SET, "ns2:queryRQ"), "query")
    service.reset_peak_memory()
    progress("%d clients asking for a 40 MiB answer and reading none of it, for %d s" % (clients, hold_s))
    held = []
    for _ in range(clients):
        reader, writer = await asyncio.open_connection("127.0.0.1", service.port)
        writer.write(query)
        held.append(writer)
    await asyncio.sleep(hold_s)
    # Meanwhile a gateway is served as usual.
    status, body = await exchange(service.port, gateway_write(97, 1))
    served = ok(status, body)
    peak = service.peak_memory()
    for writer in held:
        writer.transport.abort()
    await asyncio.sleep(2)
    resident = service.resident_memory()
    return [
        ("%d clients that never read a %d MiB answer, for %d s: the service's peak memory"
         % (clients, 10 * len(value) // 2 ** 20, hold_s), "%.0f MB" % (peak / 1e6),
         "≤ %.0f MB" % (GOAL_PEAK_BYTES / 1e6), yes(peak <= GOAL_PEAK_BYTES)),
        ("the same: a gateway's write meanwhile", "OK" if served else "**refused**", "OK", yes(served)),
        ("the same: the service's memory 2 s after they closed", "%.0f MB" % (resident / 1e6), "", ""),
    ]


# ------------------------------------------------------ paging and largest

async def paging_fetch(service, point_id, total, page):
    # Written in requests of 5,000 readings, well inside the size limit.
    for first in range(0, total, 5000):
        status, body = await exchange(service.port, series_write(point_id, first, min(5000, total - first)))
        if not ok(status, body):
            raise BenchError("writing the readings to fetch failed: %r" % body[:300])
    service.reset_peak_memory()
    started = time.perf_counter()
    pages, answered, cursor, expected = 0, 0, None, 0
    while True:
        status, body = await exchange(service.port, page_query(point_id, page, cursor))
        pages += 1
        values = re.findall(rb'<value time="[^"]*">(\d+)</value>', body)
        if not ok(status, body):
            raise BenchError("a page was refused: %r" % body[:300])
        for value in values:
            if int(value) != expected:
                raise BenchError("page %d answered reading %s where %d was next" % (pages, value, expected))
            expected += 1
        answered += len(values)
        found = re.search(rb'<query [^>]*cursor="([^"]*)"', body)
        cursor = found.group(1).decode() if found else None
        if cursor is None or pages > total:
            break
    return pages, answered, time.perf_counter() - started, service.peak_memory()


async def largest_write(service):
    count = largest_count()
    data = request(values_body(POINT_SET + "largest", count, 2), "data")
    service.reset_peak_memory()
    started = time.perf_counter()
    status, body = await exchange(service.port, data)
    if not ok(status, body):
        raise BenchError("the largest write was refused: %r" % body[:300])
    return count, len(data), time.perf_counter() - started, service.peak_memory()


async def utf7_long_run(service):
    """A body at the size limit declared UTF-7, its value one long shifted
    run (a decoder re-reads such a run at every step unless it is refused):
    (refused as INVALID_REQUEST, seconds to the answer)."""
    value = "温度" * ((MAX_REQUEST_BYTES - 1000) * 3 // 16)  # 16 bits a character, 6 a byte of base64
    body = envelope('<body><point id="%sutf7"><value time="2012-04-03T00:00:00Z">%s</value></point></body>'
                    % (POINT_SET, value)).replace('encoding="UTF-8"', 'encoding="UTF-7"').encode("utf-7")
    started = time.perf_counter()
    status, answer = await exchange(service.port, request(body[:MAX_REQUEST_BYTES], "data"))
    return status == 200 and b'type="INVALID_REQUEST"' in answer, time.perf_counter() - started


async def paging_and_largest(service, db, args):
    rows = []
    progress("a paging fetch of %d readings, %d a page" % (args.readings, args.page))
    pages, answered, seconds, peak = await paging_fetch(service, POINT_SET + "series", args.readings, args.page)
    rows += [
        ("paging fetch of %d readings, acceptableSize %d: pages, time" % (args.readings, args.page),
         "%d, %.2f s" % (pages, seconds), "", ""),
        ("paging fetch: readings answered, in order, each once", "%d" % answered, "%d" % args.readings,
         yes(answered == args.readings)),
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

    progress("a body at the size limit in UTF-7, in one shifted run")
    refused, utf7_seconds = await utf7_long_run(service)
    rows.append(("body at the size limit in UTF-7, one shifted run: refused, time",
                 "%s, %.2f s" % ("refused" if refused else "not refused", utf7_seconds),
                 "refused, within the largest write's %.2f s" % seconds,
                 yes(refused and utf7_seconds <= seconds)))
    return rows


# -------------------------------------------------------------- fair budget

async def sequential_writes(port, count, first):
    """`count` gateway writes one after another, each on a connection of its
    own: (their times in seconds, how many were not answered OK)."""
    loop = asyncio.get_running_loop()
    times, failed = [], 0
    for n in range(count):
        started = loop.time()
        status, body = await exchange(port, gateway_write(70 + n % 10, first + n))
        times.append(loop.time() - started)
        failed += not ok(status, body)
    return times, failed


async def stalled_heads(service, db, heads, writes):
    """Gateway writes alone (the reference), then while another host holds
    `heads` heads of 4 MiB writes whose bodies never come."""
    port = service.port
    progress("%d gateway writes one after another, alone" % writes)
    alone, alone_failed = await sequential_writes(port, writes, 0)
    head = ("POST %s HTTP/1.1\nContent-Type: text/xml; charset=UTF-8\nHost: 127.0.0.1\n"
            "SOAPAction: \"http://soap.fiap.org/data\"\nContent-Length: %d\n\n"
            % (SERVICE_PATH, MAX_REQUEST_BYTES)).encode("ascii")
    ended = {"refused": 0, "cut off": 0}

    async def attacker():
        while True:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(OTHER_HOST, 0))
            try:
                writer.write(head)
                answer = await reader.read(200)
                ended["refused" if b" 503 " in answer else "cut off"] += 1
            except ConnectionError:
                ended["cut off"] += 1
            finally:
                writer.close()

    attackers = [asyncio.ensure_future(attacker()) for _ in range(heads)]
    try:
        # The heads past the host's share wait a second for room, are
        # refused, and come again.
        await asyncio.sleep(2)
        progress("the same %d writes while %s holds %d stalled heads" % (writes, OTHER_HOST, heads))
        beside, beside_failed = await sequential_writes(port, writes, writes)
        started = time.perf_counter()
        status, _ = await exchange(port, b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", OTHER_HOST)
        health = time.perf_counter() - started
    finally:
        for task in attackers:
            task.cancel()
        await asyncio.gather(*attackers, return_exceptions=True)

    def figure(times):
        return "%.1f / %.1f ms" % (percentile(times, 50) * 1000, percentile(times, 99) * 1000)

    p99 = percentile(beside, 99) * 1000
    return [
        ("%d gateway writes one after another, alone: 50th / 99th percentile (reference)" % writes,
         figure(alone), "", ""),
        ("the same while another host holds %d heads of 4 MiB writes with no body: 50th / 99th percentile"
         % heads, figure(beside), "99th ≤ %d ms" % GOAL_SMALL_P99_MS, yes(p99 <= GOAL_SMALL_P99_MS)),
        ("the same: writes not answered OK, alone and beside the heads", "%d, %d" % (alone_failed, beside_failed),
         "0, 0", yes(alone_failed == beside_failed == 0)),
        ("the same: /health meanwhile", "%d in %.1f ms" % (status, health * 1000), "200", yes(status == 200)),
        ("the same: the host's heads refused past its share, meanwhile", "%d" % ended["refused"], "", ""),
    ]


async def long_value_pages(service, db, clients):
    """Clients from another host that ask for the page of a point of long
    values that grow sixfold when escaped, and never read it."""
    point_id = POINT_SET + "quoted"
    value = "\U0001F600" + '"' * (MAX_REQUEST_BYTES - 1000)
    for n in range(4):
        status, body = await exchange(service.port, request(envelope(
            '<body><point id="%s"><value time="2012-04-06T00:00:%02dZ">%s</value></point></body>'
            % (point_id, n, value)), "data"))
        if not ok(status, body):
            raise BenchError("a long value was refused: %r" % body[:300])
    page = ("GET /point?id=%s HTTP/1.1\nHost: 127.0.0.1\n\n" % urllib.parse.quote(point_id, safe="")).encode()
    before = service.resident_memory()
    service.reset_peak_memory()
    progress("%d clients asking for the page of 4 MiB values of '\"' and reading none of it" % clients)
    loop = asyncio.get_running_loop()
    held = []
    for _ in range(clients):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((OTHER_HOST, 0))
        sock.setblocking(False)
        await loop.sock_connect(sock, ("127.0.0.1", service.port))
        await loop.sock_sendall(sock, page)
        held.append(sock)
    try:
        await asyncio.sleep(2)
        started = time.perf_counter()
        status, body = await exchange(service.port, gateway_write(69, 1))
        write_s = time.perf_counter() - started
        page_status, page_body = await exchange(service.port, page)
        peak = service.peak_memory()
    finally:
        for sock in held:
            sock.close()
    served = ok(status, body)
    return [
        ("the service's memory before the pages of a point of four 4 MiB values of '\"' (reference)",
         "%.0f MB" % (before / 1e6), "", ""),
        ("%d clients from another host that never read that page: the service's peak memory" % clients,
         "%.0f MB" % (peak / 1e6), "≤ %.0f MB" % (GOAL_PEAK_BYTES / 1e6), yes(peak <= GOAL_PEAK_BYTES)),
        ("the same: a gateway's write meanwhile", "%s in %.1f ms" % ("OK" if served else "**refused**",
                                                                    write_s * 1000), "OK", yes(served)),
        ("the same: the page, read whole", "%d, %.0f kB" % (page_status, len(page_body) / 1e3), "", ""),
    ]


# ------------------------------------------------------------ hostile clients

# As the second security review ran them: a gateway writing one reading
# every 0.2 s, that the rules alone let write and read, beside each attack.
GATEWAY_EVERY_S = 0.2
ATTACK_ADDRESSES = 35
HEADS_EACH = 32
ABANDONED_AT_ONCE = 40
SILENT_HANDSHAKES = 5000
HALF_SENT_HEADS = 19990
# An attacking process runs this many clients at most, so that its sockets
# stay under its open-files limit.
ATTACKERS_EACH = 8000
# An attacker's client that was refused or cut off comes again after this.
AGAIN_S = 1.0
# The attack starts this long before the gateway's writes are timed.
RAMP_S = 2.0
# What the service's own bounds let it take, its sockets' kernel buffers
# aside (see memory_bound in service.py), with the default options.
GOAL_HOSTILE_PEAK_BYTES = (service_options.BASE_BYTES + service_options.WORK_FACTOR * WORK_BUDGET_BYTES
                           + http_server.MAX_CONNECTIONS * http_server.CONNECTION_BYTES)


def attack_source(n):
    """The n-th attacking address: each in a network of its own."""
    return "127.0.%d.2" % (1 + n % 250)


async def held(port, data, source, ended):
    """Connects from `source`, sends `data` and waits for the service to
    answer or close; again and again. `ended` counts the ends."""
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            ended["not connected"] = ended.get("not connected", 0) + 1
            await asyncio.sleep(AGAIN_S)
            continue
        try:
            if data:
                writer.write(data)
            answer = await reader.read(200)
            kind = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "closed"
        except ConnectionError:
            kind = "closed"
        finally:
            writer.close()
        ended[kind] = ended.get(kind, 0) + 1
        await asyncio.sleep(AGAIN_S)


async def abandoned(port, page, ended):
    """Sends a page's request and closes at once, again and again."""
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(OTHER_HOST, 0))
            writer.write(page)
            await writer.drain()
            writer.close()
            ended["closed"] = ended.get("closed", 0) + 1
        except OSError:
            ended["not connected"] = ended.get("not connected", 0) + 1
        await asyncio.sleep(AGAIN_S)


def attack_process(clients, seconds, report):
    """Runs the clients [(coroutine function, *arguments)] for `seconds`,
    then sends what ended how through `report`."""
    async def run():
        ended = {}
        tasks = []
        for client, *client_args in clients:
            tasks.append(asyncio.ensure_future(client(*client_args, ended)))
            if len(tasks) % 100 == 0:
                await asyncio.sleep(0)  # the connections go out as they are made
        await asyncio.sleep(seconds)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return ended
    with asyncio.Runner(loop_factory=loop_factory()) as runner:
        report.send(runner.run(run()))


async def paced_gateway(port, seconds, first):
    """A gateway's writes, one every GATEWAY_EVERY_S, each on a connection of
    its own: their latencies from the moment each was due, and how many
    were not answered OK."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    latencies, failed = [], 0

    async def one(n, due):
        nonlocal failed
        try:
            status, body = await exchange(port, gateway_write(1, first + n))
            failed += not ok(status, body)
        except (OSError, asyncio.TimeoutError):
            failed += 1
        latencies.append(loop.time() - due)

    tasks = []
    for n in range(int(seconds / GATEWAY_EVERY_S)):
        due = start + n * GATEWAY_EVERY_S
        await asyncio.sleep(max(0, due - loop.time()))
        tasks.append(asyncio.ensure_future(one(n, due)))
    await asyncio.gather(*tasks)
    return latencies, failed


async def hostile_clients(folder, args):
    """The gateway's write latency and the service's peak memory with each
    attack running, beside the same without one; and the service's memory
    once the attack has ended."""
    ca = CertificateAuthority(os.path.join(folder, "hostile-ca"), "Bench CA")
    cert, key = ca.issue("storage", "storage.bench", dns=["localhost"], ips=["127.0.0.1"])
    rules = ["--allow-write", "127.0.0.1/32", "*", "--allow-read", "127.0.0.1/32", "*",
             "--allow-read", OTHER_HOST + "/32", "*"]
    options = rules + ["--tls-port", "0", "--tls-cert", str(cert), "--tls-key", str(key)]
    big_point = POINT_SET + "long-history"
    page = ("GET /point?id=%s HTTP/1.1\nHost: 127.0.0.1\n\n" % urllib.parse.quote(big_point, safe="")).encode()
    query_head = ("POST %s HTTP/1.1\nContent-Type: text/xml; charset=UTF-8\nHost: 127.0.0.1\n"
                  "SOAPAction: \"http://soap.fiap.org/query\"\nContent-Length: 4000000\n\n"
                  % SERVICE_PATH).encode("ascii")
    half_head = ("POST %s HTTP/1.1\nContent-Type: text/xml; charset=UTF-8\nHost: 127.0.0.1\nContent-Le"
                 % SERVICE_PATH).encode("ascii")

    def attacks(port, tls_port):
        return {
            "none": [],
            "%d addresses' query heads, %d each (Content-Length 4000000, no body)"
            % (ATTACK_ADDRESSES, HEADS_EACH):
                [(held, port, query_head, attack_source(n)) for n in range(ATTACK_ADDRESSES)
                 for _ in range(HEADS_EACH)],
            "pages of a point of %d readings and of /, %d at a time, each abandoned by its client at once"
            % (args.history, ABANDONED_AT_ONCE):
                [(abandoned, port, page if n % 2 else b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n")
                 for n in range(ABANDONED_AT_ONCE)],
            "%d silent TLS handshakes from %d addresses" % (args.handshakes, ATTACK_ADDRESSES):
                [(held, tls_port, b"", attack_source(n % ATTACK_ADDRESSES))
                 for n in range(args.handshakes)],
            "%d half-sent heads from one address" % args.half_heads:
                [(held, port, half_head, OTHER_HOST) for _ in range(args.half_heads)],
        }

    rows = []
    names = list(attacks(0, 0))
    for number, name in enumerate(names):
        if args.attack is not None and number not in (0, args.attack):
            continue
        db = os.path.join(folder, "hostile-%d.sqlite3" % number)
        service = Service(db, db + ".log", options, listeners=2)
        try:
            if "readings" in name:
                progress("a point of %d readings for the pages" % args.history)
                per_write = 40000
                for first in range(0, args.history, per_write):
                    status, body = await exchange(service.port, series_write(
                        big_point, first, min(per_write, args.history - first)))
                    if not ok(status, body):
                        raise BenchError("the long history was refused: %r" % body[:300])
                # Moved into the readings before the attack: the gateway's
                # writes would otherwise wait behind that.
                await asyncio.to_thread(settled_rows, db, "SELECT count(*) FROM reading")
            status, body = await exchange(service.port, gateway_write(1, 1000 * number + 999))
            if not ok(status, body):  # the first write of a fresh database, before the timed ones
                raise BenchError("the gateway's first write was refused: %r" % body[:300])
            progress("hostile clients: %s; the gateway writes every %g s for %d s"
                     % (name, GATEWAY_EVERY_S, args.seconds))
            clients = attacks(service.port, service.tls_port)[name]
            before = service.resident_memory()
            service.reset_peak_memory()
            # The attack runs in a process of its own, so that its clients'
            # work does not count in the gateway's latency.
            # (In processes of ATTACKERS_EACH clients at most, each under its
            # open-files limit.)
            context = multiprocessing.get_context("spawn")
            attackers, ended = [], {}
            for start in range(0, len(clients), ATTACKERS_EACH):
                receiving, sending = context.Pipe(duplex=False)
                attack = context.Process(target=attack_process, args=(
                    clients[start:start + ATTACKERS_EACH], args.ramp + args.seconds, sending))
                attack.start()
                attackers.append((attack, receiving))
            if attackers:
                await asyncio.sleep(args.ramp)
            try:
                latencies, failed = await paced_gateway(service.port, args.seconds, 1000 * number)
                peak = service.peak_memory()
            finally:
                for attack, receiving in attackers:
                    if await asyncio.to_thread(receiving.poll, STEP_TIMEOUT_S):
                        for kind, count in receiving.recv().items():
                            ended[kind] = ended.get(kind, 0) + count
                    attack.join(STEP_TIMEOUT_S)
                    if attack.is_alive():
                        attack.kill()
                        attack.join()
            await asyncio.sleep(3)  # the connections end, and the service hands back what it can
            after = service.resident_memory()
        finally:
            status = service.stop()
        if status != 0:
            raise BenchError("the service ended with status %s" % status)
        p99 = percentile(latencies, 99) * 1000
        ends = ", ".join("%s %d" % item for item in sorted(ended.items()))
        if name == "none":
            rows.append(("hostile clients: a gateway's write every %g s, alone (reference): 99th percentile; "
                         "the service's peak memory" % GATEWAY_EVERY_S,
                         "%.1f ms; %.0f MB" % (p99, peak / 1e6), "", ""))
            continue
        met = failed == 0 and p99 <= GOAL_SMALL_P99_MS and peak <= GOAL_HOSTILE_PEAK_BYTES
        rows.append(("the same beside %s: 99th percentile; peak memory; writes not OK; memory before and 3 s "
                     "after (the attack's connections ended: %s)" % (name, ends or "none"),
                     "%.1f ms; %.0f MB; %d; %.0f → %.0f MB" % (p99, peak / 1e6, failed, before / 1e6, after / 1e6),
                     "99th ≤ %d ms, peak ≤ %.0f MB, all OK" % (GOAL_SMALL_P99_MS, GOAL_HOSTILE_PEAK_BYTES / 1e6),
                     yes(met)))
    return rows


# ---------------------------------------------------------- TLS beside plain

async def wrk_rate(folder, name, options, seconds, *script_args):
    """Writes a second of wrk on a fresh service with `options`, over
    HTTPS with --tls-port among them, else over plain HTTP; and whether
    every write was answered OK."""
    db = os.path.join(folder, name + ".sqlite3")
    tls = "--tls-port" in options
    service = Service(db, db + ".log", options, port=None if tls else 0)
    try:
        url = "%s://127.0.0.1:%d%s" % ("https" if tls else "http", service.tls_port if tls else service.port,
                                       SERVICE_PATH)
        result = await run_wrk(url, seconds, *script_args)
    finally:
        status = service.stop()
    if status != 0:
        raise BenchError("the service ended with status %s" % status)
    clean = result["not_ok"] == 0 and result["socket_errors"] == 0 and result["ok"] > 0
    return result["requests"] / (result["duration_us"] / 1e6), clean


def new_tls_connections(port, ca, seconds, certificate=None):
    """openssl s_time: full handshakes (and GET /health) a second."""
    command = [OPENSSL, "s_time", "-connect", "127.0.0.1:%d" % port, "-new", "-time", str(seconds),
               "-CAfile", str(ca.root), "-verify", "2", "-www", "/health"]
    if certificate is not None:
        command += ["-cert", str(certificate[0]), "-key", str(certificate[1])]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=seconds + STEP_TIMEOUT_S)
    found = re.search(r"(\d+) connections in ([\d.]+) real seconds", result.stdout)
    if result.returncode != 0 or not found or float(found.group(2)) <= 0:
        raise BenchError("openssl s_time failed: %s%s" % (result.stdout[-500:], result.stderr[-500:]))
    return int(found.group(1)) / float(found.group(2))


def reference_tls_connections(cert, key, ca, seconds):
    """new_tls_connections to openssl s_server with the same certificate."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    server = subprocess.Popen([OPENSSL, "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", str(cert),
                               "-key", str(key), "-www", "-quiet"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise BenchError("openssl s_server did not start") from None
                time.sleep(0.05)
        return new_tls_connections(port, ca, seconds)
    finally:
        server.terminate()
        server.wait(STEP_TIMEOUT_S)


async def tls_beside_plain(folder, seconds):
    ca = CertificateAuthority(os.path.join(folder, "ca"), "Bench CA")
    cert, key = ca.issue("storage", "storage.bench", dns=["localhost"], ips=["127.0.0.1"])
    gateway = ca.issue("gateway", "gw.bench", client=True)
    tls = ["--tls-port", "0", "--tls-cert", str(cert), "--tls-key", str(key)]
    rates = {"plain": [], "tls": []}
    clean = True
    # In turns, so that others' work on the machine falls on both alike.
    for number in range(TLS_ROUNDS):
        for kind, options in (("plain", []), ("tls", tls)):
            progress("wrk over %s: 64 kept-alive connections writing for %d s (round %d)" % (kind, seconds, number + 1))
            rate, ok = await wrk_rate(folder, "%s-%d" % (kind, number), options, seconds)
            rates[kind].append(rate)
            clean = clean and ok
    plain, secure = sum(rates["plain"]) / TLS_ROUNDS, sum(rates["tls"]) / TLS_ROUNDS
    per_write = {}
    for kind, options in (("plain", []), ("tls", tls)):
        progress("wrk over %s: a connection for each write, %d s" % (kind, seconds))
        per_write[kind], ok = await wrk_rate(folder, kind + "-close", options, seconds, "", "close")
        clean = clean and ok
    handshakes = {}
    for kind, options, certificate in (("server", tls, None),
                                       ("client", tls + ["--tls-client-ca", str(ca.root)], gateway)):
        db = os.path.join(folder, "handshakes-%s.sqlite3" % kind)
        service = Service(db, db + ".log", options, port=None)
        try:
            progress("openssl s_time: new TLS connections for %d s (%s certificate)" % (seconds, kind))
            handshakes[kind] = await asyncio.to_thread(new_tls_connections, service.tls_port, ca, seconds,
                                                       certificate)
        finally:
            service.stop()
    progress("openssl s_time: new TLS connections for %d s to openssl s_server, the reference" % seconds)
    handshakes["reference"] = await asyncio.to_thread(reference_tls_connections, cert, key, ca, seconds)
    part = secure / plain
    return [
        ("TLS: writes per second, 64 kept-alive connections (HTTPS / plain HTTP, mean of %d turns of %d s)"
         % (TLS_ROUNDS, seconds), "%.0f / %.0f (%.2f×)" % (secure, plain, part), "≥ %.1f×" % GOAL_TLS_PART,
         yes(part >= GOAL_TLS_PART)),
        ("TLS: writes per second, a connection for each (HTTPS / plain HTTP)",
         "%.0f / %.0f (%.2f×)" % (per_write["tls"], per_write["plain"], per_write["tls"] / per_write["plain"]),
         "", ""),
        ("TLS: every write above answered OK, no socket errors", "yes" if clean else "**no**", "yes", yes(clean)),
        ("TLS: new connections per second, a full handshake and GET /health each (openssl s_time): the "
         "service; the service asking for a client certificate; openssl s_server -www, the reference",
         "%.0f; %.0f; %.0f" % (handshakes["server"], handshakes["client"], handshakes["reference"]), "", ""),
    ]


async def fresh_service(folder, name, measurement, *args):
    """Runs one measurement on a service of its own (a fresh database, and
    memory that no other measurement has used before)."""
    db = os.path.join(folder, name + ".sqlite3")
    service = Service(db, db + ".log")
    try:
        rows = await measurement(service, db, *args)
    finally:
        status = service.stop()
    if status != 0:
        raise BenchError("the service ended with status %s" % status)
    return rows


async def measure(args, folder):
    rows = await fresh_service(folder, "throughput", throughput, args.seconds)
    rows += await fresh_service(folder, "beside-queries", small_writes_beside_large_work,
                                args.seconds, args.rate, False, 80)
    rows += await fresh_service(folder, "beside-writes", small_writes_beside_large_work,
                                args.seconds, args.rate, True, 80)
    rows += await fresh_service(folder, "large-writes", large_writes_at_once, CONCURRENT_LARGE_WRITES)
    rows += await fresh_service(folder, "large-writes-hosts", large_writes_from_hosts, 5)
    rows += await fresh_service(folder, "non-reading", non_reading_clients, NON_READING_CLIENTS, 5)
    rows += await fresh_service(folder, "paging", paging_and_largest, args)
    rows += await fresh_service(folder, "stalled-heads", stalled_heads, STALLED_HEADS, SEQUENTIAL_WRITES)
    rows += await fresh_service(folder, "long-values", long_value_pages, PAGE_CLIENTS)
    rows += await tls_beside_plain(folder, args.seconds)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10, help="length of the wrk run and of the latency run")
    parser.add_argument("--rate", type=int, default=200, help="small writes a second in the latency run")
    parser.add_argument("--readings", type=int, default=100000, help="readings of the paging fetch")
    parser.add_argument("--page", type=int, default=1000, help="acceptableSize of the paging fetch")
    parser.add_argument("--only-tls", action="store_true", help="only TLS beside plain HTTP")
    parser.add_argument("--only-hostile", action="store_true", help="only the hostile clients")
    parser.add_argument("--history", type=int, default=1000000, help="readings of the point whose pages are "
                        "abandoned")
    parser.add_argument("--handshakes", type=int, default=SILENT_HANDSHAKES, help="silent TLS handshakes")
    parser.add_argument("--half-heads", type=int, default=HALF_SENT_HEADS, help="half-sent heads from one address")
    parser.add_argument("--attack", type=int, choices=range(1, 5), default=None,
                        help="only this one of the hostile clients' attacks (1 to 4), beside the reference")
    parser.add_argument("--ramp", type=float, default=RAMP_S,
                        help="seconds each attack runs before the gateway's writes are timed (default %g)" % RAMP_S)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="storage_load.") as folder:
        try:
            with asyncio.Runner(loop_factory=loop_factory()) as runner:
                rows = runner.run(tls_beside_plain(folder, args.seconds) if args.only_tls
                                  else hostile_clients(folder, args) if args.only_hostile
                                  else measure(args, folder))
        except BenchError as exc:
            print("storage_load: %s" % exc, file=sys.stderr)
            return 1
    print_table(("measure", "figure", "goal", "met"), rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
