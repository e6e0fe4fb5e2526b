"""Who may write and who may read which points.

A rule gives point-id prefixes to client networks (IPv4, CIDR): a client
may write (or read) a point when a write (or read) rule whose network holds
the client's address has a prefix that the point id starts with; "*" stands
for every point. With no write rules every client may write every point,
and with no read rules every client may read every point, as a service
without rules always has.

The client is the peer of the connection, except behind a reverse proxy
named as trusted: there the client is the address that the proxy put in
X-Forwarded-For. Only trusted proxies are believed, since anyone else can
write that header; and since a client may send the header with addresses of
its own choosing before the proxy appends the one it saw, the list is read
from its end, passing over trusted proxies, and the first address that is
not one of them is the client.

Whatever serves points to clients asks the same two questions:

    client = rules.client_address(peer, request.header("X-Forwarded-For"))
    rules.may_read(client, point_id)
    rules.may_write(client, point_id)

and before a write's body is read, rules.writes_nothing(client).

The rules come from options (--allow-write, --allow-read, --trusted-proxy)
or from a TOML file (--rules), or both:

    trusted_proxies = ["127.0.0.1"]

    [[write]]
    clients = ["192.0.2.0/24"]
    points = ["http://fiap.example.org/building-a/"]

    [[read]]
    clients = ["0.0.0.0/0"]
    points = ["*"]
"""

import ipaddress
import tomllib

ANY_POINT = "*"


class RulesError(ValueError):
    """Rules that cannot be used; the service does not start with them."""


def _network(text, where):
    try:
        return ipaddress.IPv4Network(text.strip())
    except (ValueError, AttributeError) as exc:
        raise RulesError("%s: %r is not an IPv4 address or network (%s)" % (where, text, exc)) from None


def _prefix(text, where):
    if not isinstance(text, str) or not text:
        # An empty prefix would quietly give every point: that must be said as "*".
        raise RulesError("%s: %r is not a point-id prefix (write \"*\" for every point)" % (where, text))
    return text


def _address(text):
    try:
        return ipaddress.IPv4Address(text)
    except (ValueError, TypeError):
        return None


class AccessRules:
    def __init__(self, write=(), read=(), trusted_proxies=()):
        # [(IPv4Network, (prefix, ...))]; "*" among the prefixes is every point.
        self.write = list(write)
        self.read = list(read)
        self.trusted_proxies = list(trusted_proxies)

    # --- the questions --------------------------------------------------------

    def client_address(self, peer, forwarded_for=None):
        """The client as the rules see it: the peer, or behind a trusted
        proxy the last address in X-Forwarded-For that is not one."""
        if forwarded_for is None or not self.is_trusted_proxy(peer):
            return peer
        client = peer
        for hop in reversed(forwarded_for.split(",")):
            client = hop.strip()
            if not self.is_trusted_proxy(client):
                break
        return client

    def may_write(self, client, point_id):
        return not self.refused_writes(client, (point_id,))

    def may_read(self, client, point_id):
        return not self.refused_reads(client, (point_id,))

    def writes_nothing(self, client):
        """Whether write rules exist and none of them names `client`: it
        may write no point, whatever its request names."""
        address = _address(client)
        return bool(self.write) and not (address is not None and any(address in network
                                                                     for network, _ in self.write))

    def refused_writes(self, client, point_ids):
        """The point ids among `point_ids` (any iterable) that `client` may
        not write, each once."""
        return self._refused(self.write, client, point_ids)

    def refused_reads(self, client, point_ids):
        return self._refused(self.read, client, point_ids)

    def is_trusted_proxy(self, address):
        address = _address(address)
        return address is not None and any(address in network for network in self.trusted_proxies)

    @staticmethod
    def _refused(rules, client, point_ids):
        if not rules:
            return []
        address = _address(client)
        prefixes = []
        if address is not None:
            for network, given in rules:
                if address in network:
                    prefixes.extend(given)
        if ANY_POINT in prefixes:
            return []
        prefixes = tuple(prefixes)
        return list(dict.fromkeys(point_id for point_id in point_ids
                                  if not (prefixes and point_id.startswith(prefixes))))

    # --- reading the rules ---------------------------------------------------

    def add(self, kind, network, prefixes, where):
        rules = {"write": self.write, "read": self.read}[kind]
        prefixes = tuple(_prefix(p, where) for p in prefixes)
        if not prefixes:
            raise RulesError("%s: no points given" % where)
        rules.append((_network(network, where), prefixes))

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


def add_arguments(parser):
    group = parser.add_argument_group(
        "access", "Who may write and read which points. Without write rules any client may write any "
        "point; without read rules any client may read any point.")
    group.add_argument("--rules", metavar="FILE", help="TOML file of rules ([[write]] and [[read]] tables with "
                       "clients and points, and trusted_proxies)")
    group.add_argument("--allow-write", nargs=2, action="append", default=[], metavar=("NETWORK", "PREFIX"),
                       help="clients in NETWORK (IPv4, CIDR) may write the points whose ids start with "
                            "PREFIX (\"*\": every point); may be repeated")
    group.add_argument("--allow-read", nargs=2, action="append", default=[], metavar=("NETWORK", "PREFIX"),
                       help="clients in NETWORK may query the points whose ids start with PREFIX; may be repeated")
    group.add_argument("--trusted-proxy", action="append", default=[], metavar="NETWORK",
                       help="a reverse proxy whose X-Forwarded-For names the client; may be repeated")


def rules_from_arguments(args):
    """The rules of the options of add_arguments; raises RulesError."""
    rules = AccessRules()
    if args.rules:
        rules.add_file(args.rules)
    for network, prefix in args.allow_write:
        rules.add("write", network, (prefix,), "--allow-write %s %s" % (network, prefix))
    for network, prefix in args.allow_read:
        rules.add("read", network, (prefix,), "--allow-read %s %s" % (network, prefix))
    for network in args.trusted_proxy:
        rules.add_trusted_proxy(network, "--trusted-proxy %s" % network)
    return rules


def open_writes_warning(host, rules):
    """The warning for a service that anyone on a network may write to, or None."""
    if rules.write:
        return None
    address = _address(host)
    if address is not None and address.is_loopback:
        return None
    return ("warning: listening on %s with no write rules: any host that reaches this port may write "
            "(and overwrite) any point; give --allow-write or a --rules file" % host)
