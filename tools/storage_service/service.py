"""The HTTP side of the storage service, on aiohttp's low-level server.

aiohttp reads the request heads (it takes lines that end in a lone LF, as
the toolkit's clients write them), chunked bodies and keep-alive; this
module adds what a service shared by a building's gateways needs on top:

- a deadline for each whole request, head and body, counted from the
  connection (or from the answer before it on the same connection): a
  client that sends nothing, or a byte at a time, is answered 408 and cut
  off when it passes, and never delays another client meanwhile;
- a size limit checked before a byte of the body is read, no decompression
  of request bodies, and Expect: 100-continue answered;
- every answer handed to the kernel as one piece (TCP_CORK around the head
  and body writes), so that a client that reads its answer with a single
  receive gets it whole on loopback.
"""

import argparse
import asyncio
import signal
import socket
import sqlite3
import sys
from http import HTTPStatus

from aiohttp import web

from . import messages
from .messages import FiapError
from .store import Store

MAX_REQUEST_BYTES = 4 * 1024 * 1024
MAX_DEPTH = 32
PAGE_CAP = 10000
REQUEST_DEADLINE_S = 30.0
# The listen queue: bursts of connecting gateways wait in it rather than
# being dropped (the system may cap it lower, at net.core.somaxconn).
BACKLOG = 1024
# After refusing a body it has not read, the service reads and drops what
# the client is still sending for this long before it closes, so that the
# close does not reset the connection under the answer.
LINGER_S = 2.0

TCP_CORK = getattr(socket, "TCP_CORK", None)


# A write may name thousands of points; the log line names the first few.
LOGGED_POINTS = 8


def log_line(peer, method, path, action, points, status, note=""):
    named = ",".join(points[:LOGGED_POINTS])
    if len(points) > LOGGED_POINTS:
        named += ",... (%d points)" % len(points)
    line = "%s %s %s action=%s points=%s status=%d" % (
        peer or "-", method or "-", path or "-", action or "-", named or "-", status)
    if note:
        line += " (%s)" % note
    sys.stderr.write(line + "\n")


def plain_answer(status, text, close=True, headers=None):
    return Answer(status, "text/plain", (text + "\n").encode("utf-8"), close=close, headers=headers)


class Answer:
    def __init__(self, status, content_type, body, close=False, headers=None,
                 action=None, points=(), note=""):
        self.status = status
        self.content_type = content_type
        self.body = body
        self.close = close
        self.headers = headers or {}
        self.action = action
        self.points = points
        self.note = note


class BodyTooLarge(Exception):
    pass


class Connection(web.RequestHandler):
    """aiohttp's handler of one connection, with a deadline for each request."""

    def __init__(self, manager, *, deadline, **kwargs):
        super().__init__(manager, **kwargs)
        self.deadline = deadline
        self.deadline_at = 0.0
        self.deadline_handle = None
        self.busy = False  # a request of this connection is being served

    def connection_made(self, transport):
        super().connection_made(transport)
        self.arm()

    def arm(self):
        self.disarm()
        self.deadline_at = self._loop.time() + self.deadline
        self.deadline_handle = self._loop.call_at(self.deadline_at, self._deadline_passed)

    def disarm(self):
        if self.deadline_handle is not None:
            self.deadline_handle.cancel()
            self.deadline_handle = None

    def remaining(self):
        return max(0.0, self.deadline_at - self._loop.time())

    def _deadline_passed(self):
        self.deadline_handle = None
        # A request being served reads its body against the same deadline;
        # one whose head has just arrived is about to be.
        if self.busy or self._messages or self.transport is None:
            return
        answer = plain_answer(408, "the request did not arrive within %g seconds" % self.deadline)
        peer = self.transport.get_extra_info("peername")
        self.transport.write(encode_answer(answer))
        self.force_close()
        log_line(peer[0] if peer else None, None, None, None, (), 408, "no whole request head in time")

    def eof_received(self):
        # A client that has sent its request and closed its side still gets
        # the answer; then the connection ends.
        self.close()
        return True

    def connection_lost(self, exc):
        self.disarm()
        super().connection_lost(exc)

    def handle_error(self, request, status=500, exc=None, message=None):
        """aiohttp's answer to a head it cannot parse (400) or to a fault of
        this service (500): one log line like every other answer, and a
        traceback only for the fault."""
        if status >= 500:
            self.log_exception("Error handling request", exc_info=exc)
        if request.writer.output_size > 0:
            raise ConnectionError("an answer was begun already; the connection is broken")
        text = message or getattr(exc, "message", None) or HTTPStatus(status).phrase
        response = web.Response(status=status, text=str(text)[:200] + "\n", content_type="text/plain")
        response.headers["Server"] = "fiap_storage"
        response.force_close()
        peer = self.transport.get_extra_info("peername") if self.transport is not None else None
        log_line(peer[0] if peer else None, None, None, None, (), status, str(text)[:200])
        return response


