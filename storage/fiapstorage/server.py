"""HTTP/1.1 for the storage service: h11's state machine under asyncio
protocols, with every policy here.

h11 reads request heads (lines that end in a lone LF too, as the toolkit's
clients write them), chunked bodies, keep-alive and pipelined requests, and
frames answers. This module decides the rest:

- a deadline for each whole request, head and body, counted from the moment
  the service starts waiting for it: a client that sends part of a request
  and stalls is answered 408 and cut off; a connection on which no byte of
  a new request has arrived is closed without a word, so that a client that
  pools connections never reads an answer it did not ask for;
- a deadline for each whole answer: a client that does not read it is cut
  off and what was waiting for it is freed;
- a budget for the work in flight, counted in bytes of request body as
  they arrive and of what handlers make: a request that reads its body
  takes room for its first MIN_RESERVE bytes (or fewer, if its head
  declares fewer) before they come, and more as they do. Past the
  budget a request waits a little for room and is then answered 503
  with Retry-After. What requests take before their bodies come (and
  pages) is bounded for each client (see HttpServer's client_of) by its
  share and its network's, and the rest by a part of the budget (see
  budget.py); a part of the budget is kept for the clients that the access
  rules name. A request
  that reads no body and makes no page, /health say, takes nothing;
- caps on the connections: in all (kept below the open-files limit),
  from one address and from one network, a TLS handshake in progress
  among them; memory handed back to the system after a burst of them;
- a page's work dropped when its client leaves before it is made;
- a size limit checked before a byte of the body is read, no compressed
  bodies, Expect: 100-continue answered when the body is wanted, and no
  request that frames its body two ways (Content-Length beside chunked).

Connections come in on one or more listening sockets, IPv4 or IPv6, each
plain or TLS (tls.py). A TLS connection is served once its handshake is
done; a handshake that fails (a client certificate that does not pass, a
protocol version refused) gets one line in the log that says why, and the
client gets the TLS alert that says why (see tls.ServerContext).

Handlers get a Request (method, path, headers, the client's address and
the names of its checked certificate, the body as it arrives) and return
a Response, whose body is bytes or an async iterator of bytes: an answer
that ends within its first SMALL_ANSWER bytes goes out with Content-Length
in one piece (one send, so a client that reads it with one receive on
loopback gets it whole); a longer one goes out in chunks as it is made.
"""

import asyncio
import ctypes
import errno
import ipaddress
import resource
import socket
import sys
import traceback
from http import HTTPStatus

import h11

from . import budget, tls
from .address import NETWORK_PREFIXES, network_of, plain_address
from .budget import BUDGET_WAIT_S, MIN_RESERVE, RESERVE_PART, Holder, Overloaded

# The largest request head (request line and header lines) read.
MAX_HEAD_BYTES = 16 * 1024
RECEIVE_BYTES = 64 * 1024
# Connections at once, unless told: in all, and from one client address
# and one network.
MAX_CONNECTIONS = 4096
CLIENT_CONNECTIONS = 256
NETWORK_CONNECTIONS = 1024
# The most that one connection holds in the service between requests:
# a TLS handshake in progress takes about 45-55 KiB (measured on uvloop), a
# head up to MAX_HEAD_BYTES and what the parser keeps; and the kernel's
# buffers for its socket at Debian's defaults (tcp_rmem and tcp_wmem), which
# a cgroup's memory counts too.
CONNECTION_BYTES = 64 * 1024
SOCKET_BUFFER_BYTES = (128 + 16) * 1024
# Once this many connections have ended since the most at once, the
# memory they held is handed back to the system (see HttpServer._trim).
TRIM_AFTER = 256
TRIM_DELAY_S = 1.0
# A request refused for want of room in the budget is told to come back
# after this many seconds.
RETRY_AFTER_S = 2
# An answer that ends within this many bytes leaves in one piece.
SMALL_ANSWER = 64 * 1024
# After refusing a body it has not read, the service reads and drops what
# the client is still sending for this long before it closes, so that the
# close does not reset the connection under the answer.
LINGER_S = 2.0
# Connections taken at once when the listening socket is ready.
ACCEPTS_AT_ONCE = 64
# Files the service keeps open besides its connections: the database and
# its journal, the listening socket, standard streams, the loop's own.
RESERVED_FILES = 64
# How long a stop waits for the requests in hand.
STOP_WAIT_S = 10.0

