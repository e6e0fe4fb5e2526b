"""FIAP (IEEE 1888) messages: reading requests and writing answers.

Requests are read with expat driven directly, not through a tree, and fed
piece by piece as the body arrives: nothing of a request is kept but the
readings of a write not yet handed on, or the keys of a query, so the memory
a request takes grows with what it stores, never with its markup. A document
type declaration is refused as soon as it starts, so no entity can be
declared, expanded or fetched from outside; the nesting depth and the
attributes of an element are bounded, and markup inside a value is
refused rather than dropped. A body in an
encoding that expat does not read itself (Shift_JIS, say) is decoded by
Python's codec of that name on its way in.

Answers are written by hand, query answers piece by piece: the fetch client
cuts readings out of the text at fixed widths after "<value time=", so the
transport namespace must be the default one and each value start tag must
be exactly <value time="...">.
"""

import codecs
import re
from xml.parsers import expat
from xml.sax.saxutils import escape

from .instant import MINUTE_TEXTS, SECOND_TEXTS, TimeError, date_text, format_time, time_shift, zone_text
from .instant import parse_time as parse_instant

SERVICE_PATH = "/axis2/services/FIAPStorage"

SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
FIAP_SOAP_NS = "http://soap.fiap.org/"
FIAP_NS = "http://gutp.jp/fiap/2009/11/"

ACTION_DATA = FIAP_SOAP_NS + "data"
ACTION_QUERY = FIAP_SOAP_NS + "query"

# Error types of the transport header's error element.
INVALID_REQUEST = "INVALID_REQUEST"
POINT_NOT_FOUND = "POINT_NOT_FOUND"
FORBIDDEN = "FORBIDDEN"  # the client may not write or read a point it names
QUERY_NOT_SUPPORTED = "QUERY_NOT_SUPPORTED"
SERVER_ERROR = "SERVER_ERROR"

# Key conditions on time; the store compares instants with each one.
CONDITIONS = ("eq", "neq", "lt", "gt", "lteq", "gteq")
SELECTS = ("maximum", "minimum")

# Error texts are cut so that an error answer still fits in the 1024 bytes
# that a gateway reads.
MAX_ERROR_TEXT = 400


