"""The storage service: which handler answers which request, the FIAP
handlers, and the command line.

Every request goes through `Service.dispatch`: the path and the method
choose a handler, which gets the whole Request (the client's address,
headers, the body as it arrives) and returns a Response.
"""

import argparse
import asyncio
import signal
import sqlite3
import sys

from . import messages
from .messages import FiapError
from .server import HttpServer, Response, plain_response
from .store import Store

MAX_REQUEST_BYTES = 4 * 1024 * 1024
MAX_DEPTH = 32
PAGE_CAP = 10000
REQUEST_DEADLINE_S = 30.0
ANSWER_DEADLINE_S = 30.0
WORK_BUDGET_BYTES = 32 * 1024 * 1024
MAX_CONNECTIONS = 65536
# The listen queue: bursts of connecting gateways wait in it rather than
# being dropped (the system may cap it lower, at net.core.somaxconn).
BACKLOG = 1024

# A write may name thousands of points; the log line names the first few.
LOGGED_POINTS = 8


def soap_action(request):
    action = request.header("SOAPAction")
    if action is None:
        return None
    action = action.strip()
    if len(action) >= 2 and action[0] == action[-1] == '"':
        action = action[1:-1]
    return action


def named_points(points):
    named = ",".join(points[:LOGGED_POINTS])
    if len(points) > LOGGED_POINTS:
        named += ",... (%d points)" % len(points)
    return named


def fiap_response(body, action, points=(), note=""):
    # FIAP answers carry their errors in the transport header and come with
    # status 200, as IEEE 1888 clients expect.
    return Response(200, "text/xml", body, fields=[("action", action), ("points", named_points(list(points)))],
                    note=note)


class Service:
    def __init__(self, store, max_depth=MAX_DEPTH, page_cap=PAGE_CAP):
        self.store = store
        self.max_depth = max_depth
        self.page_cap = page_cap
        # path -> method -> handler
        self.routes = {messages.SERVICE_PATH: {"POST": self.fiap}}

    async def dispatch(self, request):
        methods = self.routes.get(request.path)
        if methods is None:
            return plain_response(404, "no service at %s (use %s)" % (request.path[:200], messages.SERVICE_PATH))
        handler = methods.get(request.method)
        if handler is None:
            return plain_response(405, "%s is not served here" % request.method[:20],
                                  [("Allow", ", ".join(sorted(methods)))])
        return await handler(request)

    async def fiap(self, request):
        action = soap_action(request)
        chunked = "chunked" in request.header("Transfer-Encoding", "").lower()
        if not chunked and request.header("Content-Length") is None:
            return plain_response(411, "Content-Length (or a chunked body) is required")
        if action == messages.ACTION_DATA:
            return await self.write(request, action)
        if action == messages.ACTION_QUERY:
            return await self.query(request, action)
        expected = "\"%s\" or \"%s\"" % (messages.ACTION_DATA, messages.ACTION_QUERY)
        text = ("no SOAPAction header (expected %s)" % expected if action is None
                else "unknown SOAPAction %r (expected %s)" % (action[:100], expected))
        # No FIAP operation is named, so there is no FIAP answer to give:
        # SOAP 1.1 answers a fault with status 500.
        return Response(500, "text/xml", messages.fault_answer(text), fields=[("action", action)], note=text)

    @staticmethod
    async def whole_body(request):
        body = bytearray()
        async for piece in request.body():
            body += piece
        return bytes(body)

    async def write(self, request, action):
        body = await self.whole_body(request)
        try:
            readings = messages.read_write(body, self.max_depth)
        except FiapError as error:
            return fiap_response(messages.data_answer(error), action, note="%s: %s" % (error.kind, error))
        points = list(dict.fromkeys(r[0] for r in readings))
        try:
            await asyncio.wrap_future(self.store.submit_write(readings))
        except self.store.Error as exc:
            error = FiapError(messages.SERVER_ERROR, "storage failed: %s" % exc)
            return fiap_response(messages.data_answer(error), action, points, "%s: %s" % (error.kind, error))
        return fiap_response(messages.data_answer(), action, points)

    async def query(self, request, action):
        body = await self.whole_body(request)
        try:
            query = messages.read_query(body, self.max_depth)
        except FiapError as error:
            return fiap_response(messages.query_error_answer(error), action, note="%s: %s" % (error.kind, error))
        points = [key.point_id for key in query.keys]
        try:
            results, cursor = await asyncio.wrap_future(self.store.submit_query(query, self.page_cap))
        except FiapError as error:
            return fiap_response(messages.query_error_answer(error, query), action, points,
                                 "%s: %s" % (error.kind, error))
        except self.store.Error as exc:
            error = FiapError(messages.SERVER_ERROR, "storage failed: %s" % exc)
            return fiap_response(messages.query_error_answer(error, query), action, points,
                                 "%s: %s" % (error.kind, error))
        return fiap_response(messages.query_answer(query, results, cursor), action, points,
                             "" if cursor is None else "cursor %s" % cursor)


