"""The storage service: which handler answers which request, the FIAP
handlers, and the service on its listening sockets (started by the command
serve, see command.py).

Every request goes through `Service.dispatch`: the path and the method
choose a handler, which gets the whole Request (the client's address and
certificate names, headers, the body as it arrives) and returns a Response.
"""

import asyncio
import gc
import signal
import sys
import time

from . import access, messages, pages
from . import server as http
from .instant import format_time, instant_key
from .messages import FiapError
from .pages import Pages
from .server import LOG, SMALL_ANSWER, HttpServer, Response, plain_response

MAX_DEPTH = 32
PAGE_CAP = 10000
# Point ids in a log line: about this many characters of them (the field is
# cut at 200 in any case).
LOGGED_CHARS = 150
# The listen queue: bursts of connecting gateways wait in it rather than
# being dropped (the system may cap it lower, at net.core.somaxconn).
BACKLOG = 1024
# Seconds between two rounds of --keep.
PRUNE_EVERY_S = 3600.0
# The first instant a reading can have, 0001-01-01T00:00:00Z, in seconds
# since 1970: --keep counts back no further.
FIRST_SECOND = -62135596800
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
# A write of up to HELD_READINGS readings is held whole while its request
# is read, and committed in one transaction (on SQLite straight into the
# readings); a longer one is handed to the store in batches from then on,
# the held readings first, then STAGE_READINGS at a time. Held readings
# take about what a staged batch of as many would: at most about four
# times the body they came in (the shortest readings, each at an instant
# of its own: a tuple and an instant key each), and a request holds its
# body's room in the budget until it is answered.
HELD_READINGS = 8192
STAGE_READINGS = 2000
# One call to the store walks at most this many keys, rows and bytes (a
# day of a point, 1,440 readings, is one call: each call is a trip to a
# reader thread and back).
SCAN_KEYS = 500
SCAN_ROWS = 2000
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
                # A piece is due a step after the last one went out, not
                # after the answer began: else, once the plan has taken a
                # step, every point of the answer would leave on its own.
                pacer.restart()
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
        # The FIAP operations at SERVICE_PATH: SOAPAction -> handler(request, action)
        self.actions = {messages.ACTION_DATA: self.write, messages.ACTION_QUERY: self.query}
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
        client = self.rules.request_client(request)[0]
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
        address = self.rules.request_client(request)[0].address
        self.proven.pop(address, None)
        self.proven[address] = None
        if len(self.proven) > PROVEN_CLIENTS:
            del self.proven[next(iter(self.proven))]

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
        handler = self.actions.get(action)
        if handler is not None:
            return await handler(request, action)
        expected = " or ".join("\"%s\"" % name for name in self.actions)
        text = ("no SOAPAction header (expected %s)" % expected if action is None
                else "unknown SOAPAction %r (expected %s)" % (action[:100], expected))
        # No FIAP operation is named, so there is no FIAP answer to give:
        # SOAP 1.1 answers a fault with status 500.
        return Response(500, "text/xml", messages.fault_answer(text), fields=[("action", action)], note=text)

    async def write(self, request, action):
        client, shown = self.rules.request_client(request)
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

        staging = False

        async def stage():
            nonlocal staging
            held = len(reader.readings)
            if held >= STAGE_READINGS if staging else held > HELD_READINGS:
                staging = True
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
        client, shown = self.rules.request_client(request)
        if self.rules.reads_nothing(client):
            # Refused from the head alone, as a write is.
            error = FiapError(messages.FORBIDDEN, "client %s may not read any point" % client)
            return fiap_response(messages.query_error_answer(error), action, note=error_note(error),
                                 shown=shown)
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
                if rows:
                    lengths = [row[2] for row in rows]
                    length += sum(lengths) + 60 * len(lengths)
                    largest = max(largest, max(lengths))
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
    pruning = None if args.keep is None else asyncio.create_task(keep(store, args.keep))
    await stop.wait()
    if pruning is not None:
        pruning.cancel()
    await server.stop()
    return 0


async def keep(store, days):
    """Removes the readings older than `days`, now and every PRUNE_EVERY_S
    after, and logs what it removed."""
    while True:
        before = instant_key(max(int(time.time() - days * 86400), FIRST_SECOND), "")
        try:
            removed = await asyncio.wrap_future(store.prune(before))
            if removed:
                LOG.write("pruned %d readings before %s (--keep %g)" % (removed, format_time(before, 0), days))
        except store.Error as exc:
            LOG.write("pruning old readings failed: %s" % exc)
        await asyncio.sleep(PRUNE_EVERY_S)