class FiapError(Exception):
    """A request the service refuses: `kind` is the error element's type."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


def invalid(text):
    return FiapError(INVALID_REQUEST, text)


# ---------------------------------------------------------------------------
# Time texts
# ---------------------------------------------------------------------------

def parse_time(text):
    """(instant key, zone offset in minutes) of a time text in a request
    (see instant.py); INVALID_REQUEST when it names no instant."""
    try:
        return parse_instant(text)
    except TimeError as exc:
        raise invalid(str(exc)) from None


# ---------------------------------------------------------------------------
# Reading requests
# ---------------------------------------------------------------------------

def _sn(name):
    return SOAP_ENV_NS + "}" + name


def _fn(name):
    return FIAP_NS + "}" + name


def _shown(name):
    """An expat name ("namespace}local") as {namespace}local, for messages."""
    return "{" + name if "}" in name else name


def _local(name):
    return name.rpartition("}")[2]


# Encodings that expat reads itself; any other is decoded by Python first,
# so that expat always reads bytes in which markup is ASCII (see _Attributes).
_EXPAT_ENCODINGS = {"utf-8", "iso-8859-1", "us-ascii"}
_DECLARATION_RE = re.compile(rb"<\?xml[ \t\r\n][^>]*?encoding[ \t\r\n]*=[ \t\r\n]*([\"'])([^\"'>]{1,64})\1")
# The XML declaration is looked for within the body's first bytes.
_DECLARATION_BYTES = 512
# A decoder holds back the end of what it was given while it may be the
# start of a character. Most hold back a few bytes; one that holds back
# more reads them all again at every step (UTF-7 does, inside a long
# shifted run, and a step then costs more the longer the body): past this
# many bytes held back, the body is refused.
MAX_HELD_BACK = 1024
# The attributes an element may carry, namespace declarations included.
# The protocol needs a handful (a key: id, attrName, a few conditions and
# select; a query: id, type, acceptableSize, cursor), and SOAP stacks
# declare a few namespaces on the envelope; 64 leaves room for both many
# times over. expat hands an element's attributes over only once its start
# tag is whole, all of them at once: one element of 370,000 attributes (a
# 4 MiB query) took 120 MiB and seconds before any of it could be refused,
# so a start tag still arriving is counted as it comes (see _Attributes).
MAX_ATTRIBUTES = 64


def _utf16(data):
    """The codec of a body in UTF-16 (which expat would detect by itself),
    or None."""
    if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        return "utf-16"
    if data.startswith(b"<\0"):
        return "utf-16-le"
    if data.startswith(b"\0<"):
        return "utf-16-be"
    return None


class _Attributes:
    """Counts the attributes of start tags that expat holds unread between
    two pieces of the body, so that a flood of them is refused as it
    arrives rather than once expat has read it all.

    After each piece, expat's current byte index is where the token it
    could not finish starts: `held` mirrors the bytes from there (bytes in
    which markup is ASCII), and they are scanned once each, from that
    boundary on, counting the `=` of each start tag outside its quoted
    values. Usually that is the one unfinished token at the end of the
    piece; an expat that defers reading until more has come (2.6 and
    later) holds more, and the scan goes on through the tokens after it,
    passing over comments, CDATA sections, processing instructions and end
    tags. Whenever expat's index moves, the scan starts again there."""

    _TAG_STOP = re.compile(rb"[\"'>]")
    # Markup passed over: how it starts, and what ends it (the last, any
    # other declaration, is refused by the reader anyway).
    _PASSED = ((b"<!--", b"-->"), (b"<![CDATA[", b"]]>"), (b"<?", b"?>"), (b"</", b">"), (b"<!", b">"))

    def __init__(self):
        self.fed = 0
        self.held = bytearray()
        self.start = -1  # expat's index that `held` starts at, in the bytes fed
        self.pos = 0  # scanned up to, in `held`
        # None: at a token or in text; "tag": in a start tag; "value": in
        # its quoted value, up to `until`; "until": in markup passed over,
        # up to `until`.
        self.mode = None
        self.until = None
        self.count = 0  # the start tag's attributes so far

    def after(self, data, index):
        """Scans what `data`, the piece just parsed, adds; `index`: expat's
        current byte index. Whether a start tag has more than
        MAX_ATTRIBUTES attributes."""
        self.fed += len(data)
        if index < 0 or index >= self.fed:
            self.held.clear()
            self.start = -1
            return False
        self.held += data
        del self.held[:max(0, len(self.held) - (self.fed - index))]  # O(1): a bytearray drops its head in place
        if index != self.start:
            self.start, self.pos, self.mode, self.count = index, 0, None, 0
        return self._scan()

    def _scan(self):
        held = self.held
        while self.pos < len(held):
            if self.mode is None:
                if held[self.pos] != 0x3C:  # text, up to the next "<"
                    self.pos = held.find(b"<", self.pos)
                    if self.pos < 0:
                        self.pos = len(held)
                    continue
                head = bytes(held[self.pos:self.pos + 9])
                for opener, closer in self._PASSED:
                    if head.startswith(opener):
                        self.mode, self.until = "until", closer
                        self.pos += len(opener)
                        break
                    if opener.startswith(head):
                        return False  # which it is comes with the next piece
                else:
                    self.mode, self.count = "tag", 0
                    self.pos += 1
            elif self.mode == "tag":
                stop = self._TAG_STOP.search(held, self.pos)
                end = len(held) if stop is None else stop.start()
                self.count += held.count(b"=", self.pos, end)
                if self.count > MAX_ATTRIBUTES:
                    return True
                self.pos = end + 1
                if stop is None:
                    self.pos = end
                elif held[end] == 0x3E:  # ">"
                    self.mode = None
                else:  # a quoted value, to its closing quote
                    self.mode, self.until = "value", held[end:end + 1]
            else:
                end = held.find(self.until, self.pos)
                if end < 0:
                    # What ends it may have begun at the end of the piece.
                    self.pos = max(self.pos, len(held) - len(self.until) + 1)
                    break
                self.pos = end + len(self.until)
                self.mode = "tag" if self.mode == "value" else None
        return False


