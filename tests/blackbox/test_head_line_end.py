"""The line ends of the request head. The clients of the default build end
every line in LF alone; the same clients built with FIAP_HEAD_LINE_END=CRLF
end the head's lines in CR LF and keep the body as it is. A strict front end
(lighttpd, as Debian ships it, proxying to the local storage service) turns
the first away and passes the second on."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import Options, ScriptedStorage, run_program, sibling

from fiaptest.service import Service

# Debian installs its servers in /usr/sbin, which a plain user's PATH lacks.
SERVER_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])

# Quenmoor1's fixture holds this time where the run's own time stands.
FIXTURE_TIME = b"0000-00-00T00:00:00+09:00"
LIVE_TIME = re.compile(rb'<value time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+09:00)">')
# A reading as Lisvane2 prints it: the quoted time, then the value.
READING = re.compile(r'^"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.000\+09:00"\n(.*)$', re.M)


def split_request(request, line_end):
    """The head's lines and the body of a request whose head lines end in
    `line_end`."""
    head, separator, body = request.partition(line_end + line_end)
    if not separator:
        raise AssertionError("no end of head in %r" % request[:400])
    return head.split(line_end), body


class RequestBytesTest(unittest.TestCase):
    def test_each_client_sends_the_bytes_of_its_fixture_in_either_build(self):
        cases = [(line_end, name, "%s_request%s.txt" % (name.lower(), suffix))
                 for line_end, suffix in ((b"\n", ""), (b"\r\n", "_crlf"))
                 for name in ("Quenmoor", "Quenmoor1", "Lisvane2")]
        for line_end, name, fixture in cases:
            folder = None if line_end == b"\n" else Options.crlf_bin
            with self.subTest(fixture):
                with ScriptedStorage(Options.port, [harness.OK_ANSWER]) as storage:
                    run = run_program(program=sibling(name, folder))
                self.assertEqual(run.status, 0)
                self.assertEqual(len(storage.requests), 1, run.stdout)
                request = storage.requests[0]

                expected = harness.fixture(fixture)
                if name == "Quenmoor1":
                    live = LIVE_TIME.findall(request)
                    self.assertEqual(len(live), 2, request)
                    expected = expected.replace(FIXTURE_TIME, live[0])
                self.assertEqual(request, expected)

                # Whatever the fixture says: only the head's lines carry CR,
                # and Content-Length counts the body that follows the head.
                lines, body = split_request(request, line_end)
                self.assertFalse([line for line in lines if b"\r" in line or b"\n" in line], lines)
                self.assertNotIn(b"\r", body)
                self.assertIn(b"Content-Length: %d" % len(body), lines)


def start_lighttpd(program, folder, port, storage_port):
    """lighttpd in the foreground on 127.0.0.1:port, a plain reverse proxy to
    the storage, as a site would put it in front. Everything it writes (its
    error log, request bodies it buffers, the pid file) stays in `folder`;
    run as root it keeps running as root and changes no owner."""
    for sub in ("htdocs", "upload"):
        os.mkdir(os.path.join(folder, sub))
    config = os.path.join(folder, "lighttpd.conf")
    with open(config, "w") as f:
        f.write('server.document-root = "%s"\n' % os.path.join(folder, "htdocs"))
        f.write('server.bind = "127.0.0.1"\n')
        f.write("server.port = %d\n" % port)
        f.write('server.pid-file = "%s"\n' % os.path.join(folder, "lighttpd.pid"))
        f.write('server.errorlog = "%s"\n' % os.path.join(folder, "lighttpd-error.log"))
        f.write('server.upload-dirs = ( "%s" )\n' % os.path.join(folder, "upload"))
        f.write('server.modules = ( "mod_proxy" )\n')
        f.write('proxy.server = ( "" => ( ( "host" => "127.0.0.1", "port" => %d ) ) )\n'
                % storage_port)
    out = open(os.path.join(folder, "lighttpd.out"), "w")
    process = subprocess.Popen([program, "-D", "-f", config], stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.STDOUT)
    out.close()
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(harness.STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class StrictFrontEndTest(unittest.TestCase):
    def setUp(self):
        lighttpd = shutil.which("lighttpd", path=SERVER_PATH)
        if lighttpd is None:
            self.fail("lighttpd is missing: apt-get install lighttpd")
        holder = tempfile.TemporaryDirectory()
        self.addCleanup(holder.cleanup)
        self.folder = holder.name
        storage = Service(os.path.join(self.folder, "fiap.sqlite3"), os.path.join(self.folder, "storage.log"))
        self.addCleanup(storage.stop)
        front = start_lighttpd(lighttpd, self.folder, Options.port, storage.port)
        self.addCleanup(stop, front)
        self.assertTrue(harness.wait_until(lambda: front.poll() is not None
                                           or harness.accepts_connections(Options.port)))
        self.assertIsNone(front.poll(), "lighttpd ended:\n" + self.logs())

    def logs(self):
        texts = []
        for name in ("lighttpd.out", "lighttpd-error.log", "storage.log"):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    texts.append("%s:\n%s" % (name, f.read()))
        return "\n".join(texts)

    def run_client(self, name, folder=None):
        run = run_program(program=sibling(name, folder))
        self.assertEqual(run.status, 0)
        return run.stdout

    def test_the_front_end_refuses_lf_heads_and_passes_crlf_heads_on(self):
        # The default build's clients: refused before the storage sees them.
        for name in ("Quenmoor", "Quenmoor1"):
            out = self.run_client(name)
            self.assertIn(" 400 Bad Request\r\n", out)
            self.assertTrue(out.endswith("400\n終了します\n"), name + "\n" + out)
        self.assertIn("リターンコード: 400\n", self.run_client("Lisvane2"))

        crlf = Options.crlf_bin
        # Nothing was stored: the point is still unknown.
        fetch = self.run_client("Lisvane2", crlf)
        self.assertIn("リターンコード: 200\n31\n", fetch, self.logs())
        self.assertEqual(READING.findall(fetch), [])

        for name in ("Quenmoor", "Quenmoor1"):
            out = self.run_client(name, crlf)
            self.assertTrue(out.endswith("200\n終了します\n"), name + "\n" + out + self.logs())
        fetch = self.run_client("Lisvane2", crlf)
        self.assertIn("リターンコード: 200\n", fetch)
        readings = READING.findall(fetch)
        self.assertEqual(len(readings), 2, fetch)
        self.assertEqual(readings[0], ("2012-03-31T07:26:07", "-5.87"))
        self.assertEqual(readings[1][1], "!9.87")


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
