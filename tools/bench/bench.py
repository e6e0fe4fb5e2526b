#!/usr/bin/python3
"""The toolkit's network benchmark, run by `./run bench` as root.

It builds its own copies of the programs (one for loopback, one for a slow
link), measures them against references and prints one Markdown table, each
figure beside its reference and goal:

- uploads on loopback: Quenmoor's whole process against a client that sends
  the very same request bytes in one send call (onesend.c), and against curl
  posting the same body with the same head lines; medians by hyperfine;
- the same three over a link with a 50 ms round trip and 2 Mbit/s each way,
  made by delaylink.py between two network namespaces (192.0.2.1 for the
  clients, 192.0.2.2 for the storage);
- Lisvane2 over that link against a storage that answers 50 readings: how
  many of them it prints;
- Sondrel's echo throughput against socat's, 256 MiB through one connection
  on loopback.

The storage is a stand-in (standin.c) that reads each whole request and
gives a fixed answer; it also tells whether each request came whole and with
the same body as the first, so a run in which a client failed is reported
as a failure rather than measured. Then tools/bench/storage_load.py,
tools/bench/storage_pg_load.py (two service processes on one PostgreSQL
database, beside SQLite), tools/bench/page_load.py (the storage's pages
in headless Chromium), tools/bench/bounded_reads.py (what a page, the
existence check and an attribute flood read on a long history),
tools/bench/compaction.py (what compacting readings into blocks costs
the SQLite store's writer, a reading, and a gateway's write beside 500
and 20,000 points), tools/bench/fiap_load.py (the fiap program's
import and query beside wrk and curl, and its peak memory) and
tools/bench/history.py (2,000,000 readings of a building beside InfluxDB
and VictoriaMetrics), where they
exist, run last and their output follows the table.

The figures are a report, not a test: a goal that is missed shows as "no"
in the table, and the exit status is 0 whenever every measurement could be
made.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD_LOOPBACK = os.path.join("build", "bench-loopback")
BUILD_LINK = os.path.join("build", "bench-link")
BUILD_TOOLS = os.path.join("build", "bench-tools")
WORK = os.path.join("build", "bench-run")

STORAGE_PORT = 28510       # the stand-in storage, on loopback and inside the link's namespace
SONDREL_PORT = 28511
SOCAT_PORT = 28512
NS_CLIENT = "fiapbench-a"  # 192.0.2.1
NS_STORAGE = "fiapbench-b"  # 192.0.2.2
LINK_STORAGE_ADDRESS = "192.0.2.2"
LINK_ONE_WAY_MS = 25       # a 50 ms round trip
LINK_KBIT = 2000
SERVICE_PATH = "/axis2/services/FIAPStorage"

# Runs of each upload command: rounds, runs in each round and warm-up runs
# before them (see hyperfine_rounds). A loopback run costs milliseconds, most
# of them the process's start and end, which other work on the machine
# disturbs most: it gets more runs.
LOOPBACK_ROUNDS, LOOPBACK_RUNS, LOOPBACK_WARMUP = 20, 10, 2
LINK_ROUNDS, LINK_RUNS, LINK_WARMUP = 10, 2, 1
FETCH_RUNS = 5
FETCH_READINGS = 50
ECHO_BYTES = 256 * 1024 * 1024
ECHO_RUNS = 3
ECHO_RUN_LIMIT_S = 120

# Goals: the upload's time as a multiple of the one-send reference's.
GOAL_LOOPBACK = 1.10
GOAL_LINK = 1.05

CURL_PATH = "/usr/bin/curl"


class BenchError(Exception):
    pass


def step(text):
    print("==> " + text, file=sys.stderr, flush=True)


def run(command, timeout, **kwargs):
    """Runs a command to its end; its failure ends the benchmark."""
    try:
        return subprocess.run(command, check=True, timeout=timeout, **kwargs)
    except subprocess.CalledProcessError as e:
        raise BenchError("%s ended with status %d" % (shlex.join(command), e.returncode))
    except subprocess.TimeoutExpired:
        raise BenchError("%s took longer than %d s" % (shlex.join(command), timeout))


def in_namespace(ns, command):
    return ["ip", "netns", "exec", ns] + command


# ---------------------------------------------------------------- building

def build(source):
    step("building the programs for loopback and for the link, and the benchmark's tools")
    for folder, address in ((BUILD_LOOPBACK, "127.0.0.1"), (BUILD_LINK, LINK_STORAGE_ADDRESS)):
        if built_from(folder) not in (None, source):
            # CMake keeps a build folder to the source it was made from.
            shutil.rmtree(folder)
        # The preset is read from the source tree, so cmake runs there.
        run(["cmake", "--preset", "default", "-B", os.path.abspath(folder),
             "-DFIAP_SERVER_ADDRESS=" + address,
             "-DFIAP_SERVER_PORT=%d" % STORAGE_PORT,
             "-DECHO_SERVER_PORT=%d" % SONDREL_PORT],
            timeout=300, stdout=subprocess.DEVNULL, cwd=source)
        targets = ["Quenmoor", "Lisvane2", "Sondrel"]
        if folder == BUILD_LOOPBACK and os.path.isdir(os.path.join(source, "cli")):
            targets.append("fiap")  # for tools/bench/fiap_load.py
        run(["cmake", "--build", folder, "-j", "2", "--target"] + targets, timeout=900, stdout=subprocess.DEVNULL)
    os.makedirs(BUILD_TOOLS, exist_ok=True)
    for tool in ("standin", "onesend", "echoload"):
        run(["cc", "-O2", "-Wall", "-Wextra", "-pthread", "-o", os.path.join(BUILD_TOOLS, tool),
             os.path.join(HERE, tool + ".c")], timeout=120)


def built_from(folder):
    """The source tree of a configured build folder, or None."""
    try:
        with open(os.path.join(folder, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                    return os.path.abspath(line.split("=", 1)[1].strip())
    except OSError:
        pass
    return None


def program(folder, name):
    return os.path.abspath(os.path.join(folder, "bin", name))


def tool(name):
    return os.path.abspath(os.path.join(BUILD_TOOLS, name))


# ------------------------------------------------------- processes we start

class Processes:
    """The servers and the link that the benchmark starts: each is stopped
    when its phase ends, and all of them when the benchmark ends, however
    it ends."""

    def __init__(self):
        self.running = []

    def start(self, command, **kwargs):
        # Each in a session of its own, so that stopping it also stops what
        # it forked (socat serves each connection in a child).
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.running.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if process in self.running:
            self.running.remove(process)

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def wait_for_line(process, expected, what):
    line = process.stdout.readline()
    if expected not in line:
        raise BenchError("%s did not start: %s" % (what, line.strip() or "(no output)"))


def wait_for_port(port, what):
    """Waits until a server listens on the loopback port (at most 10 s)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError("%s does not listen on port %d" % (what, port))


