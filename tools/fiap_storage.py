#!/usr/bin/env python3
"""A small local FIAP (IEEE 1888) storage service.

It answers SOAP 1.1 over HTTP/1.1 at /axis2/services/FIAPStorage:

  SOAPAction "http://soap.fiap.org/data"   stores every point value of a
                                           dataRQ in an SQLite file;
  SOAPAction "http://soap.fiap.org/query"  answers the keys of a query
                                           (inside dataRQ or queryRQ) with
                                           the stored values in time order.

Run:  python3 tools/fiap_storage.py --port 8080 --db fiap.sqlite3 [--host H]

With --port 0 the system picks a free port.  The first line on standard
output is always "listening on HOST:PORT" so that scripts can find it; after
that, one line per request goes to standard error.  SIGTERM and SIGINT stop
the service after the request in hand is answered.

Standard library only: http.server, xml.etree, sqlite3.
"""

import argparse
import datetime
import re
import signal
import socketserver
import sqlite3
import sys
import threading
import xml.etree.ElementTree as ET
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from xml.sax.saxutils import escape

SERVICE_PATH = "/axis2/services/FIAPStorage"

SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
FIAP_SOAP_NS = "http://soap.fiap.org/"
FIAP_NS = "http://gutp.jp/fiap/2009/11/"

ACTION_DATA = FIAP_SOAP_NS + "data"
ACTION_QUERY = FIAP_SOAP_NS + "query"

# Key conditions and the SQL comparison each one stands for.
CONDITIONS = {"eq": "=", "neq": "!=", "lt": "<", "gt": ">", "lteq": "<=", "gteq": ">="}
SELECTS = ("maximum", "minimum")

# Refuse bodies larger than this rather than read them into memory.
MAX_BODY = 16 * 1024 * 1024

# A client that stops sending in the middle of a request must not hold this
# single-threaded service for ever.
CLIENT_TIMEOUT_SECONDS = 30

# Fault texts are cut so that a fault still fits in the 1024 bytes that the
# gateways read from their one receive.
MAX_FAULT_TEXT = 400


class BadRequest(Exception):
    """The request is not a FIAP request this service can serve; the text says why."""


def _sn(name):
    return "{%s}%s" % (SOAP_ENV_NS, name)


def _fn(name):
    return "{%s}%s" % (FIAP_NS, name)


# ---------------------------------------------------------------------------
# Time texts
# ---------------------------------------------------------------------------

# XML Schema dateTime.  re.ASCII keeps \d from matching non-ASCII digits.
_TIME_RE = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})?",
    re.ASCII,
)
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_EPOCH_NAIVE = datetime.datetime(1970, 1, 1)


def parse_time(text):
    """Return (UTC epoch milliseconds, zone offset in minutes) of a dateTime text.

    Fractional seconds finer than a millisecond are dropped: answers carry
    milliseconds, and two readings within one millisecond count as one time.
    """
    m = _TIME_RE.fullmatch(text.strip())
    if not m:
        raise BadRequest("malformed time %r (expected e.g. 2012-03-31T07:26:07+09:00)" % text)
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    fraction, zone = m.group(7), m.group(8)
    if zone is None:
        # Without a zone the instant is unknown, and comparing it with other
        # readings would silently depend on this machine's clock settings.
        raise BadRequest("time %r has no zone offset (add Z or +hh:mm)" % text)
    if zone == "Z":
        offset = 0
    else:
        zh, zm = int(zone[1:3]), int(zone[4:6])
        if zm > 59 or zh * 60 + zm > 14 * 60:
            raise BadRequest("time %r has a zone offset out of range" % text)
        offset = (zh * 60 + zm) * (-1 if zone[0] == "-" else 1)
    try:
        moment = datetime.datetime(
            year, month, day, hour, minute, second,
            tzinfo=datetime.timezone(datetime.timedelta(minutes=offset)),
        )
    except ValueError as exc:
        raise BadRequest("time %r is not a valid date and time (%s)" % (text, exc)) from None
    millis = int((fraction or "").ljust(3, "0")[:3])
    whole_seconds = (moment - _EPOCH) // datetime.timedelta(seconds=1)
    return whole_seconds * 1000 + millis, offset