FIELD_CHARS = 200
REASONS = {status.value: status.phrase.encode("ascii") for status in HTTPStatus}


# Work on the event loop goes in steps of about this long: a request that
# has held the loop this long lets the others run before it goes on, so
# that a large request delays a small one by a few milliseconds at most.
STEP_S = 0.001
# A request whose body is declared to be this long at most is small, as a
# gateway's write is. Small requests go first: while one is in hand, the
# work of the others waits this long after each step, which leaves the
# processor to the small ones (and to the store's threads working for
# them) for about two steps in three. A small request takes a few steps.
SMALL_REQUEST = 64 * 1024
SMALL_FIRST_S = 0.002


class Pacer:
    """Tells a long piece of work on the event loop when to let others run."""

    __slots__ = ("loop", "since", "server", "small")

    def __init__(self, server, small=False):
        self.loop = asyncio.get_running_loop()
        self.since = self.loop.time()
        self.server = server
        self.small = small

    def due(self):
        return self.loop.time() - self.since > STEP_S

    def restart(self):
        """Counts the step afresh: the work so far has been handed on."""
        self.since = self.loop.time()

    async def pause(self):
        """Lets the others run, if this work has held the loop for a step;
        for longer, while a small request is in hand and this is not one."""
        if self.loop.time() - self.since > STEP_S:
            wait = SMALL_FIRST_S if self.server.small_requests and not self.small else 0
            await asyncio.sleep(wait)
            self.since = self.loop.time()


class HttpError(Exception):
    """A request refused below the application, with a plain text answer;
    the connection is closed after it."""

    def __init__(self, status, text, headers=()):
        super().__init__(text)
        self.status = status
        self.headers = list(headers)


class ClientLeft(Exception):
    """The client left before its answer was made: the work for it is
    dropped, and nothing is sent."""


class Request:
    """One request: what a handler sees of it."""

    def __init__(self, connection, method, target, headers, client, http_version, names=()):
        self._connection = connection
        self.names = names  # the names of the client's checked certificate (TLS), if it sent one
        self.small = False  # its body is declared SMALL_REQUEST long at most
        self.method = method
        self.target = target
        self.path = target.split("?", 1)[0]
        self.headers = headers  # lower-case name -> value; repeated fields joined by ", "
        self.client = client  # the peer's address
        self.http_version = http_version

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    def body(self):
        """The body in pieces as it arrives; raises HttpError (400, 408, 413)
        when it cannot be read whole in time, budget.Overloaded (answered
        503) when there is no room for it."""
        return self._connection.body_pieces()

    async def reserve(self, size, shared=False):
        """Takes `size` more bytes of the budget for this request until its
        answer has gone, of its client's share with `shared`; raises
        budget.Overloaded when there is no room in time (the server
        answers it 503)."""
        await self._connection.reserve(size, shared)

    def pacer(self):
        """A Pacer for this request's long work."""
        return Pacer(self._connection.server, self.small)

    async def unless_left(self, work):
        """Awaits `work` (a coroutine) and returns what it gives; cancels it
        and raises ClientLeft when the client closes the connection first.
        For requests whose whole answer is made before it is sent (a page):
        an HTTP client that closes its side has given up on the answer, as
        a browser does when its user goes elsewhere."""
        return await self._connection.unless_left(work)


class Response:
    """An answer. `body` is bytes or an async iterator of bytes. `fields`
    and `note` go into the request's log line."""

    def __init__(self, status, content_type, body, headers=(), close=False, fields=(), note=""):
        self.status = status
        self.content_type = content_type
        self.body = body
        self.headers = list(headers)
        self.close = close
        self.fields = list(fields)
        self.note = note


def plain_response(status, text, headers=(), close=True, note=None):
    return Response(status, "text/plain", (text + "\n").encode("utf-8"), headers=headers, close=close,
                    note=text if note is None else note)


def printable(text, limit=FIELD_CHARS, spaces=False):
    """A part of a log line: control characters, backslashes, "=" and
    (unless `spaces`) spaces escaped, cut to `limit` characters, so that
    one request always makes one line and what a client sent cannot pass
    for a field of its own."""
    text = str(text)
    cut = len(text) > limit
    text = text[:limit]
    if "\\" in text or "=" in text or (" " in text and not spaces) or not text.isprintable():
        text = "".join(c if c.isprintable() and c not in "\\= " or (c == " " and spaces) else _escaped(c)
                       for c in text)
    return text + "..." if cut else text


