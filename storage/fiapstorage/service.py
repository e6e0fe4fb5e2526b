"""The storage service: which handler answers which request, the FIAP
handlers, and the service's options (the command serve, see command.py).

Every request goes through `Service.dispatch`: the path and the method
choose a handler, which gets the whole Request (the client's address and
certificate names, headers, the body as it arrives) and returns a Response.
"""

import argparse
import asyncio
import gc
import signal
import sys

from . import access, messages, pages, tls
from . import server as http
from .messages import FiapError
from .pages import Pages
from .server import LOG, MIN_RESERVE, SHARE_PARTS, SMALL_ANSWER, HttpServer, Response, plain_response
from .stores import StoreError, open_store

MAX_REQUEST_BYTES = 4 * 1024 * 1024
MAX_DEPTH = 32
PAGE_CAP = 10000
REQUEST_DEADLINE_S = 30.0
ANSWER_DEADLINE_S = 30.0
# Bytes of request body in flight. A request takes up to about five times
# its body in memory while it is read (a query's keys are the most), so
# this keeps the work of any mix of requests near 100 MB.
WORK_BUDGET_BYTES = 16 * 1024 * 1024
# Point ids in a log line: about this many characters of them (the field is
# cut at 200 in any case).
LOGGED_CHARS = 150
# The listen queue: bursts of connecting gateways wait in it rather than
# being dropped (the system may cap it lower, at net.core.somaxconn).
BACKLOG = 1024
DEFAULT_HOST = "127.0.0.1"
# How long GET /health waits for the database before it answers 503.
HEALTH_WAIT_S = 5.0
# What the service holds besides its work and its connections: the
# interpreter and its modules, the store's connections and their caches.
BASE_BYTES = 64 * 1000 * 1000
# A request holds up to about this many times its room in the budget while
# it is read (a query's keys the most).
WORK_FACTOR = 5
# A page takes this much of its client's share before it is made (and
# its bytes, once made, until they are sent).
PAGE_RESERVE = 128 * 1024
# Without access rules, the clients whose last request was answered
# without an error (a write stored, a query answered) may take the room
# kept for named clients; the most recent this many.
PROVEN_CLIENTS = 4096


def soap_action(request):
    action = request.header("SOAPAction")
    if action is None:
        return None
    action = action.strip()
    if len(action) >= 2 and action[0] == action[-1] == '"':
        action = action[1:-1]
    return action


def named_points(points):
    """The first point ids of a request, as many as fit in a log field."""
    named = []
    for point_id in points[:messages.LOGGED_POINTS]:
        if named and sum(len(n) + 1 for n in named) + len(point_id) > LOGGED_CHARS:
            break
        named.append(point_id)
    return named


def fiap_response(body, action, points=(), count=0, note="", shown=(), readings=None):
    """`points`: the first point ids the request names, `count` how many it
    names in all (a query's keys); `readings`: how many readings a write
    holds (None for a query)."""
    # FIAP answers carry their errors in the transport header and come with
    # status 200, as IEEE 1888 clients expect.
    named = named_points(points)
    fields = [("action", action), ("points", ",".join(named) + (",..." if count > len(named) else ""))]
    if readings is not None:
        fields.append(("reading_count", readings))
    elif count > len(named):
        fields.append(("key_count", count))
    fields.extend(shown)  # whom the access rules were asked about, where the peer does not say it
    return Response(200, "text/xml", body, fields=fields, note=note)


def refusal(kind, client, point_id):
    return FiapError(messages.FORBIDDEN, "client %s may not %s point %s" % (client, kind, point_id[:200]))


def error_note(error):
    return "%s: %s" % (error.kind, error)


def storage_failed(exc):
    return FiapError(messages.SERVER_ERROR, "storage failed: %s" % exc)


# The body is fed to the parser this much at a time (about a millisecond's
# work), and a request lets the others run between steps (see Pacer).
STEP_BYTES = 4 * 1024
# A write's readings are handed to the store this many at a time.
STAGE_READINGS = 2000
# One call to the store walks at most this many keys, rows and bytes.
SCAN_KEYS = 500
SCAN_ROWS = 500
SCAN_BYTES = 256 * 1024
# A query answer longer than a short one takes this much more of the work
# budget while it is being sent (and more for very large values).
ANSWER_RESERVE = 1024 * 1024