def positive(kind):
    def parse(text):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError("must be above 0")
        return value
    return parse


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be from 0 to 65535")
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="fiap_storage.py", description="Local FIAP (IEEE 1888) storage service.")
    parser.add_argument("--host", default="127.0.0.1", help="IPv4 address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=port_number, required=True, help="TCP port; 0 picks a free one")
    parser.add_argument("--db", required=True,
                        help="SQLite file holding the readings, or the URL of a PostgreSQL database "
                             "(postgresql://[user@]host[:port]/dbname)")
    parser.add_argument("--max-request-bytes", type=positive(int), default=MAX_REQUEST_BYTES,
                        help="largest request body accepted (default %d)" % MAX_REQUEST_BYTES)
    parser.add_argument("--max-depth", type=positive(int), default=MAX_DEPTH,
                        help="deepest element nesting accepted in a request (default %d)" % MAX_DEPTH)
    parser.add_argument("--page-size", type=positive(int), default=PAGE_CAP,
                        help="most readings in one query answer, whatever acceptableSize asks (default %d)"
                        % PAGE_CAP)
    parser.add_argument("--request-deadline", type=positive(float), default=REQUEST_DEADLINE_S,
                        help="seconds a client has to send a whole request (default %g)" % REQUEST_DEADLINE_S)
    parser.add_argument("--answer-deadline", type=positive(float), default=ANSWER_DEADLINE_S,
                        help="seconds a client has to take a whole answer (default %g)" % ANSWER_DEADLINE_S)
    parser.add_argument("--work-budget", type=positive(int), default=WORK_BUDGET_BYTES,
                        help="bytes of request bodies in flight at once; past them new requests wait "
                             "briefly, then get 503 (default %d)" % WORK_BUDGET_BYTES)
    parser.add_argument("--max-connections", type=positive(int), default=MAX_CONNECTIONS,
                        help="connections served at once, further ones wait in the listen queue "
                             "(default %d, and always below the open-files limit)" % MAX_CONNECTIONS)
    args = parser.parse_args(argv)
    if args.work_budget < args.max_request_bytes:
        parser.error("--work-budget must be at least --max-request-bytes")
    return args


async def serve(args, store):
    loop = asyncio.get_running_loop()
    service = Service(store, args.max_depth, args.page_size)
    server = HttpServer(service.dispatch, max_request_bytes=args.max_request_bytes,
                        request_deadline=args.request_deadline, answer_deadline=args.answer_deadline,
                        budget_bytes=args.work_budget, max_connections=args.max_connections)
    try:
        host, port = server.listen(args.host, args.port, BACKLOG)
    except OSError as exc:
        sys.stderr.write("cannot listen on %s:%d: %s\n" % (args.host, args.port, exc))
        return 2
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    server.start()
    print("listening on %s:%d" % (host, port), flush=True)
    await stop.wait()
    await server.stop()
    return 0


def loop_factory():
    """uvloop (Debian's python3-uvloop), where it is installed, runs the
    same code with less processor time per request."""
    try:
        import uvloop
    except ImportError:
        return None
    return uvloop.new_event_loop


def open_store(db):
    """The store --db names, a postgresql:// URL or else an SQLite file;
    None, with the reason on standard error, when it cannot be opened."""
    if db.startswith(("postgresql://", "postgres://")):
        # Imported only here: the SQLite store needs no PostgreSQL driver.
        try:
            from .pgstore import PgStore, PgStoreError
        except ImportError as exc:
            sys.stderr.write("a PostgreSQL database needs psycopg 3: apt-get install python3-psycopg (%s)\n" % exc)
            return None
        try:
            return PgStore(db)
        except PgStoreError as exc:
            sys.stderr.write("%s\n" % exc)
            return None
    try:
        return Store(db)
    except sqlite3.Error as exc:
        sys.stderr.write("cannot open database %s: %s\n" % (db, exc))
        return None


def main(argv=None):
    args = parse_arguments(argv)
    store = open_store(args.db)
    if store is None:
        return 2
    try:
        with asyncio.Runner(loop_factory=loop_factory()) as runner:
            status = runner.run(serve(args, store))
    finally:
        store.close()
    if status == 0:
        sys.stderr.write("stopped\n")
    return status