def _escaped(c):
    return "\\x%02x" % ord(c) if c in "= " else c.encode("unicode_escape").decode("ascii")


class _Log:
    """Log lines go to standard error in batches, one write for the lines of
    a moment rather than one for each request (it adds up, at thousands of
    requests a second)."""

    FLUSH_S = 0.05

    def __init__(self):
        self.lines = []
        self.scheduled = False

    def write(self, line):
        self.lines.append(line)
        if not self.scheduled:
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                self.flush()
                return
            loop.call_later(self.FLUSH_S, self.flush)
            self.scheduled = True

    def flush(self):
        self.scheduled = False
        if self.lines:
            text = "\n".join(self.lines) + "\n"
            self.lines = []
            sys.stderr.write(text)
            sys.stderr.flush()


LOG = _Log()


def log_fault():
    """A fault of the service itself: its traceback, after the lines before it."""
    LOG.flush()
    traceback.print_exc(file=sys.stderr)


def log_refused_handshake(client, exc):
    log_line(client, None, None, [("tls", "refused")], None, tls.reason(exc))


def log_line(client, method, path, fields, status, note=""):
    parts = [printable(client or "-"), printable(method or "-"), printable(path or "-")]
    parts.extend("%s=%s" % (name, printable(value) if value else "-") for name, value in fields)
    if status is not None:
        parts.append("status=%d" % status)
    line = " ".join(parts)
    if note:
        line += " (%s)" % printable(note, 2 * FIELD_CHARS, spaces=True)
    LOG.write(line)