class _Reader:
    """Walks one SOAP envelope with expat and keeps only what it stores.

    Each element gets a role from its parent's role and its own name; the
    roles that matter (the FIAP wrapper, transport, body, points, values,
    query and keys) each call a hook of the subclass, and everything else is
    passed over without being kept. feed() takes the body piece by piece,
    close() ends it; either raises FiapError for a request to refuse.
    """

    def __init__(self, wrappers, max_depth):
        self.wrappers = {FIAP_SOAP_NS + "}" + w: w for w in wrappers}
        self.max_depth = max_depth
        self.roles = []
        self.seen = set()  # the roles that may appear only once
        self.value_text = []
        self.parser = None
        self.start = b""  # the body's first bytes, until the encoding is known
        self.decoder = None
        self.encoding = None
        self.attributes = _Attributes()
        self.declarations = 0  # of the element about to start (expat does not pass them as attributes)

    def _make_parser(self, encoding=None):
        parser = expat.ParserCreate(encoding=encoding, namespace_separator="}")
        parser.buffer_text = True
        parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
        parser.StartDoctypeDeclHandler = self._refuse_doctype
        parser.EntityDeclHandler = self._refuse_doctype
        parser.ExternalEntityRefHandler = self._refuse_doctype
        parser.StartNamespaceDeclHandler = self._declared
        parser.StartElementHandler = self._start
        parser.EndElementHandler = self._end
        parser.CharacterDataHandler = self._text
        return parser

    def _choose_parser(self, final):
        """Picks how to read the body once its declaration (if any) is in."""
        data = self.start
        begin = 3 if data.startswith(codecs.BOM_UTF8) else 0
        match = _DECLARATION_RE.match(data, begin)
        if (match is None and not final and len(data) < _DECLARATION_BYTES and b"?>" not in data
                and (b"<?xml".startswith(data[begin:begin + 5]) or len(data) < 2)):
            return False  # a declaration, or the two bytes that tell UTF-16, may still be on its way
        encoding = match.group(2).decode("ascii", "replace") if match else _utf16(data)
        if encoding is None or encoding.lower() in _EXPAT_ENCODINGS:
            self.parser = self._make_parser()
        else:
            try:
                # A text encoding that Python knows (a bytes-to-bytes codec such
                # as "hex" raises LookupError here; an empty text would not).
                b"<".decode(encoding)
            except LookupError:
                raise invalid("the body's encoding %r is unknown" % encoding[:64]) from None
            except ValueError:
                pass
            self.decoder = codecs.getincrementaldecoder(encoding)("strict")
            # The parser reads UTF-8, whatever the declaration says.
            self.parser = self._make_parser("utf-8")
            self.encoding = encoding
        return True

    def feed(self, data, final=False):
        try:
            if self.parser is None:
                self.start += data
                if not self._choose_parser(final):
                    return
                data, self.start = self.start, b""
            if self.decoder is not None:
                try:
                    data = self.decoder.decode(data, final).encode("utf-8")
                except ValueError:  # UnicodeError, or a codec's own
                    raise invalid("the body is not valid %s" % self.encoding[:64]) from None
                if len(self.decoder.getstate()[0]) > MAX_HELD_BACK:
                    raise invalid("the body's encoding %s cannot be read in bounded steps: its decoder holds back "
                                  "more than %d bytes (as UTF-7 does in a long shifted run); send the body in UTF-8"
                                  % (self.encoding[:64], MAX_HELD_BACK))
            self.parser.Parse(data, final)
            if not final and self.attributes.after(data, self.parser.CurrentByteIndex):
                raise invalid("an element carries more than %d attributes" % MAX_ATTRIBUTES)
        except expat.ExpatError as exc:
            raise invalid("body is not well-formed XML (%s)" % expat.errors.messages[exc.code]
                          + " at line %d, column %d" % (exc.lineno, exc.offset)) from None
        except RecursionError:
            raise invalid("body is nested too deeply") from None

    def release(self):
        """Lets go of the parser, whose handlers refer back to this reader:
        without this, the two and all they hold (a query's keys, say) would
        wait for the garbage collector's cycle search."""
        self.parser = None

    def close(self):
        try:
            self.feed(b"", True)
        finally:
            self.release()
        if "transport" not in self.seen:
            raise invalid("the request holds no FIAP transport element in %s" % FIAP_NS)

    def _declared(self, prefix, uri):
        self.declarations += 1

    def _refuse_doctype(self, *args):
        raise invalid("document type declarations and entities are not accepted")

    def _once(self, role, name):
        if role in self.seen:
            raise invalid("more than one %s element" % _shown(name))
        self.seen.add(role)
        return role

    def _start(self, name, attrs):
        if len(self.roles) >= self.max_depth:
            raise invalid("elements nested deeper than %d" % self.max_depth)
        if len(attrs) + self.declarations > MAX_ATTRIBUTES:
            raise invalid("an element carries more than %d attributes" % MAX_ATTRIBUTES)
        self.declarations = 0
        parent = self.roles[-1] if self.roles else None
        role = self._role(parent, name, attrs)
        self.roles.append(role)

    def _role(self, parent, name, attrs):
        if parent is None:
            if name != _sn("Envelope"):
                raise invalid("root element is %s, not a SOAP 1.1 Envelope" % _shown(name))
            return "envelope"
        if parent == "envelope":
            return self._once("soapbody", name) if name == _sn("Body") else "other"
        if parent == "soapbody":
            if "wrapper" in self.seen:
                return "other"
            if name not in self.wrappers:
                raise invalid("Body holds %s, expected %s" % (
                    _shown(name), " or ".join("{%s}%s" % (FIAP_SOAP_NS, w) for w in self.wrappers.values())))
            return self._once("wrapper", name)
        if parent == "wrapper":
            return self._once("transport", name) if name == _fn("transport") else "other"
        if parent == "value":
            raise invalid("markup inside a value (%s)" % _shown(name))
        return self.role(parent, name, attrs)

    @staticmethod
    def _foreign(name, locals_):
        """A FIAP element's name in another namespace: refused, since
        passing over it would drop what the client meant to send."""
        if _local(name) in locals_ and not name.startswith(FIAP_NS + "}"):
            raise invalid("%s is not in the FIAP namespace %s" % (_shown(name), FIAP_NS))

    def role(self, parent, name, attrs):
        """The role of an element inside the transport; a subclass's hook."""
        return "other"

    def _end(self, name):
        self.ended(self.roles.pop())

    def ended(self, role):
        pass

    def _text(self, text):
        if self.roles and self.roles[-1] == "value":
            self.value_text.append(text)