class StandIn:
    """The stand-in storage: one fixed answer, a log line per connection."""

    def __init__(self, processes, name, answer, namespace=None):
        self.processes = processes
        self.log = os.path.join(WORK, name + ".log")
        self.capture = os.path.join(WORK, name + ".request")
        answer_file = os.path.join(WORK, name + ".answer")
        with open(answer_file, "wb") as f:
            f.write(answer)
        address = "127.0.0.1" if namespace is None else "0.0.0.0"
        command = [tool("standin"), "-l", address, "-p", str(STORAGE_PORT),
                   "-a", answer_file, "-o", self.log, "-c", self.capture, "-t", "900"]
        if namespace is not None:
            command = in_namespace(namespace, command)
        self.process = processes.start(command, stdout=subprocess.PIPE, text=True)
        wait_for_line(self.process, "listening on", "the stand-in storage")

    def verdicts(self):
        with open(self.log) as f:
            return f.read().split()

    def expect(self, count, what):
        """Every connection so far was a whole request with the first one's
        body, and there were `count` of them."""
        verdicts = self.verdicts()
        if len(verdicts) != count or any(v != "ok" for v in verdicts):
            raise BenchError("%s: the stand-in storage expected %d whole requests with the same "
                             "body and saw %d: %s" % (what, count, len(verdicts),
                                                      " ".join(sorted(set(verdicts))) or "none"))

    def request(self):
        with open(self.capture, "rb") as f:
            return f.read()

    def close(self):
        self.processes.stop(self.process)


# ----------------------------------------------------------------- answers