def encode_answer(answer):
    """An answer written without aiohttp, for a connection that has no request."""
    head = ["HTTP/1.1 %d %s" % (answer.status, HTTPStatus(answer.status).phrase),
            "Content-Type: %s; charset=utf-8" % answer.content_type,
            "Content-Length: %d" % len(answer.body),
            "Connection: close"]
    return ("\r\n".join(head) + "\r\n\r\n").encode("ascii") + answer.body


class Server(web.Server):
    def __init__(self, handler, *, deadline, **kwargs):
        super().__init__(handler, **kwargs)
        self.deadline = deadline

    def __call__(self):
        return Connection(self, loop=self._loop, deadline=self.deadline, **self._kwargs)


def soap_action(headers):
    action = headers.get("SOAPAction")
    if action is None:
        return None
    action = action.strip()
    if len(action) >= 2 and action[0] == action[-1] == '"':
        action = action[1:-1]
    return action


class Service:
    def __init__(self, store, max_request_bytes=MAX_REQUEST_BYTES, max_depth=MAX_DEPTH, page_cap=PAGE_CAP):
        self.store = store
        self.max_request_bytes = max_request_bytes
        self.max_depth = max_depth
        self.page_cap = page_cap

    async def handle(self, request):
        connection = request.protocol
        connection.busy = True
        try:
            answer = await self.answer(request, connection)
            return await self.send(request, answer)
        finally:
            connection.busy = False
            # The next request on this connection has a deadline of its own.
            connection.arm()

    async def send(self, request, answer):
        response = web.Response(status=answer.status, body=answer.body, headers=answer.headers,
                                content_type=answer.content_type, charset="utf-8")
        response.headers["Server"] = "fiap_storage"
        if answer.close:
            response.force_close()
        transport = request.transport
        sock = transport.get_extra_info("socket") if transport is not None else None
        corked = False
        if sock is not None and TCP_CORK is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, TCP_CORK, 1)
                corked = True
            except OSError:
                pass
        note = answer.note
        try:
            await response.prepare(request)
            await response.write_eof()
        except ConnectionError as exc:
            note = (note + "; " if note else "") + "answer not sent: %s" % exc
        finally:
            if corked:
                try:
                    sock.setsockopt(socket.IPPROTO_TCP, TCP_CORK, 0)
                except OSError:
                    pass
        log_line(request.remote, request.method, request.path, answer.action, answer.points,
                 answer.status, note)
        return response

    async def answer(self, request, connection):
        action = soap_action(request.headers)
        if request.method != "POST":
            return plain_answer(405, "only POST is served here", headers={"Allow": "POST"})
        if request.path != messages.SERVICE_PATH:
            return plain_answer(404, "no service at %s (use %s)" % (request.path, messages.SERVICE_PATH))
        encoding = request.headers.get("Content-Encoding", "identity").strip().lower()
        if encoding not in ("", "identity"):
            return plain_answer(415, "Content-Encoding %s is not accepted" % encoding[:40])
        chunked = "chunked" in request.headers.get("Transfer-Encoding", "").lower()
        if not chunked and "Content-Length" not in request.headers:
            return plain_answer(411, "Content-Length (or a chunked body) is required")
        if (request.content_length or 0) > self.max_request_bytes:
            return plain_answer(413, "request body over %d bytes" % self.max_request_bytes)
        if request.headers.get("Expect", "").lower() == "100-continue":
            await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        try:
            body = await asyncio.wait_for(self.read_body(request), connection.remaining())
        except asyncio.TimeoutError:
            return plain_answer(408, "the request did not arrive within %g seconds" % connection.deadline)
        except BodyTooLarge:
            return plain_answer(413, "request body over %d bytes" % self.max_request_bytes)
        except web.RequestPayloadError as exc:
            return plain_answer(400, "request body could not be read (%s)" % exc)

        if action == messages.ACTION_DATA:
            return await self.write(body)
        if action == messages.ACTION_QUERY:
            return await self.query(body)
        expected = "\"%s\" or \"%s\"" % (messages.ACTION_DATA, messages.ACTION_QUERY)
        text = ("no SOAPAction header (expected %s)" % expected if action is None
                else "unknown SOAPAction %r (expected %s)" % (action[:100], expected))
        # No FIAP operation is named, so there is no FIAP answer to give:
        # SOAP 1.1 answers a fault with status 500.
        return Answer(500, "text/xml", messages.fault_answer(text), action=action, note=text)

    async def read_body(self, request):
        body = bytearray()
        while True:
            chunk = await request.content.readany()
            if not chunk:
                return bytes(body)
            if len(body) + len(chunk) > self.max_request_bytes:
                raise BodyTooLarge()
            body += chunk

    # FIAP answers carry their errors in the transport header and come with
    # status 200, as IEEE 1888 clients expect; a refused request stores nothing.

    async def write(self, body):
        action = messages.ACTION_DATA
        try:
            readings = messages.read_write(body, self.max_depth)
        except FiapError as error:
            return self.fiap_error(messages.data_answer(error), action, (), error)
        points = list(dict.fromkeys(r[0] for r in readings))
        try:
            await asyncio.wrap_future(self.store.submit_write(readings))
        except sqlite3.Error as exc:
            error = FiapError(messages.SERVER_ERROR, "storage failed: %s" % exc)
            return self.fiap_error(messages.data_answer(error), action, points, error)
        return Answer(200, "text/xml", messages.data_answer(), action=action, points=points)

    async def query(self, body):
        action = messages.ACTION_QUERY
        try:
            query = messages.read_query(body, self.max_depth)
        except FiapError as error:
            return self.fiap_error(messages.query_error_answer(error), action, (), error)
        points = [key.point_id for key in query.keys]
        try:
            results, cursor = await asyncio.wrap_future(self.store.submit_query(query, self.page_cap))
        except FiapError as error:
            return self.fiap_error(messages.query_error_answer(error, query), action, points, error)
        except sqlite3.Error as exc:
            error = FiapError(messages.SERVER_ERROR, "storage failed: %s" % exc)
            return self.fiap_error(messages.query_error_answer(error, query), action, points, error)
        answer = Answer(200, "text/xml", messages.query_answer(query, results, cursor),
                        action=action, points=points)
        if cursor is not None:
            answer.note = "cursor %s" % cursor
        return answer

    @staticmethod
    def fiap_error(body, action, points, error):
        return Answer(200, "text/xml", body, action=action, points=points,
                      note="%s: %s" % (error.kind, error))