class Connection(asyncio.Protocol):
    """One client connection, served one request after another by a task of
    its own. The socket is read only while that task waits for more of a
    request (and a little ahead), so a request that is not being read holds
    no more than one receive's worth of it."""

    def __init__(self, server):
        self.server = server
        self.transport = None
        self.client = None
        self.h11 = h11.Connection(h11.SERVER, max_incomplete_event_size=MAX_HEAD_BYTES)
        self.task = None
        self.waiter = None  # the task's future while it waits for data or for room to write
        self.unread = 0  # bytes handed to h11 since the task last asked for more
        self.reading = True
        self.writable = True
        self.lost = False
        self.ended = False  # the client has closed its side
        self.dropping = False  # what arrives now is dropped unread
        self.begun = False  # a byte of the current request has arrived
        self.reserved = 0  # bytes of the budget this request holds
        self.shared = 0  # of them, those of its client's share
        self.holder = None  # the client whose part of the budget holds what this request took
        self.declared = None  # the request's Content-Length
        self.idle = True  # waiting for the first byte of a request
        self.answered = 0  # requests answered on this connection
        self.tls = False
        self.names = ()  # the names of the client's checked certificate
        self.leaving = None  # a future that the end of the client's side settles, while work watches for it

    # --- the protocol's callbacks -----------------------------------------

    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername")
        self.client = plain_address(peer[0]) if peer else None
        self.tls = transport.get_extra_info("sslcontext") is not None
        if self.tls:
            self.names = tls.certificate_names(transport.get_extra_info("peercert"))
        self.task = asyncio.get_running_loop().create_task(self.serve())
        self.server.connections[self.task] = self

    def data_received(self, data):
        if self.dropping:
            self._wake()
            return
        self.h11.receive_data(data)
        self.begun = True
        self.idle = False
        self.unread += len(data)
        if self.unread > RECEIVE_BYTES and self.reading:
            self.transport.pause_reading()
            self.reading = False
        self._wake()

    def eof_received(self):
        # A client that has sent its request and closed its side still gets
        # the answer; then the connection ends.
        self.ended = True
        if not self.dropping:
            self.h11.receive_data(b"")
        self._wake()
        self._left()
        # TLS has no half-closed connections: its end closes the transport.
        return not self.tls

    def connection_lost(self, exc):
        self.lost = True
        self.writable = True
        self._wake(ConnectionResetError("the connection was lost"))
        self._left()

    def _left(self):
        if self.leaving is not None and not self.leaving.done():
            self.leaving.set_result(None)

    async def unless_left(self, work):
        task = asyncio.ensure_future(work)
        if self.leaving is None:
            self.leaving = asyncio.get_running_loop().create_future()
            if self.ended or self.lost:
                self.leaving.set_result(None)
        try:
            await asyncio.wait((task, self.leaving), return_when=asyncio.FIRST_COMPLETED)
        except BaseException:
            task.cancel()
            raise
        finally:
            self.leaving = None
        if not task.done():
            task.cancel()
            # Its room in the budget and its calls to the store not yet begun are let go now.
            await asyncio.wait((task,))
            if not task.cancelled():
                task.exception()  # taken, so that it is not reported as never retrieved
            raise ClientLeft()
        return task.result()

    def pause_writing(self):
        self.writable = False

    def resume_writing(self):
        self.writable = True
        self._wake()

    def _wake(self, exc=None):
        waiter = self.waiter
        if waiter is not None and not waiter.done():
            if exc is None:
                waiter.set_result(None)
            else:
                waiter.set_exception(exc)

    async def _wait(self, deadline):
        """Waits for a callback above, or raises TimeoutError at the deadline."""
        loop = asyncio.get_running_loop()
        self.waiter = loop.create_future()
        timer = loop.call_at(deadline, self._wake, TimeoutError())
        try:
            await self.waiter
        finally:
            timer.cancel()
            self.waiter = None

    # --- reading --------------------------------------------------------

    async def _next_event(self, deadline):
        while True:
            event = self.h11.next_event()
            if event is not h11.NEED_DATA:
                return event
            if self.lost:
                raise ConnectionResetError("the connection was lost")
            self.unread = 0
            self._resume_reading()
            await self._wait(deadline)

    def _resume_reading(self):
        if not self.reading and not self.lost:
            self.transport.resume_reading()
            self.reading = True

    async def body_pieces(self):
        if not self.reserved:
            # Before the first byte, within the client's share: a client
            # that sends heads and stalls holds no more than its share.
            await self.reserve(MIN_RESERVE if self.declared is None else min(self.declared, MIN_RESERVE),
                               shared=True)
        if self.h11.they_are_waiting_for_100_continue:
            self.transport.write(self.h11.send(h11.InformationalResponse(status_code=100, headers=[],
                                                                           reason=b"Continue")))
        received = 0
        limit = self.server.max_request_bytes
        while True:
            try:
                event = await self._next_event(self.deadline)
            except TimeoutError:
                raise HttpError(408, "the request did not arrive within %g seconds"
                                % self.server.request_deadline) from None
            except h11.RemoteProtocolError as exc:
                raise HttpError(400, "request body could not be read (%s)" % exc) from None
            if type(event) is h11.Data:
                received += len(event.data)
                if received > limit:
                    raise HttpError(413, "request body over %d bytes" % limit)
                if received > self.reserved:
                    # A body takes its room as it comes, not as its head
                    # declares; in steps, but not past its declared end.
                    more = max(received - self.reserved, MIN_RESERVE)
                    if self.declared is not None:
                        more = max(received - self.reserved, min(more, self.declared - self.reserved))
                    await self.reserve(more)
                yield bytes(event.data)
            elif type(event) is h11.EndOfMessage:
                return
            else:  # ConnectionClosed before the end of the body
                raise HttpError(400, "the client closed the connection before the end of the body")

    async def reserve(self, size, shared=False):
        taken = self.shared if shared else self.reserved - self.shared
        size = await self.server.budget.take(self.holder, size, BUDGET_WAIT_S, shared, taken, self)
        self.reserved += size
        if shared:
            self.shared += size

    def _release(self):
        if self.shared:
            self.server.budget.give(self.holder, self.shared, shared=True)
        if self.reserved > self.shared:
            self.server.budget.give(self.holder, self.reserved - self.shared, request=self)
        self.reserved = self.shared = 0

    # --- the connection's life ---------------------------------------------

    async def serve(self):
        try:
            while await self._serve_one():
                pass
        except (ConnectionError, TimeoutError):
            pass
        finally:
            self._release()
            if self.server.stopping_now:
                self.transport.abort()
            else:
                self.transport.close()

    async def _serve_one(self):
        """Reads and answers one request; whether the connection goes on."""
        server = self.server
        self.deadline = asyncio.get_running_loop().time() + server.request_deadline
        self.begun = self.h11.their_state is not h11.IDLE or bool(self.h11.trailing_data[0])
        self.idle = not self.begun
        if server.stopping and self.idle:
            return False
        try:
            event = await self._next_event(self.deadline)
        except TimeoutError:
            if not self.begun and self.answered:
                # A kept-alive connection that carries no new request is
                # closed without a word: a client that pools connections
                # would take an answer here for that of its next request.
                return False
            await self._refuse(HttpError(408, "the request did not arrive within %g seconds"
                                         % server.request_deadline), None)
            return False
        except h11.RemoteProtocolError as exc:
            status = exc.error_status_hint if exc.error_status_hint >= 400 else 400
            await self._refuse(HttpError(status, "request head could not be read (%s)" % exc), None)
            return False
        if type(event) is h11.ConnectionClosed:
            return False
        self.idle = False
        request = self._request(event)
        try:
            response = await self._answer(request)
        except HttpError as error:
            await self._refuse(error, request)
            return False
        except ClientLeft:
            log_line(self.client, request.method, request.path, (), None,
                     "the client left before its answer was made; the work for it was dropped")
            return False
        self._skip_received_body()
        keep = await self._send(request, response)
        self._release()
        if not keep or self.h11.our_state is not h11.DONE or self.h11.their_state is not h11.DONE:
            if self.h11.their_state is h11.SEND_BODY:
                await self._linger()
            return False
        self.answered += 1
        self.h11.start_next_cycle()
        return not server.stopping

    def _skip_received_body(self):
        """Passes over what has arrived of a body that the handler did not
        read (an empty one, say), so that the connection can go on when the
        whole request is in."""
        try:
            while self.h11.their_state is h11.SEND_BODY:
                event = self.h11.next_event()
                if event is h11.NEED_DATA or not isinstance(event, (h11.Data, h11.EndOfMessage)):
                    return
        except h11.RemoteProtocolError:
            pass

    def _request(self, event):
        headers = {}
        for name, value in event.headers:
            name = name.decode("latin-1")
            value = value.decode("latin-1")
            headers[name] = headers[name] + ", " + value if name in headers else value
        target = event.target.decode("latin-1")
        if not target.startswith("/"):
            # The absolute form that proxies send: the path starts after the authority.
            scheme, sep, rest = target.partition("://")
            target = "/" + rest.partition("/")[2] if sep else target
        request = Request(self, event.method.decode("latin-1"), target, headers, self.client,
                          event.http_version.decode("latin-1"), self.names)
        self.holder = self.server.holder_of(request)
        return request

    async def _answer(self, request):
        server = self.server
        if "transfer-encoding" in request.headers and "content-length" in request.headers:
            raise HttpError(400, "a body framed both by Content-Length and chunked is not accepted")
        coding = request.headers.get("content-encoding", "identity").strip().lower()
        if coding not in ("", "identity"):
            raise HttpError(415, "Content-Encoding %s is not accepted" % coding[:40])
        length = request.headers.get("content-length")
        if length is not None and int(length) > server.max_request_bytes:
            raise HttpError(413, "request body over %d bytes" % server.max_request_bytes)
        self.declared = None if length is None else int(length)
        request.small = length is not None and int(length) <= SMALL_REQUEST
        server.small_requests += request.small
        try:
            return await server.handler(request)
        except (HttpError, ClientLeft):
            raise
        except Overloaded as exc:
            raise HttpError(503, str(exc), [("Retry-After", str(RETRY_AFTER_S))]) from None
        except Exception:
            # A fault of this service, not of the request: the traceback goes
            # to the log, and the client gets a plain 500.
            log_fault()
            raise HttpError(500, "the service failed on this request") from None
        finally:
            server.small_requests -= request.small

    # --- writing --------------------------------------------------------

    async def _refuse(self, error, request):
        response = plain_response(error.status, str(error), error.headers)
        await self._send(request, response)
        if self.h11.their_state is h11.SEND_BODY or request is None:
            await self._linger()

    async def _send(self, request, response):
        """Writes one answer within the answer deadline; whether the
        connection may carry another request."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.server.answer_deadline
        headers = [("Server", "fiap_storage"),
                   ("Content-Type", "%s; charset=utf-8" % response.content_type)] + response.headers
        close = response.close or self.server.stopping or self.h11.their_state is not h11.DONE
        if close:
            headers.append(("Connection", "close"))
        note = response.note
        body, pieces = response.body, None
        if not isinstance(body, (bytes, bytearray)):
            pieces = body
        sent = False
        try:
            if pieces is not None:
                # The start of a made answer is gathered first: a short one leaves whole.
                first, size = [], 0
                try:
                    while size <= SMALL_ANSWER:
                        piece = await pieces.__anext__()
                        first.append(piece)
                        size += len(piece)
                except StopAsyncIteration:
                    await pieces.aclose()
                    pieces = None
                body = b"".join(first)
            if pieces is None:
                headers.append(("Content-Length", str(len(body))))
            data = self.h11.send(h11.Response(status_code=response.status, headers=headers,
                                              reason=REASONS[response.status]))
            data += self.h11.send(h11.Data(data=body))
            if pieces is None:
                data += self.h11.send(h11.EndOfMessage())
            self.transport.write(data)
            del data, body
            await self._drain(deadline)
            if pieces is not None:
                pacer = request.pacer()
                async for piece in pieces:
                    # The piece itself is handed on, not copied into its chunk.
                    self.transport.writelines(self.h11.send_with_data_passthrough(h11.Data(data=piece)))
                    await self._drain(deadline)
                    await pacer.pause()
                self.transport.write(self.h11.send(h11.EndOfMessage()))
                await self._drain(deadline)
            sent = True
        except TimeoutError:
            note = (note + "; " if note else "") + ("answer not taken within %g seconds; cut off"
                                                    % self.server.answer_deadline)
            self.transport.abort()
        except (ConnectionError, h11.LocalProtocolError) as exc:
            note = (note + "; " if note else "") + "answer not sent: %s" % (exc or type(exc).__name__)
            self.transport.abort()
        except Exception as exc:
            log_fault()
            note = (note + "; " if note else "") + "answer broken off: %s" % exc
            self.transport.abort()
        finally:
            if pieces is not None:
                await pieces.aclose()
        log_line(self.client, request.method if request else None, request.path if request else None,
                 response.fields, response.status, note)
        return sent and not close

    async def _drain(self, deadline):
        while not self.writable:
            await self._wait(deadline)
        if self.lost:
            raise ConnectionResetError("the connection was lost")

    async def _linger(self):
        """Sends the end of the stream after the answer, then drops what the
        client still sends for a while, so that the close does not reset
        the connection under the answer."""
        deadline = asyncio.get_running_loop().time() + LINGER_S
        try:
            if self.transport.can_write_eof():
                self.transport.write_eof()
            self.dropping = True
            while not self.lost and not self.ended:
                self._resume_reading()
                await self._wait(deadline)
        except (ConnectionError, TimeoutError, OSError):
            pass


def peer_of(sock):
    try:
        return plain_address(sock.getpeername()[0])
    except OSError:
        return None


def listening_socket(host, port, backlog, dual_stack):
    """A listening socket on `host` (an IPv6 address, or anything else
    IPv4 takes); on "::" with `dual_stack`, for IPv4 clients too where the
    system allows."""
    try:
        ipaddress.IPv6Address(host)
    except ValueError:
        return socket.create_server((host, port), family=socket.AF_INET, backlog=backlog)
    both = dual_stack and host == "::" and socket.has_dualstack_ipv6()
    return socket.create_server((host, port), family=socket.AF_INET6, backlog=backlog, dualstack_ipv6=both)


def open_files_limit():
    """Raises the soft open-files limit to the hard one; returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


