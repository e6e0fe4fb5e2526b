"""The command line of fiap-storage (and fiap_storage.py): one parser,
with the commands serve (the service itself, and what a command line
without a command means), backup and export, each with its own --help."""

import argparse
import os
import sys

from . import operations

try:
    from . import service
except ImportError as exc:
    # The service needs h11; backup and export need nothing beyond the
    # standard library, and run without it.
    if exc.name != "h11":
        raise
    service = None

COMMANDS = ("serve", "backup", "export")
NEEDS_H11 = "the storage service needs h11: apt-get install python3-h11 (and run it with /usr/bin/python3)"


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
        service.add_arguments(serve)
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
        service.check_arguments(serve, args)
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.command == "serve":
        return service.main(args)
    return operations.main(args)