_POINT = _fn("point")
_VALUE = _fn("value")
# Time texts and point ids that a write reader keeps, at most, to parse
# each time text once and to share one id among the readings of its
# point; past them it starts again.
TIMES_KEPT = 64
IDS_KEPT = 1024


class WriteReader(_Reader):
    """The readings of a write, [(point id, instant key, offset, value text)],
    handed on a batch at a time with take().

    A refusal can come after readings have been handed on: the caller keeps
    them apart until the whole request has been read (see stores/base.py).

    Points and values, nearly every element of a write, take a path of
    their own (_start): by their full names under the parents they may
    have, without the roles' methods; every other element goes the general
    way, which refuses what it must. Text is taken only inside a value:
    elsewhere expat is given no handler for it.
    """

    def __init__(self, max_depth):
        super().__init__(("dataRQ",), max_depth)
        self.readings = []
        self.taken = 0  # readings handed on
        self.point_id = None
        self.value_time = None
        self.keep_text = self.value_text.append
        self.times = {}  # time text: (instant key, offset)
        self.ids = {}  # point id: the one string its readings share
        self.points = []  # the first few point ids, for the log
        self.other_points = False  # whether it names points beyond them

    @property
    def reading_count(self):
        return self.taken + len(self.readings)

    def _make_parser(self, encoding=None):
        parser = super()._make_parser(encoding)
        parser.CharacterDataHandler = None
        return parser

    def _start(self, name, attrs):
        roles = self.roles
        if roles and len(roles) < self.max_depth and len(attrs) + self.declarations <= MAX_ATTRIBUTES:
            parent = roles[-1]
            if name == _VALUE:
                if parent == "point" or parent == "inpoint":
                    self.declarations = 0
                    self._value(attrs)
                    roles.append("value")
                    return
            elif name == _POINT and (parent == "body" or parent == "pointSet"):
                self.declarations = 0
                self._point(attrs)
                roles.append("point")
                return
        super()._start(name, attrs)

    def _point(self, attrs):
        point_id = attrs.get("id")
        if not point_id:
            raise invalid("point without id")
        ids = self.ids
        shared = ids.get(point_id)
        if shared is None:
            if len(ids) >= IDS_KEPT:
                ids.clear()
            ids[point_id] = point_id
        else:
            point_id = shared
        self.point_id = point_id
        if not self.other_points and point_id not in self.points:
            if len(self.points) < LOGGED_POINTS:
                self.points.append(point_id)
            else:
                self.other_points = True

    def _value(self, attrs):
        text = attrs.get("time")
        if text is None:
            raise invalid("value of point %s has no time" % self.point_id[:200])
        times = self.times
        value_time = times.get(text)
        if value_time is None:
            value_time = parse_time(text)
            if len(times) >= TIMES_KEPT:
                times.clear()
            times[text] = value_time
        self.value_time = value_time
        self.parser.CharacterDataHandler = self.keep_text

    def _end(self, name):
        if self.roles.pop() == "value":
            self.parser.CharacterDataHandler = None
            text = self.value_text
            key, offset = self.value_time
            self.readings.append((self.point_id, key, offset, "".join(text)))
            text.clear()

    def role(self, parent, name, attrs):
        if parent == "transport":
            return self._once("body", name) if name == _fn("body") else "other"
        if parent in ("body", "pointSet"):
            self._foreign(name, ("point", "pointSet"))
            if name == _fn("pointSet"):
                return "pointSet"
            if name == _POINT:
                self._point(attrs)
                return "point"
            return "other"
        if parent in ("point", "inpoint"):
            self._foreign(name, ("point", "pointSet", "value"))
            if name in (_POINT, _fn("pointSet")):
                raise invalid("%s inside point %s" % (_local(name), self.point_id[:200]))
            if name != _VALUE:
                return "inpoint"
            self._value(attrs)
            return "value"
        return "other"

    def take(self):
        readings, self.readings = self.readings, []
        self.taken += len(readings)
        return readings

    def close(self):
        super().close()
        if "body" not in self.seen:
            raise invalid("write request has no body in its transport")


