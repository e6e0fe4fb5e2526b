"""Who may write and who may read which points.

A rule gives point-id prefixes to clients, named by network (IPv4 or IPv6,
CIDR) or by certificate ("cert:NAME"): a client may write (or read) a point
when a write (or read) rule that names it has a prefix that the point id
starts with; "*" stands for every point. A network names the clients whose
address it holds (an IPv4 client that reaches an IPv6 socket as
::ffff:a.b.c.d is its IPv4 address); "cert:NAME" names a client whose
certificate, checked at the TLS handshake against the service's client CA,
has NAME as its subject's common name (only where the subject holds
exactly one, in a part of its own) or among its DNS or URI alternative
names, exactly as written there (see tls.certificate_names). With no write rules every client may
write every point, and with no read rules every client may read every
point, as a service without rules always has.

The client is the peer of the connection, except behind a reverse proxy
named as trusted: there the client is the address that the proxy put in
X-Forwarded-For (and has no certificate names: the proxy's own are not
the client's). Only trusted proxies are believed, since anyone else can
write that header; and since a client may send the header with addresses of
its own choosing before the proxy appends the one it saw, the list is read
from its end, passing over trusted proxies, and the first address that is
not one of them is the client.

Whatever serves points to clients asks the same two questions:

    client, shown = rules.request_client(request)  # shown: its log fields
    rules.may_read(client, point_id)
    rules.may_write(client, point_id)

and before a request's body is read, rules.writes_nothing(client) or
rules.reads_nothing(client); rules.names(client) tells whether any rule
names the client at all (the service keeps room in its budget for those).

The rules come from the command serve's options (--allow-write,
--allow-read, --trusted-proxy; see command.py) or from a TOML file
(--rules), or both:

    trusted_proxies = ["127.0.0.2"]

    [[write]]
    clients = ["cert:gw-a.example.org", "192.0.2.0/24", "2001:db8:1::/64"]
    points = ["http://fiap.example.org/building-a/"]

    [[read]]
    clients = ["0.0.0.0/0", "::/0"]
    points = ["*"]
"""

import ipaddress
import tomllib

from .address import ip_of, plain_address

ANY_POINT = "*"
CERT = "cert:"


class CertName(str):
    """A rule's client named by certificate: one of the names a client's
    checked certificate carries."""


class Client:
    """A client as the rules see it: its address, and the names of its
    checked certificate (none without one, or behind a proxy)."""

    __slots__ = ("address", "names")

    def __init__(self, address, names=()):
        self.address = address
        self.names = tuple(names)

    def __repr__(self):
        return "Client(%r, %r)" % (self.address, self.names)

    def __str__(self):
        if not self.names:
            return str(self.address)
        return "%s (certificate %s)" % (self.address, ", ".join(self.names))


def log_fields(client, peer):
    """Log fields that say who a request's Client is, where the peer's
    address does not: the address a proxy named, the certificate's names."""
    fields = []
    if client.address != peer:
        fields.append(("client", client.address))
    if client.names:
        fields.append(("cert", ",".join(client.names)))
    return fields


def _identity(client):
    """(address, names) of a Client or of a bare address."""
    if isinstance(client, Client):
        return ip_of(client.address), client.names
    return ip_of(client), ()


def _holds(matcher, address, names):
    if isinstance(matcher, CertName):
        return matcher in names
    return address is not None and address in matcher


class RulesError(ValueError):
    """Rules that cannot be used; the service does not start with them."""


def _network(text, where):
    try:
        return ipaddress.ip_network(text.strip())
    except (ValueError, AttributeError) as exc:
        raise RulesError("%s: %r is not an IP address or network (%s)" % (where, text, exc)) from None


def _matcher(text, where):
    """A rule's client: a network, or a certificate name after "cert:"."""
    if isinstance(text, str) and text.startswith(CERT):
        name = text[len(CERT):]
        if not name or name != name.strip():
            raise RulesError("%s: %r names no certificate (write cert:NAME)" % (where, text))
        return CertName(name)
    return _network(text, where)


def _prefix(text, where):
    if not isinstance(text, str) or not text:
        # An empty prefix would quietly give every point: that must be said as "*".
        raise RulesError("%s: %r is not a point-id prefix (write \"*\" for every point)" % (where, text))
    return text


