"""The command line of fiap-storage (and fiap_storage.py): one parser,
with the commands serve (the service itself, and what a command line
without a command means), backup, export and prune, each with its own --help;
serve's options, and the service started with them."""

import argparse
import asyncio
import os
import sys

from . import access, operations, tls
from .address import NETWORK_PREFIXES
from .budget import MIN_RESERVE, NETWORK_SHARES, SHARE_PARTS
from .stores import StoreError, open_store

try:
    from . import server, service
except ImportError as exc:
    # The service needs h11; backup and export need nothing beyond the
    # standard library, and run without it.
    if exc.name != "h11":
        raise
    server = service = None

COMMANDS = ("serve", "backup", "export", "prune")
NEEDS_H11 = "the storage service needs h11: apt-get install python3-h11 (and run it with /usr/bin/python3)"

# serve's defaults.
MAX_REQUEST_BYTES = 4 * 1024 * 1024
REQUEST_DEADLINE_S = 30.0
ANSWER_DEADLINE_S = 30.0
# Bytes of request body in flight. A request takes up to about five times
# its body in memory while it is read (a query's keys are the most), so
# this keeps the work of any mix of requests near 100 MB.
WORK_BUDGET_BYTES = 16 * 1024 * 1024
DEFAULT_HOST = "127.0.0.1"


def parsers():
    """The command line's parser, and that of the command serve."""
    # Named as it was started: fiap-storage where installed, fiap_storage.py in the tree.
    parser = argparse.ArgumentParser(
        prog=os.path.basename(sys.argv[0]) or "fiap-storage",
        description="Local FIAP (IEEE 1888) storage service, and the commands that work on its database beside "
                    "it. Without a command, the options are serve's.")
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="run the service (the default command)",
                                description="Local FIAP (IEEE 1888) storage service.")
    if service is not None:
        add_serve_arguments(serve)
    operations.add_commands(commands)
    return parser, serve


def with_command(argv):
    """The command line with its command: serve where it names none."""
    if argv and argv[0] in COMMANDS + ("-h", "--help"):
        return argv
    return ["serve"] + argv


def parse_arguments(argv):
    argv = with_command(list(argv))
    if argv[0] == "serve" and service is None:
        sys.exit(NEEDS_H11)
    parser, serve = parsers()
    args = parser.parse_args(argv)
    if args.command == "serve":
        check_arguments(serve, args)
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.command == "serve":
        return run_service(args)
    return operations.main(args)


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


def add_serve_arguments(parser):
    """The service's options, on the parser of the command serve."""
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
    parser.add_argument("--max-depth", type=positive(int), default=service.MAX_DEPTH,
                        help="deepest element nesting accepted in a request (default %d)" % service.MAX_DEPTH)
    parser.add_argument("--page-size", type=positive(int), default=service.PAGE_CAP,
                        help="most readings in one query answer, whatever acceptableSize asks (default %d)"
                        % service.PAGE_CAP)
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
                             "hold %d shares together" % (MIN_RESERVE, SHARE_PARTS, NETWORK_SHARES))
    parser.add_argument("--client-network", type=network_prefixes, default=NETWORK_PREFIXES,
                        metavar="V4,V6",
                        help="prefix lengths of a network, IPv4 and IPv6, whose clients share their shares and "
                             "connections (default %d,%d)" % NETWORK_PREFIXES)
    parser.add_argument("--max-connections", type=positive(int), default=None,
                        help="connections served at once, further ones wait in the listen queue "
                             "(default %d, and always below the open-files limit)" % server.MAX_CONNECTIONS)
    parser.add_argument("--max-client-connections", type=positive(int), default=server.CLIENT_CONNECTIONS,
                        help="connections from one address at once, a TLS handshake in progress among them; "
                             "more are closed as they come (default %d; trusted proxies are not capped)"
                             % server.CLIENT_CONNECTIONS)
    parser.add_argument("--max-network-connections", type=positive(int), default=server.NETWORK_CONNECTIONS,
                        help="connections from one network (see --client-network) at once (default %d)"
                             % server.NETWORK_CONNECTIONS)
    parser.add_argument("--keep", type=positive(float), metavar="DAYS",
                        help="remove the readings older than this many days (counted back from now), at start "
                             "and every hour after, and give their space back (default: keep every reading)")
    add_access_arguments(parser)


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


def add_access_arguments(parser):
    group = parser.add_argument_group(
        "access", "Who may write and read which points. Without write rules any client may write any "
        "point; without read rules any client may read any point.")
    group.add_argument("--rules", metavar="FILE", help="TOML file of rules ([[write]] and [[read]] tables with "
                       "clients and points, and trusted_proxies)")
    group.add_argument("--allow-write", nargs=2, action="append", default=[], metavar=("CLIENTS", "PREFIX"),
                       help="CLIENTS (a network, IPv4 or IPv6, CIDR; or cert:NAME, clients whose checked "
                            "certificate carries NAME) may write the points whose ids start with PREFIX "
                            "(\"*\": every point); may be repeated")
    group.add_argument("--allow-read", nargs=2, action="append", default=[], metavar=("CLIENTS", "PREFIX"),
                       help="CLIENTS may query the points whose ids start with PREFIX; may be repeated")
    group.add_argument("--trusted-proxy", action="append", default=[], metavar="NETWORK",
                       help="a reverse proxy whose X-Forwarded-For names the client; may be repeated")


def rules_from_arguments(args):
    """The rules of the options of add_access_arguments; raises
    access.RulesError."""
    rules = access.AccessRules()
    if args.rules:
        rules.add_file(args.rules)
    for network, prefix in args.allow_write:
        rules.add("write", network, (prefix,), "--allow-write %s %s" % (network, prefix))
    for network, prefix in args.allow_read:
        rules.add("read", network, (prefix,), "--allow-read %s %s" % (network, prefix))
    for network in args.trusted_proxy:
        rules.add_trusted_proxy(network, "--trusted-proxy %s" % network)
    return rules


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


def run_service(args):
    """Runs the service with the options of the command serve."""
    sys.setswitchinterval(SWITCH_INTERVAL_S)
    try:
        rules = rules_from_arguments(args)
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
            status = runner.run(service.serve(args, store, rules, secure))
    finally:
        store.close()
    if status == 0:
        sys.stderr.write("stopped\n")
    return status