async def feed(reader, request, after_step=None):
    """Feeds the body to a message reader as it arrives, in bounded steps,
    and ends it."""
    pacer = request.pacer()
    try:
        async for piece in request.body():
            for start in range(0, len(piece), STEP_BYTES):
                reader.feed(piece[start:start + STEP_BYTES])
                if after_step is not None:
                    await after_step()
                await pacer.pause()
        return reader.close()
    finally:
        reader.release()


class QueryAnswer:
    """The pieces of a query answer, read from a snapshot and written
    (messages.QueryAnswerWriter) as they are sent; the snapshot is let go
    when the answer ends, however it ends."""

    def __init__(self, query, snapshot, size, cursor, pacer):
        self.query = query
        self.snapshot = snapshot
        self.pacer = pacer
        self.size = size
        self.cursor = cursor
        self.pieces = self._pieces()

    def __aiter__(self):
        return self

    def __anext__(self):
        return self.pieces.__anext__()

    async def aclose(self):
        try:
            await self.pieces.aclose()
        finally:
            self.snapshot.close()

    async def _pieces(self):
        query, keys = self.query, self.query.keys
        writer = messages.QueryAnswerWriter(query, self.cursor)
        for piece in writer.head():
            yield piece
        position, sent = query.start, 0
        pacer = self.pacer
        while True:
            scan = await asyncio.wrap_future(self.snapshot.scan(
                keys, position, min(SCAN_ROWS, self.size - sent), SCAN_BYTES, SCAN_KEYS))
            for piece in writer.add(scan.groups, pacer.due):
                yield piece
            sent += scan.rows
            position = scan.position
            if scan.done or (scan.full and sent == self.size):
                break
        yield writer.end()
        self.snapshot.close()


