"""Shared pieces of the black-box tests.

The tests run a built program as a user would (no arguments it needs, no
input but what a test types) against scripted peers on loopback, and compare
its console transcript, exit status and the bytes it sends.

Every test script takes the same options; the rest of the command line goes
to unittest:
  --program PATH     the built program
  --launcher TEXT    a command that runs it (such as "wine"); empty to run it directly
  --console KIND     posix: console texts in UTF-8; windows: in code page 932,
                     with every LF written as CR LF (the C run time's text mode)
  --port N           the storage port baked into the clients
  --echo-port N      the port baked into the echo server
  --fixtures DIR     the folder of request fixtures
  --receive-timeout N  the seconds the clients wait for a whole answer
  --connect-timeout N  the seconds the clients wait for a connection
  --crlf-bin DIR     the folder of the same clients built with
                     FIAP_HEAD_LINE_END=CRLF (for the tests that need them)
"""

import argparse
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time

REQUEST_END = b"</soapenv:Envelope>\n\n"
OK_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
             b"<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope/>")

# Generous, since a program under Wine starts slowly; a test never waits
# longer than this for one step.
STEP_TIMEOUT = 60


class Options:
    program = None
    launcher = []
    console = "posix"
    port = 0
    echo_port = 0
    fixtures = None
    receive_timeout = 0
    connect_timeout = 0
    crlf_bin = None