def http_answer(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body


WRITE_ANSWER = http_answer(
    b"<?xml version='1.0' encoding='UTF-8'?>"
    b"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    b"<soapenv:Body><ns2:dataRS xmlns:ns2=\"http://soap.fiap.org/\">"
    b"<transport xmlns=\"http://gutp.jp/fiap/2009/11/\"><header><OK/></header></transport>"
    b"</ns2:dataRS></soapenv:Body></soapenv:Envelope>")


def query_readings():
    """The readings that the query answer carries: (quoted time, value)."""
    start = datetime.datetime(2012, 2, 20)
    readings = []
    for i in range(FETCH_READINGS):
        moment = start + datetime.timedelta(minutes=30 * i)
        time_text = '"%s.000+09:00"' % moment.strftime("%Y-%m-%dT%H:%M:%S")
        readings.append((time_text, "%.2f" % (-5.87 + 0.25 * i)))
    return readings


def query_answer(readings):
    values = b"".join(b"<value time=%s>%s</value>\n" % (t.encode(), v.encode())
                      for t, v in readings)
    return http_answer(
        b"<?xml version='1.0' encoding='UTF-8'?>\n"
        b"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        b"<soapenv:Body>\n<ns2:queryRS xmlns:ns2=\"http://soap.fiap.org/\">"
        b"<transport xmlns=\"http://gutp.jp/fiap/2009/11/\">\n<header><OK/>"
        b"<query type=\"storage\" id=\"0a93f2fa-bdb4-47ff-89d3-661d2af6ff4c\">"
        b"<key attrName=\"time\" id=\"http://fiap.example.com/gateway/Temperature\" "
        b"gteq=\"2012-02-20T00:00:00+09:00\"/></query></header>\n"
        b"<body><point id=\"http://fiap.example.com/gateway/Temperature\">\n" + values +
        b"</point></body></transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>\n")


TIME_LINE = re.compile(rb'^"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+09:00"$')


def readings_printed(output, readings):
    """How many of `readings`, in order from the first, the fetch program
    printed whole: a line with the quoted time, then one with the value."""
    lines = output.split(b"\n")
    printed = [(lines[i].decode(), lines[i + 1].decode())
               for i in range(len(lines) - 1) if TIME_LINE.match(lines[i])]
    count = 0
    for got, expected in zip(printed, readings):
        if got != expected:
            break
        count += 1
    return count


# ------------------------------------------------------------ measurements

def split_request(request):
    """The head lines (without the request line) and the body of a request."""
    for separator in (b"\n\n", b"\r\n\r\n"):
        end = request.find(separator)
        if end >= 0:
            head = request[:end].decode("ascii")
            return head.replace("\r\n", "\n").split("\n")[1:], request[end + len(separator):]
    raise BenchError("the captured request has no end of head: %r" % request[:80])


def upload_commands(build_dir, address, request_file, body_file, head_lines):
    """Quenmoor, the one-send reference and curl, as hyperfine runs them."""
    curl = [CURL_PATH, "--silent", "--show-error", "--fail", "--http1.1", "--max-time", "30",
            "--output", "/dev/null",
            "--data-binary", "@" + body_file,
            # Only the head lines that Quenmoor sends: none of curl's own.
            "--header", "Accept:", "--header", "Expect:"]
    for line in head_lines:
        if not line.lower().startswith("content-length:"):
            curl += ["--header", line]
    curl.append("http://%s:%d%s" % (address, STORAGE_PORT, SERVICE_PATH))
    return [
        ("Quenmoor", [program(build_dir, "Quenmoor")]),
        ("one-send client", [tool("onesend"), address, str(STORAGE_PORT), request_file]),
        ("curl", curl),
    ]


def hyperfine(name, commands, runs, warmup, namespace=None, timeout=900):
    """The time of every run of each command, in seconds, measured one
    command after the other."""
    export = os.path.abspath(os.path.join(WORK, name + ".json"))
    command = ["hyperfine", "--shell=none", "--style", "basic", "--runs", str(runs),
               "--warmup", str(warmup), "--export-json", export]
    for label, argv in commands:
        command += ["--command-name", label, shlex.join(argv)]
    if namespace is not None:
        command = in_namespace(namespace, command)
    with open(os.path.join(WORK, name + ".hyperfine.txt"), "w") as log:
        # The clients wait for a key at the end: no input ends them at once.
        run(command, timeout=timeout, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    with open(export) as f:
        results = json.load(f)["results"]
    return {label: result["times"] for (label, _), result in zip(commands, results)}


def hyperfine_rounds(name, commands, rounds, runs, warmup, namespace=None):
    """The median time of each command over `rounds` rounds of `runs` runs.
    hyperfine runs all runs of one command before the next; over a few
    rounds, in turned order, a slow spell of the machine (other work on its
    two cores) weighs on every command alike instead of on one."""
    times = {label: [] for label, _ in commands}
    for i in range(rounds):
        order = commands if i % 2 == 0 else commands[::-1]
        for label, t in hyperfine("%s-%d" % (name, i + 1), order, runs, warmup, namespace).items():
            times[label] += t
    return {label: statistics.median(t) for label, t in times.items()}


def measure_uploads(processes, where, build_dir, address, namespace, rounds, runs, warmup):
    step("uploads on %s: Quenmoor, the one-send client and curl, %d rounds of %d runs each"
         % (where, rounds, runs))
    storage = StandIn(processes, "upload-" + where, WRITE_ANSWER,
                      namespace=None if namespace is None else NS_STORAGE)
    try:
        # Quenmoor's own request, as this build sends it, is what the others send.
        quenmoor = program(build_dir, "Quenmoor")
        command = [quenmoor] if namespace is None else in_namespace(namespace, [quenmoor])
        run(command, timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        storage.expect(1, "Quenmoor's first upload on " + where)
        request = storage.request()
        head_lines, body = split_request(request)
        request_file = os.path.abspath(os.path.join(WORK, where + "-request.bin"))
        body_file = os.path.abspath(os.path.join(WORK, where + "-body.bin"))
        with open(request_file, "wb") as f:
            f.write(request)
        with open(body_file, "wb") as f:
            f.write(body)

        commands = upload_commands(build_dir, address, request_file, body_file, head_lines)
        medians = hyperfine_rounds("upload-" + where, commands, rounds, runs, warmup, namespace)
        storage.expect(1 + rounds * len(commands) * (runs + warmup), "uploads on " + where)
        return medians
    finally:
        storage.close()


def measure_fetch(processes):
    step("Lisvane2 over the link, %d runs against %d readings" % (FETCH_RUNS, FETCH_READINGS))
    readings = query_readings()
    answer = query_answer(readings)
    storage = StandIn(processes, "fetch-link", answer, namespace=NS_STORAGE)
    try:
        fewest = FETCH_READINGS
        for _ in range(FETCH_RUNS):
            result = run(in_namespace(NS_CLIENT, [program(BUILD_LINK, "Lisvane2")]),
                         timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            fewest = min(fewest, readings_printed(result.stdout, readings))
        storage.expect(FETCH_RUNS, "Lisvane2 over the link")
        return fewest, len(answer)
    finally:
        storage.close()


def measure_echo(processes):
    step("echo throughput on loopback: Sondrel and socat, %d MiB, %d runs each"
         % (ECHO_BYTES // 2**20, ECHO_RUNS))
    medians = {}
    servers = [
        ("Sondrel", [program(BUILD_LOOPBACK, "Sondrel")], SONDREL_PORT),
        # socat echoes through a pipe that it both writes and reads; with its
        # default 8192-byte block it can block for ever writing into that
        # pipe when only one 4096-byte page of it is free. A block of at most
        # 4096 bytes (PIPE_BUF) always fits once the pipe shows as writable.
        ("socat", ["socat", "-b", "4096", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % SOCAT_PORT,
                   "PIPE"], SOCAT_PORT),
    ]
    for label, command, port in servers:
        # Sondrel prints every block it echoes: that printing is part of its
        # cost, with the console sent to /dev/null.
        server = processes.start(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port, label)
            load = [tool("echoload"), "127.0.0.1", str(port), str(ECHO_BYTES), str(ECHO_RUN_LIMIT_S)]
            times = hyperfine("echo-" + label, [(label, load)], ECHO_RUNS, 0,
                              timeout=ECHO_RUNS * ECHO_RUN_LIMIT_S + 60)
            medians[label] = statistics.median(times[label])
            if server.poll() is not None:
                raise BenchError("%s ended during the echo runs (status %d)" % (label, server.returncode))
        finally:
            processes.stop(server)
    return medians


def start_link(processes):
    step("making the link: %d ms each way, %d kbit/s each way" % (LINK_ONE_WAY_MS, LINK_KBIT))
    link = processes.start(
        [sys.executable, os.path.join(HERE, "delaylink.py"), "up", NS_CLIENT, NS_STORAGE,
         "--delay-ms", str(LINK_ONE_WAY_MS), "--kbit", str(LINK_KBIT), "--max-seconds", "900"],
        stdout=subprocess.PIPE, text=True)
    wait_for_line(link, "link up", "the delay link")
    return link


def remove_link():
    subprocess.run([sys.executable, os.path.join(HERE, "delaylink.py"), "down", NS_CLIENT, NS_STORAGE],
                   check=False, timeout=60)


# ------------------------------------------------------------------ report

def machine(load):
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = re.sub(r"\s+", " ", line.split(":", 1)[1].strip())
                    break
    except OSError:
        pass
    system = platform.system() + " " + platform.release()
    try:
        with open("/etc/debian_version") as f:
            system += ", Debian " + f.read().strip()
    except OSError:
        pass
    return "%s, %d cores, %s; load average %.1f before the measurements" % (
        model, os.cpu_count() or 0, system, load)


def git(source, *args):
    result = subprocess.run(["git", "-C", source] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, check=False)
    return result.stdout.strip()


# What the benchmarked programs are built from.
PROGRAM_SOURCES = ["CMakeLists.txt", "CMakePresets.json", "cmake", "platform", "client",
                   "gateway", "fetch", "echo"]


def commit(source):
    """The commit that `source` holds, and whether the programs' sources
    have changed since (other files may, without changing the figures)."""
    top = git(source, "rev-parse", "--show-toplevel")
    if not top or os.path.realpath(top) != os.path.realpath(source):
        return "a source tree outside git"
    changed = subprocess.run(["git", "-C", source, "diff", "--quiet", "HEAD", "--"] + PROGRAM_SOURCES,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return "commit %s%s" % (git(source, "rev-parse", "--short", "HEAD"),
                            " with uncommitted changes" if changed.returncode != 0 else "")


def ms(seconds):
    return "%.1f ms" % (seconds * 1000) if seconds >= 0.01 else "%.2f ms" % (seconds * 1000)


def row(measure, figure, reference, ratio, goal="—", met="—"):
    return "| %s | %s | %s | %s | %s | %s |" % (measure, figure, reference, ratio, goal, met)


def report(source, load, loopback, link, fetch, echo):
    fewest, answer_size = fetch
    lines = [
        "## Benchmark",
        "",
        "Machine: %s. Programs built from %s on %s." % (machine(load), commit(source),
                                                       datetime.date.today().isoformat()),
        "Link: two network namespaces joined by a user-space relay, %d ms each way "
        "(%d ms round trip), %g Mbit/s each way." % (LINK_ONE_WAY_MS, 2 * LINK_ONE_WAY_MS,
                                                     LINK_KBIT / 1000),
        "Upload times are medians of whole processes (hyperfine) over rounds in turned order: "
        "%d runs of each on loopback, %d over the link." % (LOOPBACK_ROUNDS * LOOPBACK_RUNS,
                                                            LINK_ROUNDS * LINK_RUNS),
        "",
        "| Measure | Figure | Reference | Ratio | Goal | Met |",
        "|---|---|---|---|---|---|",
    ]
    for where, medians, goal in (("loopback", loopback, GOAL_LOOPBACK), ("50 ms link", link, GOAL_LINK)):
        q, ref, curl = medians["Quenmoor"], medians["one-send client"], medians["curl"]
        lines.append(row("Upload, %s: Quenmoor vs one-send client" % where, ms(q), ms(ref),
                         "%.2f×" % (q / ref), "≤ %.2f×" % goal, "yes" if q / ref <= goal else "no"))
        if where == "loopback":
            lines.append(row("Upload, %s: curl vs one-send client" % where, ms(curl), ms(ref),
                             "%.2f×" % (curl / ref)))
        else:
            lines.append(row("Upload, %s: Quenmoor vs curl" % where, ms(q), ms(curl),
                             "%.2f×" % (q / curl), "< 1.00×", "yes" if q < curl else "no"))
            lines.append(row("Upload, %s: curl vs one-send client" % where, ms(curl), ms(ref),
                             "%.2f×" % (curl / ref)))
    lines.append(row("Fetch, 50 ms link: Lisvane2 readings printed (fewest of %d runs, %d-byte answer)"
                     % (FETCH_RUNS, answer_size), str(fewest), str(FETCH_READINGS),
                     "%.2f" % (fewest / FETCH_READINGS), "%d" % FETCH_READINGS,
                     "yes" if fewest == FETCH_READINGS else "no"))
    mib = ECHO_BYTES / 2**20
    sondrel, socat = mib / echo["Sondrel"], mib / echo["socat"]
    lines.append(row("Echo, loopback: Sondrel vs socat (4096-byte blocks), %d MiB through one "
                     "connection (median of %d)" % (mib, ECHO_RUNS), "%.0f MiB/s" % sondrel, "%.0f MiB/s" % socat,
                     "%.2f×" % (sondrel / socat)))
    return "\n".join(lines)


def storage_load(name="storage_load.py", heading="Storage service load", args=(), timeout=900):
    """One of the load tests beside the storage, where it exists: its output,
    or None when it failed."""
    script = os.path.join(HERE, name)
    if not os.path.exists(script):
        return ""
    step("the load test tools/bench/%s" % name)
    try:
        result = subprocess.run(["/usr/bin/python3", script] + list(args), cwd=ROOT, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        print("%s took longer than %d s" % (name, timeout), file=sys.stderr)
        return None
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        print("%s ended with status %d" % (name, result.returncode), file=sys.stderr)
        return None
    return "### %s\n\n" % heading + result.stdout.strip()


# -------------------------------------------------------------------- main

def missing_tools():
    return [name for name in ("hyperfine", "socat", "cmake", "cc", "ip") if shutil.which(name) is None] + \
        ([] if os.access(CURL_PATH, os.X_OK) else ["curl"])


def end_on_signal(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=ROOT,
                        help="the source tree to build the programs from (by default this one), "
                             "to compare with another version")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    if os.geteuid() != 0:
        sys.exit("./run bench needs root: it makes two network namespaces and a TUN link between them")
    missing = missing_tools()
    if missing:
        sys.exit("the benchmark needs these commands: " + " ".join(missing))
    os.chdir(ROOT)
    signal.signal(signal.SIGTERM, end_on_signal)
    signal.signal(signal.SIGHUP, end_on_signal)

    build(source)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    processes = Processes()
    # Others' work on the machine shows in the figures: the report says how much there was.
    load = os.getloadavg()[0]
    try:
        loopback = measure_uploads(processes, "loopback", BUILD_LOOPBACK, "127.0.0.1", None,
                                   LOOPBACK_ROUNDS, LOOPBACK_RUNS, LOOPBACK_WARMUP)
        link = start_link(processes)
        try:
            on_link = measure_uploads(processes, "link", BUILD_LINK, LINK_STORAGE_ADDRESS, NS_CLIENT,
                                      LINK_ROUNDS, LINK_RUNS, LINK_WARMUP)
            fetch = measure_fetch(processes)
        finally:
            processes.stop(link)
            remove_link()
        echo = measure_echo(processes)
    except BenchError as e:
        print("benchmark failed: %s (its files are in %s)" % (e, WORK), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("benchmark interrupted", file=sys.stderr)
        return 130
    finally:
        processes.stop_all()
        remove_link()

    print(report(source, load, loopback, on_link, fetch, echo), flush=True)
    storage = storage_load()
    if storage:
        print("\n" + storage, flush=True)
    # A run of its own: the rest of the storage's load test nearly fills its time.
    hostile = storage_load("storage_load.py", "Storage service under hostile clients", ["--only-hostile"])
    if hostile:
        print("\n" + hostile, flush=True)
    on_postgres = storage_load("storage_pg_load.py", "Storage service on PostgreSQL, beside SQLite")
    if on_postgres:
        print("\n" + on_postgres, flush=True)
    pages = storage_load("page_load.py", "Storage pages in a browser")
    if pages:
        print("\n" + pages, flush=True)
    reads = storage_load("bounded_reads.py", "What one request reads on a long history")
    if reads:
        print("\n" + reads, flush=True)
    compaction = storage_load("compaction.py", "Compaction into blocks, and beside many points")
    if compaction:
        print("\n" + compaction, flush=True)
    client = storage_load("fiap_load.py", "The fiap program beside wrk and curl",
                          ["--fiap", program(BUILD_LOOPBACK, "fiap")])
    if client:
        print("\n" + client, flush=True)
    history = storage_load("history.py", "Years of readings: the storage beside InfluxDB and VictoriaMetrics",
                           ["--fiap", program(BUILD_LOOPBACK, "fiap")], timeout=3 * 3600)
    if history:
        print("\n" + history, flush=True)
    # Ten times the history, on SQLite: whether the import keeps its pace
    # and the reads stay flat as the file grows. PostgreSQL would take most
    # of an hour at this size and is left to the run above.
    long_history = storage_load("history.py", "Ten times the readings: 20,000,000",
                                ["--fiap", program(BUILD_LOOPBACK, "fiap"), "--readings", "20000000",
                                 "--without", "postgresql"], timeout=4 * 3600)
    if long_history:
        print("\n" + long_history, flush=True)
    return 1 if None in (storage, hostile, on_postgres, pages, reads, compaction, client, history,
                         long_history) else 0


if __name__ == "__main__":
    sys.exit(main())
