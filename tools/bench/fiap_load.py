#!/usr/bin/python3
"""The fiap program beside wrk and curl on one connection; part of `./run bench`.

With the local storage on loopback and a fresh database for each import:

- import: `fiap write --csv` of 1,000,000 readings against wrk posting the
  same readings as pre-built write bodies of the same batch size, one after
  another on one connection (tools/bench/fiap_post.lua);
- query: `fiap query` of them as CSV against curl posting the same page
  requests (with the cursors the storage gives) on one connection;
- fiap's peak memory in each.

It prints a Markdown table on standard output; progress goes to standard
error. The exit status is 0 when every measurement could be made, whether
or not each goal was met.

Each is measured in rounds in which fiap and its reference take turns, and
the medians are compared.

  /usr/bin/python3 tools/bench/fiap_load.py [--fiap PATH] [--readings N] [--rounds N]
"""

import argparse
import http.client
import json
import os
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

from fiaptest.service import Service

SERVICE_PATH = "/axis2/services/FIAPStorage"
POINTS = 10
# fiap's default batch: request bodies of at most this many bytes.
BATCH_BYTES = 1 << 20
PAGE = 10000
GOAL_RATIO = 1.10
GOAL_PEAK_BYTES = 16 * 1024 * 1024
STEP_TIMEOUT_S = 900

WRITE_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
              '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>'
              '<ns2:dataRQ xmlns:ns2="http://soap.fiap.org/"><transport xmlns="http://gutp.jp/fiap/2009/11/"><body>')
WRITE_TAIL = '</body></transport></ns2:dataRQ></soapenv:Body></soapenv:Envelope>\n'


class BenchError(Exception):
    pass


def progress(text):
    print("fiap_load: " + text, file=sys.stderr, flush=True)


def point_id(p):
    return "http://fiap.example.com/bench/fiap/p%d" % p


def readings(count):
    """(point id, time, value) by point and in time order, as an export has them."""
    per_point = count // POINTS
    for p in range(POINTS):
        for n in range(per_point):
            hours, rest = divmod(n, 3600)
            yield (point_id(p), "2012-04-%02dT%02d:%02d:%02d.000+09:00" % (1 + hours // 24, hours % 24, rest // 60,
                                                                         rest % 60), "%d.%d" % (n % 40, n % 10))


def write_csv(path, count):
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("point_id,time,value\r\n")
        for point, time_text, value in readings(count):
            out.write("%s,%s,%s\r\n" % (point, time_text, value))


def write_bodies(path, count):
    """The same readings as write bodies of fiap's batch size, each a line
    with its length and then the body; returns how many."""
    bodies = 0
    with open(path, "wb") as out:
        def flush(points):
            nonlocal bodies
            body = (WRITE_HEAD + "".join(points) + WRITE_TAIL).encode("utf-8")
            out.write(b"%d\n" % len(body) + body)
            bodies += 1

        parts, size, open_point = [], len(WRITE_HEAD) + len(WRITE_TAIL), None
        for point, time_text, value in readings(count):
            element = '<value time="%s">%s</value>' % (time_text, escape(value))
            opening = '<point id="%s">' % escape(point, {'"': "&quot;"}) if point != open_point else ""
            added = len(element) + len(opening) + (len("</point>") if opening else 0)
            if parts and size + added > BATCH_BYTES:
                parts.append("</point>")
                flush(parts)
                parts, size, open_point = [], len(WRITE_HEAD) + len(WRITE_TAIL), None
                opening = '<point id="%s">' % escape(point, {'"': "&quot;"})
                added = len(element) + len(opening) + len("</point>")
            if opening and open_point is not None:
                parts.append("</point>")
            parts += [opening, element]
            open_point = point
            size += added
        if parts:
            parts.append("</point>")
            flush(parts)
    return bodies


def run_measured(command, **kwargs):
    """Runs a command; (seconds, peak resident bytes, exit status). The peak
    is VmHWM, read every few milliseconds once the program has replaced
    the forked copy of this process (whose size ru_maxrss would count)."""
    name = os.path.basename(command[0])[:15]
    start = time.monotonic()
    proc = subprocess.Popen(command, **kwargs)
    peak = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            if fields["Name"].strip() == name:
                peak = max(peak, int(fields["VmHWM"].split()[0]) * 1024)
        except (OSError, KeyError, ValueError):
            pass
        time.sleep(0.005)
    return time.monotonic() - start, peak, proc.returncode