def format_time(epoch_ms, offset):
    """Write an instant in the zone it was stored with: 2012-03-31T07:26:07.000+09:00.

    Always 29 characters, the width the fetch client cuts out of an answer;
    a "Z" zone is therefore written as +00:00.
    """
    local = _EPOCH_NAIVE + datetime.timedelta(milliseconds=epoch_ms + offset * 60000)
    sign = "-" if offset < 0 else "+"
    zh, zm = divmod(abs(offset), 60)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s%02d:%02d" % (
        local.year, local.month, local.day, local.hour, local.minute, local.second,
        local.microsecond // 1000, sign, zh, zm,
    )


# ---------------------------------------------------------------------------
# Reading requests
# ---------------------------------------------------------------------------

def open_transport(body, wrappers):
    """Parse a SOAP envelope and return its FIAP transport element.

    `wrappers` are the local names (in the FIAP SOAP namespace) accepted as the
    element inside soapenv:Body.
    """
    try:
        root = ET.fromstring(body)
    except ET.ParseError as exc:
        raise BadRequest("body is not well-formed XML (%s)" % exc) from None
    if root.tag != _sn("Envelope"):
        raise BadRequest("root element is %s, not a SOAP 1.1 Envelope" % root.tag)
    soap_body = root.find(_sn("Body"))
    if soap_body is None or len(soap_body) == 0:
        raise BadRequest("SOAP envelope has no Body content")
    wrapper = soap_body[0]
    names = ["{%s}%s" % (FIAP_SOAP_NS, w) for w in wrappers]
    if wrapper.tag not in names:
        raise BadRequest("Body holds %s, expected %s" % (wrapper.tag, " or ".join(names)))
    transport = wrapper.find(_fn("transport"))
    if transport is None:
        raise BadRequest("%s has no transport element in %s" % (wrapper.tag, FIAP_NS))
    return transport


def read_write(transport):
    """Return the readings of a write as [(point id, epoch ms, offset, value text)].

    Everything is checked before anything is stored, so that a bad value
    anywhere in the request leaves the database as it was.
    """
    body = transport.find(_fn("body"))
    if body is None:
        raise BadRequest("write request has no body in its transport")
    readings = []

    def walk(container):
        # Points may sit directly in body or in pointSets nested to any depth.
        for child in container:
            if child.tag == _fn("pointSet"):
                walk(child)
            elif child.tag == _fn("point"):
                point_id = child.get("id")
                if not point_id:
                    raise BadRequest("point without id")
                for value in child.iter(_fn("value")):
                    time_text = value.get("time")
                    if time_text is None:
                        raise BadRequest("value of point %s has no time" % point_id)
                    epoch_ms, offset = parse_time(time_text)
                    readings.append((point_id, epoch_ms, offset, value.text or ""))

    walk(body)
    return readings


class Key:
    """One key of a query: a point id, time conditions and an optional select."""

    def __init__(self, element):
        self.attrib = dict(element.attrib)
        self.point_id = element.get("id")
        if not self.point_id:
            raise BadRequest("query key without id")
        if element.get("attrName") != "time":
            raise BadRequest("query key for %s: attrName must be \"time\"" % self.point_id)
        self.conditions = []
        self.select = None
        for name, text in element.attrib.items():
            if name in ("id", "attrName"):
                continue
            if name == "select":
                if text not in SELECTS:
                    raise BadRequest("query key for %s: select must be maximum or minimum, not %r"
                                     % (self.point_id, text))
                self.select = text
            elif name in CONDITIONS:
                self.conditions.append((CONDITIONS[name], parse_time(text)[0]))
            else:
                raise BadRequest("query key for %s: unknown condition %r" % (self.point_id, name))