# A write names thousands of points at most; its log line names the first few.
LOGGED_POINTS = 8


def read_key(attrs):
    """One key of a query, as a plain tuple (point id, conditions, select,
    extra): conditions are ((name, instant key), ...), select is None,
    "maximum" or "minimum", and extra holds the attributes besides id and
    attrName, echoed in the answer (or None). A query may hold a hundred
    thousand keys: as tuples of texts they take little memory, and the
    garbage collector need not walk them."""
    point_id = attrs.get("id")
    if not point_id:
        raise invalid("query key without id")
    attr_name = attrs.get("attrName")
    if attr_name == "value":
        raise FiapError(QUERY_NOT_SUPPORTED, "query key for %s: conditions on values are not served"
                        % point_id[:200])
    if attr_name != "time":
        raise invalid("query key for %s: attrName must be \"time\"" % point_id[:200])
    conditions = []
    select = None
    extra = []
    for name, text in attrs.items():
        if name in ("id", "attrName"):
            continue
        if "}" not in name:
            extra.append((name, text))
        if name == "select":
            if text not in SELECTS:
                raise invalid("query key for %s: select must be maximum or minimum, not %r"
                              % (point_id[:200], text[:64]))
            select = text
        elif name in CONDITIONS:
            conditions.append((name, parse_time(text)[0]))
        elif name == "trap":
            raise FiapError(QUERY_NOT_SUPPORTED, "query key for %s: trap belongs to stream queries, "
                            "which are not served" % point_id[:200])
        else:
            raise invalid("query key for %s: unknown condition %r" % (point_id[:200], name[:64]))
    return (point_id, tuple(conditions), select, tuple(extra) if extra else None)