def page_requests(port, count):
    """The query's page requests, each with the cursor of the answer before."""
    keys = "".join('<key id="%s" attrName="time"/>' % point_id(p) for p in range(POINTS))
    bodies, cursor = [], None
    for _ in range(count // PAGE + POINTS + 2):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>'
                '<ns2:queryRQ xmlns:ns2="http://soap.fiap.org/"><transport xmlns="http://gutp.jp/fiap/2009/11/">'
                '<header><query id="bench" type="storage" acceptableSize="%d"%s>%s</query></header>'
                '</transport></ns2:queryRQ></soapenv:Body></soapenv:Envelope>\n'
                % (PAGE, ' cursor="%s"' % cursor if cursor else "", keys)).encode()
        bodies.append(body)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STEP_TIMEOUT_S)
        connection.request("POST", SERVICE_PATH, body, {"SOAPAction": '"http://soap.fiap.org/query"',
                                                        "Content-Type": "text/xml; charset=UTF-8"})
        answer = connection.getresponse().read()
        connection.close()
        match = re.search(rb'<query [^>]*cursor="([^"]+)"', answer)
        if match is None:
            return bodies
        cursor = match.group(1).decode()
    raise BenchError("the query did not end after %d pages" % len(bodies))


def yes(met):
    return "yes" if met else "**no**"


def fiap_import(args, folder, csv_path, n):
    """fiap write --csv into a fresh storage: (seconds, peak bytes), and the
    storage still running, for the queries."""
    service = Service(os.path.join(folder, "fiap-%d.sqlite3" % n), os.path.join(folder, "fiap-%d.log" % n),
                      python="/usr/bin/python3")
    try:
        seconds, peak, status = run_measured(
            [args.fiap, "write", "--storage", "http://127.0.0.1:%d" % service.port, "--csv", csv_path],
            stdin=subprocess.DEVNULL)
        if status != 0:
            raise BenchError("fiap write ended with status %d" % status)
    except BaseException:
        service.stop()
        raise
    return seconds, peak, service