class Service:
    def __init__(self, store, max_depth=MAX_DEPTH, page_cap=PAGE_CAP, rules=None):
        self.store = store
        self.max_depth = max_depth
        self.page_cap = page_cap
        self.rules = access.AccessRules() if rules is None else rules
        # path -> method -> handler
        self.routes = {messages.SERVICE_PATH: {"POST": self.fiap}, "/health": {"GET": self.health}}
        # The read-only pages: GET on paths of their own, under the same read rules.
        self.routes.update(Pages(store, self.rules).routes())
        self.made_pages = {pages.POINTS_PATH, pages.POINT_PATH}
        self.proven = {}  # address -> None, the latest last (see PROVEN_CLIENTS)

    def holder(self, request):
        """Whose part of the budget a request takes, for the HTTP server:
        (address, named, by network). A client that a rule names may take
        the room kept for named clients, and counts by its address alone;
        without rules, so may a client that has shown itself with a valid
        request (see prove), but its network's share holds it too; any
        other counts by address and network, and leaves that room alone."""
        client = self.client(request)[0]
        if self.rules.names(client):
            return client.address, True, False
        unruled = not self.rules.write and not self.rules.read
        return client.address, unruled and client.address in self.proven, True

    def named_peer(self, address):
        """Whether a new connection's peer is a named client (see holder),
        by its address alone: a client named by its certificate is known
        only once its handshake is done, and one behind a proxy by the
        proxy's head."""
        if self.rules.names(access.Client(address)):
            return True
        return not self.rules.write and not self.rules.read and address in self.proven

    def prove(self, request):
        """Notes that the client of `request` was answered without an error."""
        address = self.client(request)[0].address
        self.proven.pop(address, None)
        self.proven[address] = None
        if len(self.proven) > PROVEN_CLIENTS:
            del self.proven[next(iter(self.proven))]

    def client(self, request):
        """The client that the access rules are asked about (an
        access.Client), and the log fields that say who it is where the
        peer's address does not."""
        client = self.rules.client(request.client, request.header("X-Forwarded-For"), request.names)
        return client, access.log_fields(client, request.client)

    async def dispatch(self, request):
        methods = self.routes.get(request.path)
        if methods is None:
            return plain_response(404, "no service at %s (use %s)" % (request.path[:200], messages.SERVICE_PATH))
        handler = methods.get(request.method)
        if handler is None:
            return plain_response(405, "%s is not served here" % request.method[:20],
                                  [("Allow", ", ".join(sorted(methods)))])
        if request.path in self.made_pages:
            return await request.unless_left(self.page(handler, request))
        return await handler(request)

    @staticmethod
    async def page(handler, request):
        """A page's work, counted against its client's share before it begins."""
        await request.reserve(PAGE_RESERVE, shared=True)
        return await handler(request)

    async def fiap(self, request):
        action = soap_action(request)
        chunked = "chunked" in request.header("Transfer-Encoding", "").lower()
        if not chunked and request.header("Content-Length") is None:
            return plain_response(411, "Content-Length (or a chunked body) is required")
        if action == messages.ACTION_DATA:
            return await self.write(request, action)
        if action == messages.ACTION_QUERY:
            client, shown = self.client(request)
            if self.rules.reads_nothing(client):
                # Refused from the head alone, as a write is.
                error = FiapError(messages.FORBIDDEN, "client %s may not read any point" % client)
                return fiap_response(messages.query_error_answer(error), action, note=error_note(error),
                                     shown=shown)
            return await self.query(request, action)
        expected = "\"%s\" or \"%s\"" % (messages.ACTION_DATA, messages.ACTION_QUERY)
        text = ("no SOAPAction header (expected %s)" % expected if action is None
                else "unknown SOAPAction %r (expected %s)" % (action[:100], expected))
        # No FIAP operation is named, so there is no FIAP answer to give:
        # SOAP 1.1 answers a fault with status 500.
        return Response(500, "text/xml", messages.fault_answer(text), fields=[("action", action)], note=text)

    async def write(self, request, action):
        client, shown = self.client(request)
        if self.rules.writes_nothing(client):
            # Refused from the head alone: its body, and the room to read
            # it, is not worth taking from a client that may write nothing.
            error = FiapError(messages.FORBIDDEN, "client %s may not write any point" % client)
            return fiap_response(messages.data_answer(error), action, note=error_note(error), shown=shown)
        reader = messages.WriteReader(self.max_depth)
        batch = self.store.begin_write()
        handed = False  # the write is the store's to commit

        def allowed(readings):
            # Asked of each batch before the store takes it: a refusal
            # discards the batches taken before, so nothing is stored.
            refused = self.rules.refused_writes(client, (reading[0] for reading in readings))
            if refused:
                raise refusal("write", client, refused[0])
            return readings

        async def stage():
            if len(reader.readings) >= STAGE_READINGS:
                await asyncio.wrap_future(batch.add(allowed(reader.take())))

        def answer(error=None):
            return fiap_response(messages.data_answer(error), action, reader.points,
                                 len(reader.points) + reader.other_points, "" if error is None else error_note(error),
                                 shown, reader.reading_count)

        try:
            await feed(reader, request, stage)
            commit = batch.commit(allowed(reader.take()))
            handed = True
            await asyncio.wrap_future(commit)
        except FiapError as error:
            return answer(error)
        except self.store.Error as exc:
            return answer(storage_failed(exc))
        finally:
            if not handed:
                batch.discard()
        self.prove(request)
        return answer()

    async def query(self, request, action):
        reader = messages.QueryReader(self.max_depth)
        try:
            query = await feed(reader, request)
        except FiapError as error:
            query = reader.query
            keys = [] if query is None else query.keys
            return fiap_response(messages.query_error_answer(error, query), action,
                                 [key[0] for key in keys[:messages.LOGGED_POINTS]], len(keys), error_note(error))
        keys = query.keys
        points = [key[0] for key in keys[:messages.LOGGED_POINTS]]
        client, shown = self.client(request)

        def refused(error):
            return fiap_response(messages.query_error_answer(error, query), action, points, len(keys),
                                 error_note(error), shown)

        # Asked before the store, so that a refused client does not learn
        # which points exist.
        forbidden = self.rules.refused_reads(client, (key[0] for key in keys))
        if forbidden:
            return refused(refusal("read", client, forbidden[0]))
        try:
            snapshot = await asyncio.wrap_future(self.store.snapshot())
        except self.store.Error as exc:
            return refused(storage_failed(exc))
        answer = None
        try:
            for start in range(0, len(keys), SCAN_KEYS):
                point_id = await asyncio.wrap_future(
                    snapshot.missing([key[0] for key in keys[start:start + SCAN_KEYS]]))
                if point_id is not None:
                    return refused(FiapError(messages.POINT_NOT_FOUND, "point %s has no readings" % point_id))
            size = min(query.acceptable_size or self.page_cap, self.page_cap)
            cursor, length, largest = await self.plan(query, snapshot, size)
            if length > SMALL_ANSWER:
                # A value is held about three times over while it is written out.
                await request.reserve(min(length, ANSWER_RESERVE + 3 * largest))
            answer = QueryAnswer(query, snapshot, size, cursor, request.pacer())
            self.prove(request)
        except self.store.Error as exc:
            return refused(storage_failed(exc))
        finally:
            if answer is None:
                snapshot.close()
        return fiap_response(answer, action, points, len(keys), "" if cursor is None else "cursor %s" % cursor,
                             shown)

    @staticmethod
    async def plan(query, snapshot, size):
        """Where this page ends, before a byte of it is written (the cursor
        comes first in the answer): (the cursor of the next page or None,
        about how long the answer is, the longest value in it)."""
        keys = query.keys
        position, counted, cursor = query.start, 0, None
        length = sum(len(key[0]) + 60 for key in keys)  # the echoed keys and the points
        largest = 0
        while True:
            scan = await asyncio.wrap_future(snapshot.scan(keys, position, size - counted, None, SCAN_KEYS,
                                                           values=False))
            for _, rows in scan.groups:
                for row in rows:
                    length += row[2] + 60
                    largest = max(largest, row[2])
            counted += scan.rows
            position = scan.position
            if scan.done:
                break
            if scan.full:
                cursor = messages.make_cursor(position)
                break
        return cursor, length, largest

    async def health(self, request):
        """200 while the database answers a read, 503 when it does not: for
        monitors, and for proxies that choose among services."""
        try:
            async with asyncio.timeout(HEALTH_WAIT_S):
                await asyncio.wrap_future(self.store.health())
        except TimeoutError:
            return plain_response(503, "the database did not answer within %g seconds" % HEALTH_WAIT_S, close=False)
        except (self.store.Error, OSError) as exc:
            return plain_response(503, "the database does not answer: %s" % exc, close=False)
        return plain_response(200, "ok", close=False)