def positive(kind):
    def parse(text):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError("must be above 0")
        return value
    return parse


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="fiap_storage.py", description="Local FIAP (IEEE 1888) storage service.")
    parser.add_argument("--host", default="127.0.0.1", help="IPv4 address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, required=True, help="TCP port; 0 picks a free one")
    parser.add_argument("--db", required=True, help="SQLite file holding the readings")
    parser.add_argument("--max-request-bytes", type=positive(int), default=MAX_REQUEST_BYTES,
                        help="largest request body accepted (default %d)" % MAX_REQUEST_BYTES)
    parser.add_argument("--max-depth", type=positive(int), default=MAX_DEPTH,
                        help="deepest element nesting accepted in a request (default %d)" % MAX_DEPTH)
    parser.add_argument("--page-size", type=positive(int), default=PAGE_CAP,
                        help="most readings in one query answer, whatever acceptableSize asks (default %d)"
                        % PAGE_CAP)
    parser.add_argument("--request-deadline", type=positive(float), default=REQUEST_DEADLINE_S,
                        help="seconds a client has to send a whole request (default %g)" % REQUEST_DEADLINE_S)
    return parser.parse_args(argv)


async def serve(args, store):
    loop = asyncio.get_running_loop()
    service = Service(store, args.max_request_bytes, args.max_depth, args.page_size)
    server = Server(service.handle, deadline=args.request_deadline, access_log=None,
                    keepalive_timeout=args.request_deadline, lingering_time=LINGER_S,
                    auto_decompress=False, tcp_keepalive=False)
    runner = web.ServerRunner(server, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, backlog=BACKLOG, shutdown_timeout=10.0)
    try:
        await site.start()
    except OSError as exc:
        sys.stderr.write("cannot listen on %s:%d: %s\n" % (args.host, args.port, exc))
        await runner.cleanup()
        return 2

    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    host, port = runner.addresses[0][:2]
    print("listening on %s:%d" % (host, port), flush=True)
    await stop.wait()
    # Stops listening, answers the requests in hand, then closes every connection.
    await runner.cleanup()
    return 0


def use_uvloop():
    """uvloop (Debian's python3-uvloop), where it is installed, runs the
    same code with about a third less processor time per request."""
    try:
        import uvloop
    except ImportError:
        return
    uvloop.install()


def main(argv=None):
    args = parse_arguments(argv)
    use_uvloop()
    try:
        store = Store(args.db)
    except sqlite3.Error as exc:
        sys.stderr.write("cannot open database %s: %s\n" % (args.db, exc))
        return 2
    try:
        status = asyncio.run(serve(args, store))
    finally:
        store.close()
    sys.stderr.write("stopped\n")
    return status