_CURSOR_RE = re.compile(r"(\d{1,9})(?:/(\d{12}(?:\.\d*[1-9])?))?", re.ASCII)


class Query:
    """A storage query: its attributes (echoed in the answer), keys and paging."""

    def __init__(self, attrs):
        self.attrib = dict(attrs)
        self.keys = []
        query_type = attrs.get("type", "storage")
        if query_type == "stream":
            raise FiapError(QUERY_NOT_SUPPORTED, "stream queries are not served (only \"storage\")")
        if query_type != "storage":
            raise invalid("query type %r is unknown (only \"storage\" is served)" % query_type[:64])
        self.acceptable_size = None
        size = attrs.get("acceptableSize")
        if size is not None:
            if not (size.isascii() and size.isdigit() and 0 < int(size) < 2 ** 32):
                raise invalid("acceptableSize must be a whole number from 1, not %r" % size[:32])
            self.acceptable_size = int(size)
        # Where the last page ended (see stores/base.py): the index of a key, and
        # the instant of the last reading of that key already answered
        # (none: the key's start).
        self.start = (0, None)
        cursor = attrs.get("cursor")
        if cursor is not None:
            m = _CURSOR_RE.fullmatch(cursor)
            if not m:
                raise invalid("cursor %r was not given by this service" % cursor[:64])
            self.start = (int(m.group(1)), m.group(2))

    def check(self):
        if not self.keys:
            raise invalid("query has no key")
        if self.start[0] >= len(self.keys):
            raise invalid("cursor %r does not fit this query" % self.attrib["cursor"][:64])


class QueryReader(_Reader):
    """The query of a query request, inside dataRQ (as the fetch program
    sends it) or queryRQ."""

    def __init__(self, max_depth):
        super().__init__(("dataRQ", "queryRQ"), max_depth)
        self.query = None

    _KEY = _fn("key")

    def role(self, parent, name, attrs):
        if parent == "query":
            # Checked first: a query may hold a hundred thousand keys.
            if name == self._KEY:
                self.query.keys.append(read_key(attrs))
                return "key"
            self._foreign(name, ("key",))
            return "other"
        if parent == "transport":
            return self._once("header", name) if name == _fn("header") else "other"
        if parent == "header" and name == _fn("query"):
            self._once("query", name)
            self.query = Query(attrs)
            return "query"
        return "other"

    def close(self):
        super().close()
        if self.query is None:
            raise invalid("query request has no header/query in its transport")
        self.query.check()
        return self.query


# ---------------------------------------------------------------------------
# Writing answers
# ---------------------------------------------------------------------------

def escape_text(text):
    """`text` as character data that an XML reader gives back as it is: a
    CR written as it is would be read as a line end, LF. (In an attribute
    value, a reader also turns TAB and LF into spaces: see _attr.)"""
    # Most values hold nothing to escape: four searches cost less than
    # the replacements.
    if "&" not in text and "<" not in text and ">" not in text and "\r" not in text:
        return text
    text = escape(text)
    return text.replace("\r", "&#13;") if "\r" in text else text