def _malloc_trim():
    """glibc's malloc_trim, or None: it gives freed memory back to the
    system, which glibc otherwise keeps for the process's next allocations."""
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None


MALLOC_TRIM = _malloc_trim()
# The key of HttpServer.open_from under which connections from clients that
# no rule names are counted.
STRANGERS = ("strangers",)


class HttpServer:
    def __init__(self, handler, *, max_request_bytes, request_deadline, answer_deadline,
                 budget_bytes, max_connections=None, client_share=None, client_of=None,
                 network_prefixes=NETWORK_PREFIXES, client_connections=None, network_connections=None,
                 unlimited=None, named=None):
        """`client_of(request)` names the client whose share of the budget a
        request takes, as (address, named, by_network): its address, whether
        it may take the room kept for named clients (see Budget), and whether
        its network's share holds it too (by default: the peer's address,
        named, not by network). `client_share` is that share (by default a
        budget.SHARE_PARTS-th of the budget). A network is the first
        `network_prefixes` (IPv4, IPv6) bits of an address. Connections are
        capped at `max_connections` in all (MAX_CONNECTIONS by default, said
        at start when the open-files limit caps them lower than asked), and
        at `client_connections` from one address, `network_connections`
        from one network, except for addresses for which `unlimited(address)`
        is true (trusted proxies, whose connections are many clients'); and
        those from addresses for which `named(address)` is false (the access
        rules name no client there) at the connections less a quarter (by
        default every address is named)."""
        self.handler = handler
        self.client_of = client_of or (lambda request: (request.client, True, False))
        self.max_request_bytes = max_request_bytes
        self.request_deadline = request_deadline
        self.answer_deadline = answer_deadline
        self.budget = budget.sized(budget_bytes, max_request_bytes, client_share)
        self.network_prefixes = network_prefixes
        self.small_requests = 0  # small requests in hand (see SMALL_REQUEST)
        self.asked_connections = max_connections
        self.max_connections = max_connections or MAX_CONNECTIONS
        self.client_connections = client_connections or CLIENT_CONNECTIONS
        self.network_connections = network_connections or NETWORK_CONNECTIONS
        self.unlimited = unlimited or (lambda address: False)
        self.named = named or (lambda address: True)
        self.connections = {}  # task -> its Connection
        self.open = 0  # connections taken and not yet ended
        self.open_from = {}  # address, ("network", network) or STRANGERS -> connections taken, not yet ended
        self.turned_away = 0  # connections closed at once for their address's or network's cap
        self.turned_away_logged = {}  # kind of cap -> when the log last said so
        self.most_open = 0  # the most connections at once since memory was last handed back
        self.trimming = False
        self.listeners = []  # [(socket, tls.Tls or None)]
        self.listening = False
        self.loop = None
        self.stopping = False
        self.stopping_now = False

    def network_of(self, address):
        return network_of(address, self.network_prefixes)

    def holder_of(self, request):
        """The Holder of a request's part of the budget."""
        address, named, by_network = self.client_of(request)
        return Holder.of(address, named, by_network, self.network_prefixes)

    def listen(self, host, port, backlog, secure=None, dual_stack=True):
        """Listens on one more address (see listening_socket), with TLS
        when `secure` (a tls.Tls, whose context in use each new connection
        takes); returns (host, port)."""
        if not self.listeners:
            limit = open_files_limit()
            cap = min(self.max_connections, max(1, limit - RESERVED_FILES))
            if self.asked_connections is not None and cap < self.asked_connections:
                sys.stderr.write("connections capped at %d (open-files limit %d)\n" % (cap, limit))
            self.max_connections = cap
        listener = listening_socket(host, port, backlog, dual_stack)
        listener.setblocking(False)
        self.listeners.append((listener, secure))
        return listener.getsockname()[:2]

    def start(self):
        self.loop = asyncio.get_running_loop()
        self._listen(True)

    def _listen(self, on):
        if on and not self.listening and not self.stopping:
            for listener, secure in self.listeners:
                self.loop.add_reader(listener, self._accept, listener, secure)
            self.listening = True
        elif not on and self.listening:
            for listener, _ in self.listeners:
                self.loop.remove_reader(listener)
            self.listening = False

    def _accept(self, listener, secure):
        """Takes every connection that is waiting, up to the cap; at the cap
        the listening socket is left alone, and further clients wait in
        the listen queue until a connection ends."""
        for _ in range(ACCEPTS_AT_ONCE):
            if self.open >= self.max_connections:
                self._listen(False)
                log_line(None, None, None, (), 503, "connection cap of %d reached (%d connections); "
                         "new clients wait in the listen queue" % (self.max_connections, self.open))
                return
            try:
                sock, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    # Out of files or memory: no connection can be taken for a while.
                    log_line(None, None, None, (), 503, "cannot accept a connection (%s) with %d connections"
                             % (exc.strerror, self.open))
                    self._listen(False)
                    self.loop.call_later(0.5, self._listen, True)
                return
            address = peer_of(sock)
            counted = self._admit(address)
            if counted is None:
                sock.close()
                continue
            sock.setblocking(False)
            self.open += 1
            self.most_open = max(self.most_open, self.open)
            self.loop.create_task(self._connect(sock, secure, address, counted))

    def _admit(self, address):
        """Counts a new connection from `address` (a TLS one from the start
        of its handshake) under its address, its network and, when the
        access rules do not name it, among the strangers': the keys of
        open_from it counts under. Or None: one of them has its cap of
        connections. The connection is then closed at once: what it would
        send is not worth the room it would take, and the others are served.
        A quarter of the connections (RESERVE_PART) is kept for the clients
        that the rules name, as a part of the budget is."""
        if address is None or self.unlimited(address):
            return ()
        network = self.network_of(address)
        keys = [("client", address, self.client_connections, "the client has its")]
        if network is not None:
            keys.append(("network", ("network", network), self.network_connections,
                         "its network %s has its" % network))
        if not self.named(address):
            keys.append(("strangers", STRANGERS, self.max_connections - int(self.max_connections * RESERVE_PART),
                         "the clients that no rule names have their"))
        for kind, key, cap, whose in keys:
            if self.open_from.get(key, 0) >= cap:
                self.turned_away += 1
                # A line a second at most for each kind of cap, not one for each.
                now = self.loop.time()
                if now - self.turned_away_logged.get(kind, float("-inf")) >= 1.0:
                    self.turned_away_logged[kind] = now
                    log_line(address, None, None, (), None, "connection closed at once: %s cap of %d "
                             "connections (%d closed so far)" % (whose, cap, self.turned_away))
                return None
        for _, key, _, _ in keys:
            self.open_from[key] = self.open_from.get(key, 0) + 1
        return tuple(key for _, key, _, _ in keys)

    async def _connect(self, sock, secure, address, counted):
        # Made here: with TLS, the protocol the loop hands back is its own.
        connection = Connection(self)
        try:
            if secure is None:
                await self.loop.connect_accepted_socket(lambda: connection, sock)
            else:
                # The handshake has the time a request has; a refused one
                # sends its alert on `sock` (see tls.ServerContext).
                handshake = tls.handshake_socket.set(sock)
                try:
                    await self.loop.connect_accepted_socket(lambda: connection, sock, ssl=secure.context,
                                                            ssl_handshake_timeout=self.request_deadline)
                finally:
                    tls.handshake_socket.reset(handshake)
        except OSError as exc:
            if secure is not None:
                log_refused_handshake(address, exc)
            sock.close()
            self._closed(counted)
            return
        connection.task.add_done_callback(lambda task: self._connection_ended(task, counted))

    def _connection_ended(self, task, counted):
        del self.connections[task]
        self._closed(counted)

    def _closed(self, counted):
        self.open -= 1
        for key in counted:
            left = self.open_from[key] - 1
            if left:
                self.open_from[key] = left
            else:
                del self.open_from[key]
        if self.open < self.max_connections:
            self._listen(True)
        if self.most_open - self.open >= TRIM_AFTER and not self.trimming and MALLOC_TRIM is not None:
            self.trimming = True
            self.loop.call_later(TRIM_DELAY_S, self._trim)

    def _trim(self):
        """Hands the memory that ended connections held back to the system.
        Python's allocator and glibc's keep freed memory for later: after a
        burst of thousands of connections (TLS handshakes most, at tens of
        KiB each) the service would go on holding its peak."""
        self.trimming = False
        self.most_open = self.open
        # In a thread (ctypes lets go of the interpreter for the call): after
        # thousands of connections it takes some 25 ms, which the event loop
        # need not wait.
        self.loop.run_in_executor(None, MALLOC_TRIM, 0)

    async def stop(self):
        """Stops listening, lets the requests in hand be answered (closing
        idle connections at once), then closes the rest."""
        self._listen(False)
        self.stopping = True
        for listener, _ in self.listeners:
            listener.close()
        # Connections waiting for a request that has not begun end now.
        for task, connection in list(self.connections.items()):
            if connection.idle:
                task.cancel()
        if self.connections:
            await asyncio.wait(list(self.connections), timeout=STOP_WAIT_S)
        self.stopping_now = True
        for task in list(self.connections):
            task.cancel()
        if self.connections:
            await asyncio.wait(list(self.connections), timeout=STOP_WAIT_S)
        LOG.flush()