def wrk_import(folder, bodies_path, body_count, n):
    """wrk posting the write bodies into a fresh storage: the sum of its
    requests' times (one connection, one request at a time)."""
    service = Service(os.path.join(folder, "wrk-%d.sqlite3" % n), os.path.join(folder, "wrk-%d.log" % n),
                      python="/usr/bin/python3")
    try:
        wrk = subprocess.Popen(["wrk", "-t1", "-c1", "-d%ds" % STEP_TIMEOUT_S, "--timeout", "120s",
                                "-s", os.path.join(HERE, "fiap_post.lua"),
                                "http://127.0.0.1:%d%s" % (service.port, SERVICE_PATH), "--", bodies_path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # wrk runs to its -d whatever its script does: once the script
            # says every body is answered, SIGINT ends the run and its report.
            seen = b""
            with selectors.DefaultSelector() as selector:
                selector.register(wrk.stdout, selectors.EVENT_READ)
                deadline = time.monotonic() + STEP_TIMEOUT_S
                while b"answered\n" not in seen and time.monotonic() < deadline:
                    if selector.select(deadline - time.monotonic()):
                        piece = os.read(wrk.stdout.fileno(), 65536)
                        if not piece:
                            break
                        seen += piece
            answered = b"answered\n" in seen
            wrk.send_signal(signal.SIGINT)
            out, err = wrk.communicate(timeout=60)
            out, err = (seen + out).decode(), err.decode()
        finally:
            if wrk.poll() is None:
                wrk.kill()
                wrk.wait()
    finally:
        service.stop()
    found = re.findall(r'^\{"latency_sum_us".*\}$', out, re.M)
    if not answered or not found:
        raise BenchError("wrk failed: %s%s" % (out[-500:], err[-500:]))
    result = json.loads(found[-1])
    if result["ok"] != body_count:
        raise BenchError("wrk's writes: %d answered OK of %d" % (result["ok"], body_count))
    return result["latency_sum_us"] / 1e6


def curl_command(folder, url, pages):
    command = ["curl", "-sS", "--fail"]
    for n, body in enumerate(pages):
        path = os.path.join(folder, "page-%d.xml" % n)
        with open(path, "wb") as f:
            f.write(body)
        if n:
            command.append("--next")
        command += ["-o", "/dev/null", "-H", "Content-Type: text/xml; charset=UTF-8",
                    "-H", 'SOAPAction: "http://soap.fiap.org/query"', "--data-binary", "@" + path, url + SERVICE_PATH]
    return command


def fiap_query(args, url, out_path):
    """fiap query of every point, its CSV to `out_path`: (seconds, peak bytes)."""
    with open(out_path, "wb") as out:
        seconds, peak, status = run_measured(
            [args.fiap, "query", "--storage", url] + [point_id(p) for p in range(POINTS)], stdout=out,
            stdin=subprocess.DEVNULL)
    if status != 0:
        raise BenchError("fiap query ended with status %d" % status)
    return seconds, peak


def measure(args, folder):
    csv_path = os.path.join(folder, "readings.csv")
    bodies_path = os.path.join(folder, "bodies")
    progress("making %d readings as CSV and as write bodies" % args.readings)
    write_csv(csv_path, args.readings)
    body_count = write_bodies(bodies_path, args.readings)

    # Others' work on the machine moves single runs a lot: the client and
    # its reference take turns, each on a fresh storage, and the medians
    # are compared.
    imports, references, import_peak = [], [], 0
    service = None
    for n in range(args.rounds):
        progress("round %d of %d: fiap write --csv, then wrk, %d readings" % (n + 1, args.rounds, args.readings))
        if service is not None:
            service.stop()
        seconds, peak, service = fiap_import(args, folder, csv_path, n)
        imports.append(seconds)
        import_peak = max(import_peak, peak)
        references.append(wrk_import(folder, bodies_path, body_count, n))
    queries, curls, query_peak = [], [], 0
    try:
        url = "http://127.0.0.1:%d" % service.port
        progress("page requests of the query, with the storage's cursors")
        pages = page_requests(service.port, args.readings)
        command = curl_command(folder, url, pages)
        # Once into a file, to check it; the timed runs write to /dev/null,
        # as curl does.
        out_path = os.path.join(folder, "queried.csv")
        fiap_query(args, url, out_path)
        with open(out_path, "rb") as f:
            rows = sum(1 for _ in f) - 1
        if rows != args.readings:
            raise BenchError("fiap query printed %d readings of %d" % (rows, args.readings))
        for n in range(args.rounds):
            progress("round %d of %d: fiap query, then curl, %d pages" % (n + 1, args.rounds, len(pages)))
            seconds, peak = fiap_query(args, url, os.devnull)
            queries.append(seconds)
            query_peak = max(query_peak, peak)
            seconds, _, status = run_measured(command, stdin=subprocess.DEVNULL)
            if status != 0:
                raise BenchError("curl ended with status %d" % status)
            curls.append(seconds)
    finally:
        service.stop()

    fiap_write_s, wrk_s = statistics.median(imports), statistics.median(references)
    fiap_query_s, curl_s = statistics.median(queries), statistics.median(curls)
    mib = 1024 * 1024
    lines = ["| Measure (median of %d rounds, taking turns) | fiap | Reference | Ratio | Goal | Met |" % args.rounds,
             "|---|---|---|---|---|---|"]
    lines.append("| import %d readings from CSV, %d requests on one connection (reference: wrk posting the same "
                 "bodies) | %.2f s | %.2f s | %.2f× | ≤ %.2f× | %s |"
                 % (args.readings, body_count, fiap_write_s, wrk_s, fiap_write_s / wrk_s, GOAL_RATIO,
                    yes(fiap_write_s <= GOAL_RATIO * wrk_s)))
    lines.append("| query them back as CSV, %d pages on one connection (reference: curl posting the same "
                 "page requests) | %.2f s | %.2f s | %.2f× | ≤ %.2f× | %s |"
                 % (len(pages), fiap_query_s, curl_s, fiap_query_s / curl_s, GOAL_RATIO,
                    yes(fiap_query_s <= GOAL_RATIO * curl_s)))
    for name, peak in (("import", import_peak), ("query", query_peak)):
        lines.append("| fiap's peak memory, %s (the most of any round) | %.1f MiB | — | — | ≤ %d MiB | %s |"
                     % (name, peak / mib, GOAL_PEAK_BYTES // mib, yes(peak <= GOAL_PEAK_BYTES)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fiap", default=os.path.join(ROOT, "build", "bench-loopback", "bin", "fiap"),
                        help="the fiap program to measure")
    parser.add_argument("--readings", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for tool in ("wrk", "curl"):
        if shutil.which(tool) is None:
            sys.exit("fiap_load: %s is not installed" % tool)
    if not os.access(args.fiap, os.X_OK):
        sys.exit("fiap_load: no fiap program at %s (build it, or name it with --fiap)" % args.fiap)
    with tempfile.TemporaryDirectory() as folder:
        try:
            print(measure(args, folder), flush=True)
        except BenchError as e:
            print("fiap_load failed: %s" % e, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