def memory_bound(args):
    """About the most memory the service takes with the options `args`,
    whatever its clients do: its work at the budget, every connection it
    may hold open, and its sockets' kernel buffers (which a cgroup counts,
    so a MemoryMax must leave room for them)."""
    connections = args.max_connections or http.MAX_CONNECTIONS
    return (BASE_BYTES + WORK_FACTOR * args.work_budget
            + connections * (http.CONNECTION_BYTES + http.SOCKET_BUFFER_BYTES))


def positive(kind):
    def parse(text):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError("must be above 0")
        return value
    return parse


def network_prefixes(text):
    """(IPv4 bits, IPv6 bits) of "24,64"."""
    try:
        v4, v6 = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError("must be two prefix lengths, IPv4 and IPv6, as 24,64") from None
    if not (0 <= v4 <= 32 and 0 <= v6 <= 128):
        raise argparse.ArgumentTypeError("must be from 0 to 32 (IPv4) and from 0 to 128 (IPv6)")
    return v4, v6


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be from 0 to 65535")
    return value


def add_arguments(parser):
    """The service's options, on the parser of the command serve (see command.py)."""
    parser.add_argument("--host", action="append", default=None,
                        help="address to listen on, IPv4 or IPv6; \"::\" is every IPv6 address and, where the "
                             "system allows and no IPv4 address is given, every IPv4 one; may be repeated "
                             "(default 127.0.0.1)")
    parser.add_argument("--port", type=port_number,
                        help="TCP port for plain HTTP; 0 picks a free one (on each --host the same)")
    parser.add_argument("--db", required=True,
                        help="SQLite file holding the readings, or the URL of a PostgreSQL database "
                             "(postgresql://[user@]host[:port]/dbname)")
    group = parser.add_argument_group("TLS", "HTTPS on a port of its own, beside plain HTTP or instead of it.")
    group.add_argument("--tls-port", type=port_number, help="TCP port for HTTPS; 0 picks a free one")
    group.add_argument("--tls-host", action="append", default=None,
                       help="address to listen on for HTTPS, as --host; may be repeated (default: those of "
                            "--host)")
    group.add_argument("--tls-cert", metavar="FILE",
                       help="the service's certificate, followed by its chain (PEM); read again on SIGHUP")
    group.add_argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM, unencrypted); "
                                                         "read again on SIGHUP")
    group.add_argument("--tls-client-ca", metavar="FILE",
                       help="ask HTTPS clients for a certificate signed by this CA (PEM, with intermediate "
                            "CAs after it where clients do not send them); the access rules may then name "
                            "clients as cert:NAME")
    group.add_argument("--tls-client-cert", choices=("required", "optional"), default="required",
                       help="with --tls-client-ca: refuse a client without a certificate at the handshake "
                            "(required, the default), or let it on, known by its address alone (optional)")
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
    parser.add_argument("--client-share", type=positive(int), default=None,
                        help="bytes of the work budget that the requests of one client (its address, or the "
                             "one a trusted proxy names) may hold before their bodies come (%d at most each) "
                             "and for the pages they are sent; past it they wait briefly, then get 503 "
                             "(default --work-budget / %d); the clients of one network that no rule names "
                             "hold %d shares together" % (MIN_RESERVE, SHARE_PARTS, http.NETWORK_SHARES))
    parser.add_argument("--client-network", type=network_prefixes, default=http.NETWORK_PREFIXES,
                        metavar="V4,V6",
                        help="prefix lengths of a network, IPv4 and IPv6, whose clients share their shares and "
                             "connections (default %d,%d)" % http.NETWORK_PREFIXES)
    parser.add_argument("--max-connections", type=positive(int), default=None,
                        help="connections served at once, further ones wait in the listen queue "
                             "(default %d, and always below the open-files limit)" % http.MAX_CONNECTIONS)
    parser.add_argument("--max-client-connections", type=positive(int), default=http.CLIENT_CONNECTIONS,
                        help="connections from one address at once, a TLS handshake in progress among them; "
                             "more are closed as they come (default %d; trusted proxies are not capped)"
                             % http.CLIENT_CONNECTIONS)
    parser.add_argument("--max-network-connections", type=positive(int), default=http.NETWORK_CONNECTIONS,
                        help="connections from one network (see --client-network) at once (default %d)"
                             % http.NETWORK_CONNECTIONS)
    access.add_arguments(parser)