class AccessRules:
    def __init__(self, write=(), read=(), trusted_proxies=()):
        # [(IPv4Network, IPv6Network or CertName, (prefix, ...))]; "*" among
        # the prefixes is every point.
        self.write = list(write)
        self.read = list(read)
        self.trusted_proxies = list(trusted_proxies)

    # --- the questions --------------------------------------------------------

    def client_address(self, peer, forwarded_for=None):
        """The client's address as the rules see it: the peer, or behind a
        trusted proxy the last address in X-Forwarded-For that is not one."""
        if forwarded_for is None or not self.is_trusted_proxy(peer):
            return peer
        client = peer
        for hop in reversed(forwarded_for.split(",")):
            client = plain_address(hop.strip())
            if not self.is_trusted_proxy(client):
                break
        return client

    def client(self, peer, forwarded_for=None, names=()):
        """The Client the rules are asked about: the peer with the names
        of its certificate, or the one a trusted proxy names, without."""
        address = self.client_address(peer, forwarded_for)
        return Client(address, names if address == peer else ())

    def request_client(self, request):
        """The Client of a request (the server's Request: its peer's
        address, headers and certificate names), and the log fields that
        say who it is where the peer's address does not (see log_fields)."""
        client = self.client(request.client, request.header("X-Forwarded-For"), request.names)
        return client, log_fields(client, request.client)

    def may_write(self, client, point_id):
        return not self.refused_writes(client, (point_id,))

    def may_read(self, client, point_id):
        return not self.refused_reads(client, (point_id,))

    def writes_nothing(self, client):
        """Whether write rules exist and none of them names `client`: it
        may write no point, whatever its request names."""
        address, names = _identity(client)
        return bool(self.write) and not any(_holds(matcher, address, names) for matcher, _ in self.write)

    def reads_nothing(self, client):
        """Whether read rules exist and none of them names `client`."""
        address, names = _identity(client)
        return bool(self.read) and not any(_holds(matcher, address, names) for matcher, _ in self.read)

    def names(self, client):
        """Whether a write or a read rule names `client`."""
        address, names = _identity(client)
        return any(_holds(matcher, address, names) for matcher, _ in self.write + self.read)

    def refused_writes(self, client, point_ids):
        """The point ids among `point_ids` (any iterable) that `client` may
        not write, each once."""
        return self._refused(self.write, client, point_ids)

    def refused_reads(self, client, point_ids):
        return self._refused(self.read, client, point_ids)

    def is_trusted_proxy(self, address):
        address = ip_of(address)
        return address is not None and any(address in network for network in self.trusted_proxies)

    @staticmethod
    def _refused(rules, client, point_ids):
        if not rules:
            return []
        address, names = _identity(client)
        prefixes = []
        for matcher, given in rules:
            if _holds(matcher, address, names):
                prefixes.extend(given)
        if ANY_POINT in prefixes:
            return []
        prefixes = tuple(prefixes)
        return list(dict.fromkeys(point_id for point_id in point_ids
                                  if not (prefixes and point_id.startswith(prefixes))))

    # --- reading the rules ---------------------------------------------------

    def add(self, kind, client, prefixes, where):
        """A rule: `client` (a network, or "cert:NAME") may `kind` the points
        with these prefixes."""
        rules = {"write": self.write, "read": self.read}[kind]
        prefixes = tuple(_prefix(p, where) for p in prefixes)
        if not prefixes:
            raise RulesError("%s: no points given" % where)
        rules.append((_matcher(client, where), prefixes))

    def names_certificates(self):
        """Whether a rule names clients by certificate."""
        return any(isinstance(matcher, CertName) for matcher, _ in self.write + self.read)

    def add_trusted_proxy(self, network, where):
        self.trusted_proxies.append(_network(network, where))

    def add_file(self, path):
        """Adds the rules of a TOML file (see the module's text)."""
        try:
            with open(path, "rb") as f:
                document = tomllib.load(f)
        except OSError as exc:
            raise RulesError("cannot read rules file %s: %s" % (path, exc.strerror or exc)) from None
        except tomllib.TOMLDecodeError as exc:
            raise RulesError("rules file %s is not TOML: %s" % (path, exc)) from None
        # A misspelt name must not leave the points open without a word.
        unknown = set(document) - {"write", "read", "trusted_proxies"}
        if unknown:
            raise RulesError("rules file %s: unknown entries %s (expected [[write]], [[read]], trusted_proxies)"
                             % (path, ", ".join(sorted(unknown))))
        proxies = document.get("trusted_proxies", [])
        if not isinstance(proxies, list):
            raise RulesError("rules file %s: trusted_proxies must be a list of addresses or networks" % path)
        for proxy in proxies:
            self.add_trusted_proxy(proxy, "rules file %s, trusted_proxies" % path)
        for kind in ("write", "read"):
            entries = document.get(kind, [])
            if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
                raise RulesError("rules file %s: each %s rule must be a [[%s]] table" % (path, kind, kind))
            for number, entry in enumerate(entries, 1):
                where = "rules file %s, [[%s]] number %d" % (path, kind, number)
                if set(entry) != {"clients", "points"}:
                    raise RulesError("%s: needs exactly clients and points, has %s"
                                     % (where, ", ".join(sorted(entry)) or "nothing"))
                clients, points = entry["clients"], entry["points"]
                if not isinstance(clients, list) or not clients or not isinstance(points, list):
                    raise RulesError("%s: clients and points must be lists, clients not empty" % where)
                for network in clients:
                    self.add(kind, network, points, where)


# The addresses that every local user's connections to this machine come
# from by default: a proxy trusted there is any local user.
SHARED_LOOPBACK = (ipaddress.ip_address("127.0.0.1"), ipaddress.ip_address("::1"))


def shared_proxy_warnings(rules):
    """Warnings for trusted proxies that hold 127.0.0.1 or ::1: any user of
    this machine connects from there, and could name any client, and so
    any gateway, in X-Forwarded-For."""
    warnings = []
    for network in rules.trusted_proxies:
        for address in SHARED_LOOPBACK:
            if address.version == network.version and address in network:
                warnings.append(
                    "warning: trusted proxy %s holds %s, which every local user's connections come from: any "
                    "user of this machine may name any client in X-Forwarded-For; have the proxy connect from "
                    "an address of its own (nginx's proxy_bind 127.0.0.2, kept to its user by a firewall "
                    "rule) and trust that one" % (network, address))
    return warnings


def open_writes_warning(host, rules):
    """The warning for a service that anyone on a network may write to, or None."""
    if rules.write:
        return None
    address = ip_of(host)
    if address is not None and address.is_loopback:
        return None
    return ("warning: listening on %s with no write rules: any host that reaches this port may write "
            "(and overwrite) any point; give --allow-write or a --rules file" % host)