def parse_options():
    """Reads the harness options and leaves the rest of sys.argv to unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--console", choices=["posix", "windows"], default="posix")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--echo-port", type=int, default=0)
    parser.add_argument("--fixtures", default=os.path.join(os.path.dirname(__file__), "..", "fixtures"))
    parser.add_argument("--receive-timeout", type=int, default=0)
    parser.add_argument("--connect-timeout", type=int, default=0)
    parser.add_argument("--crlf-bin", default=None)
    known, rest = parser.parse_known_args()
    Options.program = known.program
    Options.launcher = shlex.split(known.launcher)
    Options.console = known.console
    Options.port = known.port
    Options.echo_port = known.echo_port
    Options.fixtures = known.fixtures
    Options.receive_timeout = known.receive_timeout
    Options.connect_timeout = known.connect_timeout
    Options.crlf_bin = known.crlf_bin
    sys.argv = [sys.argv[0]] + rest


def sibling(name, folder=None):
    """Another program of the same build as --program, or of the build in
    `folder`."""
    own_folder, own = os.path.split(Options.program)
    return os.path.join(folder or own_folder, name + os.path.splitext(own)[1])


def fixture(name):
    with open(os.path.join(Options.fixtures, name), "rb") as f:
        return f.read()


def console_text(raw):
    """The console bytes as the text that the program printed."""
    if Options.console == "windows":
        return raw.decode("cp932").replace("\r\n", "\n")
    return raw.decode("utf-8")


class Run:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status


def run_program(args=(), keys=b"", program=None):
    """Runs the program (or another one) to its end, typing `keys` on its
    standard input.

    Its output goes to files rather than pipes: a helper process that the
    program leaves running (Wine's server) may hold on to its standard
    streams, and a pipe would then not end with the program."""
    program = program or Options.program
    command = Options.launcher + [program] + list(args)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        completed = subprocess.run(command, input=keys, stdout=out, stderr=err, timeout=STEP_TIMEOUT)
        out.seek(0)
        err.seek(0)
        run = Run(console_text(out.read()), err.read(), completed.returncode)
    # Shown with the test's output, so that a failure (a sanitizer's report,
    # say) tells its own story.
    if run.stderr:
        sys.stderr.write("standard error of %s:\n%s\n" % (os.path.basename(program),
                                                          run.stderr.decode("utf-8", "replace")))
    return run


def timed_run():
    """Runs the program as run_program does; the run and the seconds it took."""
    start = time.monotonic()
    run = run_program()
    return run, time.monotonic() - start


class Delayed:
    """An answer sent only after `seconds`."""

    def __init__(self, seconds, answer):
        self.seconds = seconds
        self.answer = answer


# An answer that never comes: the storage keeps the connection open until
# the client gives up and closes it.
SILENT = object()


class Pieces:
    """An answer sent as a real server and network may deliver it: in
    pieces, each sent `delay` seconds after the one before. Afterwards the
    storage closes the connection, or with `hold` keeps it open until the
    client closes it, as an HTTP/1.1 server that keeps connections alive
    does."""

    def __init__(self, pieces, hold=False):
        self.pieces = pieces
        self.hold = hold

    @classmethod
    def every(cls, answer, size, delay, hold=False):
        """`answer` cut into pieces of `size` bytes, `delay` seconds apart."""
        return cls([(delay, answer[at:at + size]) for at in range(0, len(answer), size)], hold)


def check_held_answer(test, storage, stalled):
    """That the client closed the one connection held open after its answer
    when it should: at once for a complete answer (long before the answer's
    bound), near the bound for one that stalled. The bound runs from the end
    of the request, a moment before the stand-in sent its last piece."""
    bound = Options.receive_timeout
    test.assertEqual(len(storage.closed_after), 1)
    if stalled:
        test.assertGreater(storage.closed_after[0], bound - 0.5)
        test.assertLess(storage.closed_after[0], 2 * bound)
    else:
        test.assertLess(storage.closed_after[0], bound / 2)


def chunked(head, body, size):
    """An answer with `head` (its lines, CR LF each, without the empty line)
    whose body goes in chunks of `size` bytes."""
    out = head + b"Transfer-Encoding: chunked\r\n\r\n"
    for at in range(0, len(body), size):
        part = body[at:at + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


class BackgroundProgram:
    """The program started in the background, as a server is run, until the
    test stops it. Its standard output and error go to files, which the test
    reads whenever it likes: a pipe that nobody reads could fill up and stall
    the program. As a context manager it is stopped on the way out, however
    the test ends, so no process outlives the test."""

    def __init__(self, args=()):
        self.folder = tempfile.TemporaryDirectory()
        self.out_path = os.path.join(self.folder.name, "stdout")
        self.err_path = os.path.join(self.folder.name, "stderr")
        self.port = None
        command = Options.launcher + [Options.program] + list(args)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def running(self):
        return self.process.poll() is None

    def stdout(self):
        """Standard output so far, as console text."""
        with open(self.out_path, "rb") as f:
            return console_text(f.read())

    def stderr(self):
        """Standard error so far, as console text."""
        with open(self.err_path, "rb") as f:
            return console_text(f.read())

    def wait_for_connections(self, port, timeout=STEP_TIMEOUT):
        """Waits until the program accepts connections on 127.0.0.1:port;
        false if it ends or the time runs out first. The try that succeeds
        is one connection, closed at once without sending anything."""
        self.port = port
        deadline = time.monotonic() + timeout
        while self.running() and time.monotonic() < deadline:
            if accepts_connections(port):
                return True
            time.sleep(0.05)
        return False

    def wait(self, timeout=STEP_TIMEOUT):
        """The exit status of a program that ends by itself; raises
        subprocess.TimeoutExpired if it has not ended in time."""
        return self.process.wait(timeout)

    def stop(self):
        """Stops the program (terminate, then kill if it lingers) and returns
        its exit status; does nothing more if it has ended already."""
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
        status = self.process.wait()
        # Under Wine the listening socket is released by Wine's server a
        # moment after the process has ended; the next test may need the port.
        if self.port is not None:
            wait_until(lambda: not accepts_connections(self.port))
        return status

    def close(self):
        self.stop()
        self.folder.cleanup()


class ScriptedStorage:
    """A storage on 127.0.0.1 that answers each connection with the next
    scripted answer and closes it; an answer of None closes at once after the
    request, b"" likewise sends nothing; Delayed and SILENT answers late or
    never. Used as a context manager."""

    def __init__(self, port, answers):
        self.answers = list(answers)
        self.requests = []
        # For each request: how many of its bytes the first receive took.
        self.first_pieces = []
        # For each held connection: seconds from the last piece sent until
        # the client closed it.
        self.closed_after = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(5)
        self.listener.settimeout(STEP_TIMEOUT)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        self.thread.join(STEP_TIMEOUT)
        return False

    def _serve(self):
        for answer in self.answers:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(STEP_TIMEOUT)
                request, first = read_request(conn)
                self.requests.append(request)
                self.first_pieces.append(first)
                if answer is SILENT:
                    wait_for_close(conn)
                    continue
                if isinstance(answer, Pieces):
                    self._send_pieces(conn, answer)
                    continue
                if isinstance(answer, Delayed):
                    time.sleep(answer.seconds)
                    answer = answer.answer
                if answer:
                    conn.sendall(answer)


    def _send_pieces(self, conn, answer):
        try:
            for delay, piece in answer.pieces:
                time.sleep(delay)
                conn.sendall(piece)
        except OSError:
            # The client stopped reading (its buffer was full) and closed.
            return
        if answer.hold:
            sent = time.monotonic()
            wait_for_close(conn)
            self.closed_after.append(time.monotonic() - sent)


def wait_for_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def read_request(conn):
    """The request's bytes, up to the envelope's end and the final empty line
    (its Content-Length is under test, so it does not decide the end), and
    how many of them the first receive took."""
    data = b""
    first = 0
    while not data.endswith(REQUEST_END):
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        first = first or len(chunk)
    return data, first


def content_length(request):
    head, _, body = request.partition(b"\n\n")
    for line in head.split(b"\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":", 1)[1]), body
    return None, body


def accepts_connections(port):
    """Whether something listens on 127.0.0.1:port; a successful try is one
    connection, closed at once without sending anything."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False