def read_query(transport):
    """Return (query element, [Key]) of a query request."""
    query = transport.find(_fn("header") + "/" + _fn("query"))
    if query is None:
        raise BadRequest("query request has no header/query in its transport")
    query_type = query.get("type", "storage")
    if query_type != "storage":
        raise BadRequest("query type %r is not served (only \"storage\")" % query_type)
    keys = [Key(k) for k in query.findall(_fn("key"))]
    if not keys:
        raise BadRequest("query has no key")
    return query, keys


# ---------------------------------------------------------------------------
# Storage
# ---------------------------------------------------------------------------

class Storage:
    """Readings in one SQLite table, keyed by point and instant."""

    def __init__(self, path):
        # Only the server's one thread uses the connection after start-up.
        self.db = sqlite3.connect(path, check_same_thread=False)
        with self.db:
            # epoch_ms (UTC) orders and compares instants whatever their zone;
            # offset_min keeps the zone the time was written with, for answers.
            self.db.execute(
                "CREATE TABLE IF NOT EXISTS reading ("
                " point_id TEXT NOT NULL,"
                " epoch_ms INTEGER NOT NULL,"
                " offset_min INTEGER NOT NULL,"
                " value TEXT NOT NULL,"
                " PRIMARY KEY (point_id, epoch_ms))"
            )

    def write(self, readings):
        # One transaction: all readings of a request are stored, or none.
        # A reading for a stored point and instant replaces the earlier one.
        with self.db:
            self.db.executemany(
                "INSERT OR REPLACE INTO reading (point_id, epoch_ms, offset_min, value)"
                " VALUES (?, ?, ?, ?)",
                readings,
            )

    def select(self, key):
        """Return [(epoch ms, offset, value)] of one key, in time order."""
        sql = "SELECT epoch_ms, offset_min, value FROM reading WHERE point_id = ?"
        args = [key.point_id]
        for operator, epoch_ms in key.conditions:
            sql += " AND epoch_ms %s ?" % operator
            args.append(epoch_ms)
        if key.select == "maximum":
            sql += " ORDER BY epoch_ms DESC LIMIT 1"
        elif key.select == "minimum":
            sql += " ORDER BY epoch_ms LIMIT 1"
        else:
            sql += " ORDER BY epoch_ms"
        return self.db.execute(sql, args).fetchall()

    def close(self):
        self.db.close()


# ---------------------------------------------------------------------------
# Writing answers
# ---------------------------------------------------------------------------
# Answers are written by hand rather than with ElementTree: the fetch client
# cuts readings out of the text at fixed widths after "<value time=", so the
# transport namespace must be the default one and each value start tag must
# be exactly <value time="...">.

