"""FIAP requests and answers on the wire, as the toolkit's clients write
and read them: the envelope, the request heads (lines that end in LF
alone), a write posted through http.client, and answers read from a raw
socket past interim answers, by Content-Length or chunked framing."""

import http.client
import re
import socket
import xml.etree.ElementTree as ET

from .service import WAIT_SECONDS

SERVICE_PATH = "/axis2/services/FIAPStorage"
SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
FIAP_NS = "http://gutp.jp/fiap/2009/11/"

GATEWAY = "http://fiap.example.com/gateway/"
TEMPERATURE = GATEWAY + "Temperature"
DIPSW = GATEWAY + "DIPSW"
QUERY_ID = "0a93f2fa-bdb4-47ff-89d3-661d2af6ff4c"


def envelope(transport_content, wrapper="ns2:dataRQ"):
    """A SOAP envelope around a FIAP transport, line for line as the
    toolkit's clients write it."""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">\n'
        "<soapenv:Body>\n"
        '<%s xmlns:ns2="http://soap.fiap.org/">\n'
        '<transport xmlns="http://gutp.jp/fiap/2009/11/">\n'
        "%s"
        "</transport>\n"
        "</%s>\n"
        "</soapenv:Body>\n"
        "</soapenv:Envelope>\n"
        "\n" % (wrapper, transport_content, wrapper)
    )


def post_write(port, body, timeout=WAIT_SECONDS):
    """Sends a FIAP write (a whole envelope, as bytes) to the service on
    `port`; its answer's body, which holds <OK/> when the write is stored."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", "/axis2/services/FIAPStorage", body,
                           {"SOAPAction": '"http://soap.fiap.org/data"', "Content-Type": "text/xml; charset=UTF-8"})
        return connection.getresponse().read()
    finally:
        connection.close()


# --- requests, as the clients put them on the wire ---------------------------

def http_head(action="data", path=SERVICE_PATH, extra=()):
    """The head lines the clients write; each ends in LF alone."""
    lines = ["POST %s HTTP/1.1" % path,
             "Content-Type: text/xml; charset=UTF-8",
             "User-Agent: Falvenor (Windows)",
             "Host: 127.0.0.1"]
    if action is not None:
        lines.append('SOAPAction: "http://soap.fiap.org/%s"' % action)
    lines.extend(extra)
    return ("\n".join(lines) + "\n\n").encode("ascii")


def http_request(body, action="data", path=SERVICE_PATH, content_length=True):
    if isinstance(body, str):
        body = body.encode("utf-8")
    extra = ["Content-Length: %d" % len(body)] if content_length else []
    return http_head(action, path, extra) + body


def chunked_request(body, action="data", chunk=100, extra=()):
    """The same request with a chunked body, as many SOAP stacks send it."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + chunk]), body[i:i + chunk])
                      for i in range(0, len(body), chunk))
    return http_head(action, extra=("Transfer-Encoding: chunked",) + tuple(extra)) + chunks + b"0\r\n\r\n"


def write_body(readings):
    points = "".join(
        '<point id="%s">\n<value time="%s">%s</value>\n</point>\n' % reading
        for reading in readings)
    return envelope('<body>\n<pointSet id="%s">\n%s</pointSet>\n</body>\n' % (GATEWAY, points))


def write_request(readings):
    """A gateway write: [(point id, time text, value text)] in one pointSet."""
    return http_request(write_body(readings))


def fetch_query(point_id, condition):
    """A query exactly as the fetch program writes it, spacing included."""
    return http_request(envelope(
        '<header><query type="storage" id="%s"><key attrName ="time" id= "%s" %s/> </query></header>\n'
        % (QUERY_ID, point_id, condition)), action="query")


def queryrq_query(*keys, query_attributes=""):
    """A query inside queryRQ, as other FIAP clients send it; keys are attribute texts."""
    key_tags = "".join("<key %s/>" % k for k in keys)
    return http_request(envelope(
        '<header><query type="storage" id="%s" %s>%s</query></header>\n'
        % (QUERY_ID, query_attributes, key_tags), wrapper="ns2:queryRQ"), action="query")


# --- answers ------------------------------------------------------------------