def _attr(text):
    if "&" in text or "<" in text or ">" in text or '"' in text or "\n" in text or "\r" in text or "\t" in text:
        return '"%s"' % escape(text, {'"': "&quot;", "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})
    return '"%s"' % text


def _start_tag(name, attrib, empty=False):
    attrs = "".join(" %s=%s" % (k, _attr(v)) for k, v in attrib)
    return "<%s%s%s>" % (name, attrs, "/" if empty else "")


_ENVELOPE_OPEN = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                  '<soapenv:Envelope xmlns:soapenv="%s"><soapenv:Body>' % SOAP_ENV_NS)
_ENVELOPE_CLOSE = "</soapenv:Body></soapenv:Envelope>\n"


def _envelope(content):
    return (_ENVELOPE_OPEN + content + _ENVELOPE_CLOSE).encode("utf-8")


def _cut(text, limit=MAX_ERROR_TEXT):
    return text[:limit] + "..." if len(text) > limit else text


# Characters that XML 1.0 does not allow in a document, even as references.
_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _error_element(error):
    # An error's text may quote what came from outside the body (a
    # certificate's names, say): a character XML forbids is written as an
    # escape in words, so that the answer stays well-formed.
    text = _NOT_XML.sub(lambda m: m.group().encode("unicode_escape").decode("ascii"), _cut(str(error)))
    return '<error type="%s">%s</error>' % (error.kind, escape_text(text))


def data_answer(error=None):
    """The dataRS: <OK/>, or the error element that says why nothing was stored."""
    return _envelope(
        '<ns2:dataRS xmlns:ns2="%s"><transport xmlns="%s"><header>%s</header></transport></ns2:dataRS>'
        % (FIAP_SOAP_NS, FIAP_NS, "<OK/>" if error is None else _error_element(error))
    )


def _query_attributes(query, cursor):
    # Only unqualified attributes are echoed: a qualified one would need a
    # prefix. The cursor is this answer's own: none on the last page.
    attrib = [(k, v) for k, v in query.attrib.items() if "}" not in k and k != "cursor"]
    if cursor is not None:
        attrib.append(("cursor", cursor))
    return attrib


def _key_tag(key):
    point_id, _, _, extra = key
    if extra:
        return '<key id=%s attrName="time"%s/>' % (_attr(point_id),
                                                    "".join(" %s=%s" % (k, _attr(v)) for k, v in extra))
    return '<key id=%s attrName="time"/>' % _attr(point_id)


# Answer pieces are cut at about this many characters (about a
# millisecond's work to make).
PIECE_CHARS = 16 * 1024


def query_answer_head(query, cursor):
    """The queryRS up to its body: <OK/> and the query echoed with its keys
    (and the cursor of the next page, if any), in pieces."""
    parts = [_ENVELOPE_OPEN,
             '<ns2:queryRS xmlns:ns2="%s"><transport xmlns="%s"><header><OK/>' % (FIAP_SOAP_NS, FIAP_NS),
             _start_tag("query", _query_attributes(query, cursor))]
    size = sum(len(p) for p in parts)
    for key in query.keys:
        tag = _key_tag(key)
        parts.append(tag)
        size += len(tag)
        if size >= PIECE_CHARS:
            yield "".join(parts).encode("utf-8")
            parts, size = [], 0
    parts.append("</query></header><body>")
    yield "".join(parts).encode("utf-8")


def point_open(key):
    return "<point id=%s>" % _attr(key[0])


POINT_CLOSE = "</point>"
QUERY_ANSWER_TAIL = ("</body></transport></ns2:queryRS>" + _ENVELOPE_CLOSE).encode("utf-8")


def value_element(instant, offset, value):
    """One reading as the answer writes it (QueryAnswerWriter.add makes the
    same text from parts it keeps from one reading to the next)."""
    return '<value time="%s">%s</value>' % (format_time(instant, offset), escape_text(value))


def value_start(instant, offset):
    return '<value time="%s">' % format_time(instant, offset)


VALUE_END = "</value>"


class QueryAnswerWriter:
    """A queryRS written piece by piece as its readings are found: head()
    gives the pieces up to its body, add() those of a scan's groups, and
    end() the last piece."""

    def __init__(self, query, cursor):
        self.query = query
        self.cursor = cursor
        self.current = None  # the index of the key whose point is open
        self.parts, self.length = [], 0

    def head(self):
        return query_answer_head(self.query, self.cursor)

    def add(self, groups, due):
        """The pieces of `groups` [(key index, rows)], rows [(instant,
        offset, value)], in order: a piece goes out when it is long enough,
        or when due() says it has taken a step's time to make; the rest
        waits for the next groups or end()."""
        keys = self.query.keys
        # What the reading before may share with this one: its zone (the
        # zone's text ending the attribute, and the shift of its clock to
        # local seconds), and its local day (the element's start up to the
        # date's "T").
        zone = shift = days = head = None
        for index, rows in groups:
            if index != self.current:
                if self.current is not None:
                    self.parts.append(POINT_CLOSE)
                self.parts.append(point_open(keys[index]))
                self.current = index
            for instant, offset, value in rows:
                if len(value) >= PIECE_CHARS:
                    # A long value leaves as a piece of its own, not
                    # copied into a piece with the others.
                    self.parts.append(value_start(instant, offset))
                    yield "".join(self.parts).encode("utf-8")
                    yield escape_text(value).encode("utf-8")
                    self.parts, self.length = [VALUE_END], 0
                    continue
                whole, _, fraction = instant.partition(".")
                if offset != zone:
                    zone, shift, zone_end = offset, time_shift(offset), zone_text(offset) + '">'
                day, clock = divmod(int(whole) + shift, 86400)
                if day != days:
                    days, head = day, '<value time="' + date_text(day)
                if "&" in value or "<" in value or ">" in value or "\r" in value:
                    value = escape_text(value)
                text = "%s%s%s%s%s%s</value>" % (head, MINUTE_TEXTS[clock // 60], SECOND_TEXTS[clock % 60],
                                                 fraction.ljust(3, "0"), zone_end, value)
                self.parts.append(text)
                self.length += len(text)
                if self.length >= PIECE_CHARS:
                    yield "".join(self.parts).encode("utf-8")
                    self.parts, self.length = [], 0
            if self.length >= PIECE_CHARS or (self.parts and due()):
                yield "".join(self.parts).encode("utf-8")
                self.parts, self.length = [], 0

    def end(self):
        if self.current is not None:
            self.parts.append(POINT_CLOSE)
        return "".join(self.parts).encode("utf-8") + QUERY_ANSWER_TAIL


# Attributes of a query echoed beside an error are cut to this length, and
# its keys are not echoed at all: an error answer stays small, whatever the
# query was.
ECHOED_ATTRIBUTE_CHARS = 200


def query_error_answer(error, query=None):
    """A queryRS whose header carries the error element and, if the query
    could be read, its attributes (without its keys)."""
    echo = ""
    if query is not None:
        attrib = [(k, v) for k, v in _query_attributes(query, None) if len(v) <= ECHOED_ATTRIBUTE_CHARS]
        echo = _start_tag("query", attrib, empty=True)
    return _envelope(
        '<ns2:queryRS xmlns:ns2="%s"><transport xmlns="%s"><header>%s%s</header></transport></ns2:queryRS>'
        % (FIAP_SOAP_NS, FIAP_NS, _error_element(error), echo)
    )


def make_cursor(position):
    key_index, instant = position
    return "%d" % key_index if instant is None else "%d/%s" % (key_index, instant)


def fault_answer(text):
    """A SOAP 1.1 fault, for requests that name no FIAP operation at all."""
    return _envelope(
        "<soapenv:Fault><faultcode>soapenv:Client</faultcode><faultstring>%s</faultstring></soapenv:Fault>"
        % escape_text(_cut(text))
    )