def _attr(text):
    return '"%s"' % escape(text, {'"': "&quot;", "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})


def _start_tag(name, attrib, empty=False):
    attrs = "".join(" %s=%s" % (k, _attr(v)) for k, v in attrib.items())
    return "<%s%s%s>" % (name, attrs, "/" if empty else "")


def _envelope(content):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soapenv:Envelope xmlns:soapenv="%s"><soapenv:Body>%s</soapenv:Body></soapenv:Envelope>\n'
        % (SOAP_ENV_NS, content)
    ).encode("utf-8")


def data_answer():
    return _envelope(
        '<ns2:dataRS xmlns:ns2="%s"><transport xmlns="%s"><header><OK/></header></transport></ns2:dataRS>'
        % (FIAP_SOAP_NS, FIAP_NS)
    )


def query_answer(query, keys, results):
    """The queryRS: <OK/>, the query echoed, and one point per key with its values."""
    parts = ['<ns2:queryRS xmlns:ns2="%s"><transport xmlns="%s"><header><OK/>' % (FIAP_SOAP_NS, FIAP_NS)]
    # Only unqualified attributes are echoed: a qualified one would need a prefix.
    plain = lambda attrib: {k: v for k, v in attrib.items() if not k.startswith("{")}
    parts.append(_start_tag("query", plain(query.attrib)))
    parts.extend(_start_tag("key", plain(key.attrib), empty=True) for key in keys)
    parts.append("</query></header><body>")
    for key, rows in zip(keys, results):
        parts.append(_start_tag("point", {"id": key.point_id}))
        for epoch_ms, offset, value in rows:
            parts.append('<value time="%s">%s</value>' % (format_time(epoch_ms, offset), escape(value)))
        parts.append("</point>")
    parts.append("</body></transport></ns2:queryRS>")
    return _envelope("".join(parts))


def fault_answer(faultcode, text):
    if len(text) > MAX_FAULT_TEXT:
        text = text[:MAX_FAULT_TEXT] + "..."
    return _envelope(
        "<soapenv:Fault><faultcode>soapenv:%s</faultcode><faultstring>%s</faultstring></soapenv:Fault>"
        % (faultcode, escape(text))
    )


def http_answer(status, content_type, body, extra_headers=()):
    """The whole answer as one bytes object, so that it goes out in one send."""
    head = ["HTTP/1.1 %d %s" % (status, HTTPStatus(status).phrase),
            "Content-Type: " + content_type,
            "Content-Length: %d" % len(body)]
    head.extend(extra_headers)
    # The clients make one receive and read nothing after it: close every time.
    head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode("ascii") + body


# ---------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    """One request per connection.  http.server reads the head (it accepts
    lines ending in LF alone); every answer is written here in one piece."""

    timeout = CLIENT_TIMEOUT_SECONDS
    server_version = "fiap_storage"

    def do_POST(self):
        body = self._read_body()
        if body is None:
            return
        path = self.path.split("?", 1)[0]
        if path != SERVICE_PATH:
            self._send(404, "text/plain; charset=utf-8",
                       ("no service at %s (use %s)\n" % (path, SERVICE_PATH)).encode("utf-8"))
            return
        action = self._soap_action()
        points = []
        try:
            if action == ACTION_DATA:
                readings = read_write(open_transport(body, ("dataRQ",)))
                points = list(dict.fromkeys(r[0] for r in readings))
                self.server.storage.write(readings)
                answer = data_answer()
            elif action == ACTION_QUERY:
                query, keys = read_query(open_transport(body, ("dataRQ", "queryRQ")))
                points = [k.point_id for k in keys]
                answer = query_answer(query, keys, [self.server.storage.select(k) for k in keys])
            elif action is None:
                raise BadRequest("no SOAPAction header (expected \"%s\" or \"%s\")"
                                 % (ACTION_DATA, ACTION_QUERY))
            else:
                raise BadRequest("unknown SOAPAction %r (expected \"%s\" or \"%s\")"
                                 % (action, ACTION_DATA, ACTION_QUERY))
        except BadRequest as exc:
            # SOAP 1.1 over HTTP answers every fault with status 500; the
            # faultcode Client says that the request itself was at fault.
            self._send(500, "text/xml; charset=utf-8", fault_answer("Client", str(exc)),
                       action=action, points=points, note=str(exc))
            return
        except sqlite3.Error as exc:
            self._send(500, "text/xml; charset=utf-8",
                       fault_answer("Server", "storage failed: %s" % exc),
                       action=action, points=points, note=str(exc))
            return
        self._send(200, "text/xml; charset=utf-8", answer, action=action, points=points)

    def _not_allowed(self):
        # Read what the client sent, if it said how much, so that closing
        # with unread bytes does not reset the connection under the answer.
        if self._read_body() is not None:
            self._send(405, "text/plain; charset=utf-8",
                       b"only POST is served here\n", extra_headers=("Allow: POST",))

    def __getattr__(self, name):
        # http.server looks up do_<METHOD> for each request; every method
        # other than POST gets the same 405 answer instead of 501.
        if name.startswith("do_"):
            return self._not_allowed
        raise AttributeError(name)

    def _soap_action(self):
        action = self.headers.get("SOAPAction")
        if action is None:
            return None
        action = action.strip()
        if len(action) >= 2 and action[0] == action[-1] == '"':
            action = action[1:-1]
        return action

    def _read_body(self):
        """Return the request body, or None after an error answer was sent.

        A request without Content-Length is refused with 411: the clients
        always send it, and reading to the end of the connection would make
        a client that waits for its answer hang.
        """
        lengths = self.headers.get_all("Content-Length") or []
        if not lengths:
            if self.command != "POST":
                return b""
            self._send(411, "text/plain; charset=utf-8", b"Content-Length is required\n")
            return None
        text = lengths[0].strip()
        if len(set(lengths)) != 1 or not (text.isascii() and text.isdigit()):
            self._send(400, "text/plain; charset=utf-8", b"invalid Content-Length\n")
            return None
        length = int(text)
        if length > MAX_BODY:
            self._send(413, "text/plain; charset=utf-8", b"request body too large\n")
            return None
        try:
            body = self.rfile.read(length)
        except OSError as exc:  # the client went silent (timeout) or vanished
            self._send(408, "text/plain; charset=utf-8", b"request body not received\n",
                       note="body not received: %s" % exc)
            return None
        if len(body) != length:
            self._send(400, "text/plain; charset=utf-8",
                       b"connection ended before Content-Length bytes\n",
                       note="got %d of %d body bytes" % (len(body), length))
            return None
        return body

    def send_error(self, code, message=None, explain=None):
        # http.server calls this for heads it cannot parse; answer in one piece too.
        text = "%d %s\n" % (code, message or HTTPStatus(code).phrase)
        self._send(code, "text/plain; charset=utf-8", text.encode("utf-8", "replace"))

    def _send(self, status, content_type, body, extra_headers=(), action=None, points=(), note=""):
        self.close_connection = True
        if self.command == "HEAD":
            body = b""
        try:
            self.connection.sendall(http_answer(status, content_type, body, extra_headers))
        except OSError as exc:
            note = (note + "; " if note else "") + "answer not sent: %s" % exc
        self._log(status, action, points, note)

    def _log(self, status, action=None, points=(), note=""):
        if action is None:
            action = self._soap_action() if hasattr(self, "headers") else None
        line = "%s %s %s action=%s points=%s status=%d" % (
            self.client_address[0], getattr(self, "command", None) or "-",
            getattr(self, "path", None) or "-", action or "-",
            ",".join(points) or "-", status)
        if note:
            line += " (%s)" % note
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


class StorageServer(HTTPServer):
    """One thread, one request at a time: SQLite sees one writer."""

    def __init__(self, address, storage):
        self.storage = storage
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind also looks up the host's fully qualified
        # name, which can stall on a machine with slow name service; nothing
        # here uses that name.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local FIAP (IEEE 1888) storage service.")
    parser.add_argument("--host", default="127.0.0.1", help="IPv4 address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, required=True, help="TCP port; 0 picks a free one")
    parser.add_argument("--db", required=True, help="SQLite file holding the readings")
    args = parser.parse_args(argv)

    try:
        storage = Storage(args.db)
    except sqlite3.Error as exc:
        sys.stderr.write("cannot open database %s: %s\n" % (args.db, exc))
        return 2
    try:
        server = StorageServer((args.host, args.port), storage)
    except OSError as exc:
        sys.stderr.write("cannot listen on %s:%d: %s\n" % (args.host, args.port, exc))
        storage.close()
        return 2

    # shutdown() waits for serve_forever() to return, so it cannot run in the
    # signal handler (that runs in the serving thread); a helper thread calls it,
    # and the request in hand is answered first.
    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    host, port = server.server_address[:2]
    print("listening on %s:%d" % (host, port), flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        storage.close()
    sys.stderr.write("stopped\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