class Answer:
    def __init__(self, first_receive, whole, interim=()):
        self.first_receive = first_receive
        self.raw = whole
        self.interim = list(interim)
        head, _, self.body = whole.partition(b"\r\n\r\n")
        lines = head.decode("ascii").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1])
        self.headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}

    def transport_header(self):
        return ET.fromstring(self.body).find(".//{%s}transport/{%s}header" % (FIAP_NS, FIAP_NS))

    def error(self):
        """(type, text) of the error element in the transport header, or None."""
        error = self.transport_header().find("{%s}error" % FIAP_NS)
        return None if error is None else (error.get("type"), error.text)

    def query(self):
        return self.transport_header().find("{%s}query" % FIAP_NS)

    def fault(self):
        """(faultcode, faultstring) of a SOAP 1.1 fault answer."""
        fault = ET.fromstring(self.body).find("{%s}Body/{%s}Fault" % (SOAP_ENV_NS, SOAP_ENV_NS))
        return fault.findtext("faultcode"), fault.findtext("faultstring")

    def fetch_readings(self):
        """The fetch client's extraction: after each '<value time=' take 31
        bytes of quoted time, skip one more byte, and take the value up to
        the '<' found within the next 10 bytes."""
        text, cursor, rows = self.first_receive, 0, []
        while True:
            found = text.find(b"<value time=", cursor)
            if found < 0:
                return rows
            cursor = found + 12
            quoted_time = text[cursor:cursor + 31].decode()
            cursor += 32
            end = text[cursor:cursor + 10].find(b"<")
            rows.append((quoted_time, text[cursor:cursor + max(end, 0)].decode()))

    def points(self):
        """[(point id, [(time, value)])] of a queryRS, through a namespace-aware parser."""
        body = ET.fromstring(self.body).find(".//{%s}transport/{%s}body" % (FIAP_NS, FIAP_NS))
        return [(p.get("id"), [(v.get("time"), v.text or "") for v in p])
                for p in body.findall("{%s}point" % FIAP_NS)]


def connect(port, source=None):
    """A connection to the service; from the loopback address `source`
    (127.0.0.2, say: another client) when one is given."""
    return socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS,
                                    source_address=None if source is None else (source, 0))


def dechunked(data):
    """The body that the chunked framing `data` carries, or None while it
    is not complete."""
    body, pos = b"", 0
    while True:
        line_end = data.find(b"\r\n", pos)
        if line_end < 0:
            return None
        size = int(data[pos:line_end].split(b";")[0], 16)
        start = line_end + 2
        if size == 0:
            # No trailer: the empty line after the last chunk ends it.
            return body if data[start:start + 2] == b"\r\n" else None
        if len(data) < start + size + 2:
            return None
        body += data[start:start + size]
        pos = start + size + 2


def receive_answer(sock):
    """One final answer, read past interim (1xx) answers to the end of its
    body by Content-Length or chunked framing (taken out), or to the close."""
    data, first, interim = b"", None, []
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end]
            if head.split(b" ")[1].startswith(b"1"):
                interim.append(head)
                data = data[end + 4:]
                continue
            if re.search(rb"(?i)\r\ntransfer-encoding: *chunked", head):
                body = dechunked(data[end + 4:])
                if body is not None:
                    return Answer(first, data[:end + 4] + body, interim)
            length = [l.split(b":", 1)[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
            if length and len(data) >= end + 4 + int(length[0]):
                return Answer(first, data[:end + 4 + int(length[0])], interim)
        chunk = sock.recv(65536)
        if first is None:
            first = chunk
        if not chunk:
            if not data:
                raise ConnectionError("closed without an answer")
            return Answer(first, data, interim)
        data += chunk


def receive_answers(sock, count):
    """`count` answers that arrive on one connection, each framed by its
    Content-Length."""
    data, answers = b"", []
    while len(answers) < count:
        end = data.find(b"\r\n\r\n")
        length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", data[:end]) if end >= 0 else None
        if length and len(data) >= end + 4 + int(length.group(1)):
            whole = end + 4 + int(length.group(1))
            answers.append(Answer(data[:whole], data[:whole]))
            data = data[whole:]
            continue
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed after %d answers" % len(answers))
        data += chunk
    return answers


def closed_by_service(sock, seconds=WAIT_SECONDS):
    """Whether the service closes the connection (within the time) without sending more."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def exchange(port, request):
    with connect(port) as sock:
        sock.sendall(request)
        return receive_answer(sock)


def closed_by_now(sockets):
    """How many of `sockets` the service has closed (or reset) by now."""
    closed = 0
    for sock in sockets:
        sock.setblocking(False)
        try:
            closed += sock.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
    return closed