def check_arguments(parser, args):
    """Refuses, through `parser`, options that cannot work together."""
    if args.host is None:
        args.host = [DEFAULT_HOST]
    if args.tls_host is None:
        args.tls_host = args.host
    if args.port is None and args.tls_port is None:
        parser.error("give --port (plain HTTP), --tls-port (HTTPS), or both")
    if args.tls_port is not None and not (args.tls_cert and args.tls_key):
        parser.error("--tls-port needs --tls-cert and --tls-key")
    if args.tls_port is None and (args.tls_cert or args.tls_key or args.tls_client_ca):
        parser.error("--tls-cert, --tls-key and --tls-client-ca need --tls-port")
    if args.work_budget < args.max_request_bytes:
        parser.error("--work-budget must be at least --max-request-bytes")
    if args.client_share is not None and not MIN_RESERVE <= args.client_share <= args.work_budget:
        parser.error("--client-share must be from %d to --work-budget" % MIN_RESERVE)


def host_port(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def listen(server, args, secure):
    """Listens for plain HTTP on --port on every --host, and for HTTPS on
    --tls-port on every --tls-host. Returns the lines that say where, in
    that order; raises OSError. Port 0 is the one the system picks for the
    first host, on every host."""
    lines = []
    for hosts, port, kind, given in ((args.host, args.port, "listening on", None),
                                     (args.tls_host, args.tls_port, "listening for TLS on", secure)):
        if port is None:
            continue
        # "::" takes IPv4 clients too, unless an IPv4 address is listened on beside it.
        dual_stack = all(":" in host for host in hosts)
        for host in hosts:
            try:
                host, port = server.listen(host, port, BACKLOG, given, dual_stack)
            except OSError as exc:
                raise OSError("cannot listen on %s: %s" % (host_port(host, port), exc.strerror or exc)) from None
            lines.append("%s %s" % (kind, host_port(host, port)))
    return lines


async def serve(args, store, rules, secure):
    loop = asyncio.get_running_loop()
    service = Service(store, args.max_depth, args.page_size, rules)
    server = HttpServer(service.dispatch, max_request_bytes=args.max_request_bytes,
                        request_deadline=args.request_deadline, answer_deadline=args.answer_deadline,
                        budget_bytes=args.work_budget, max_connections=args.max_connections,
                        client_share=args.client_share, client_of=service.holder,
                        network_prefixes=args.client_network, client_connections=args.max_client_connections,
                        network_connections=args.max_network_connections, unlimited=rules.is_trusted_proxy,
                        named=service.named_peer)
    try:
        lines = listen(server, args, secure)
    except OSError as exc:
        sys.stderr.write("%s\n" % exc)
        return 2
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    if secure is not None:
        loop.add_signal_handler(signal.SIGHUP, lambda: LOG.write(secure.reload()))
    server.start()
    # What start-up made lives as long as the service: the garbage
    # collector need not walk it again and again.
    gc.freeze()
    for host in dict.fromkeys(([] if args.port is None else args.host)
                              + ([] if args.tls_port is None else args.tls_host)):
        warning = access.open_writes_warning(host, rules)
        if warning:
            sys.stderr.write(warning + "\n")
    print("\n".join(lines), flush=True)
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


# How long a thread that wants the interpreter waits for the one that has
# it (Python's default is 5 ms). The writer thread takes the interpreter back
# after each SQLite call; while a query's reader thread or a large request
# keeps it busy, the default wait, paid after every call, held a commit of a
# few small writes for up to a quarter of a second.
SWITCH_INTERVAL_S = 0.0005


def main(args):
    """Runs the service with the options of the command serve."""
    sys.setswitchinterval(SWITCH_INTERVAL_S)
    try:
        rules = access.rules_from_arguments(args)
    except access.RulesError as exc:
        sys.stderr.write("%s\n" % exc)
        return 2
    secure = None
    if args.tls_port is not None:
        try:
            secure = tls.Tls(args.tls_cert, args.tls_key, args.tls_client_ca, args.tls_client_cert)
        except tls.TlsError as exc:
            sys.stderr.write("%s\n" % exc)
            return 2
        warning = tls.key_warning(args.tls_key)
        if warning:
            sys.stderr.write(warning + "\n")
    for warning in access.shared_proxy_warnings(rules):
        sys.stderr.write(warning + "\n")
    if rules.names_certificates() and not args.tls_client_ca:
        sys.stderr.write("warning: the rules name clients by certificate, but without --tls-client-ca "
                         "no client is asked for one\n")
    try:
        store = open_store(args.db)
    except StoreError as exc:
        sys.stderr.write("%s\n" % exc)
        return 2
    try:
        with asyncio.Runner(loop_factory=loop_factory()) as runner:
            status = runner.run(serve(args, store, rules, secure))
    finally:
        store.close()
    if status == 0:
        sys.stderr.write("stopped\n")
    return status
