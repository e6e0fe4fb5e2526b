"""Commands for the people who run the storage, beside the service itself:

  backup  a consistent copy of the database, taken while the service runs;
  export  the readings of some points over a time range, as CSV;
  prune   removes the readings before an instant, of every point or of
          the points whose ids begin with a prefix.

Backup and export read the database through the store's interface
(stores/base.py: export() and backup() of a read-only store), which reads
an SQLite file through a connection of its own that may not create or
change it; a service may be writing to it all the while, and its answered
writes still staged are taken as its own queries would, in the copy and in
the CSV. A PostgreSQL database is exported the same way; its copies are
pg_dump's. Prune goes through the store too, and on an SQLite file needs
the service stopped (its --keep prunes beside it).

Neither backup nor export writes over the database, a file SQLite keeps beside it, or
anything that is not a regular file (see check_output), and each puts its
file in place whole, from a folder of its own (see _whole_or_nothing).
"""

import argparse
import contextlib
import csv
import io
import os
import re
import shutil
import sqlite3
import stat
import sys
import tempfile

from .instant import TimeError, format_time, parse_time, unix_seconds
from .stores import POSTGRESQL_SCHEMES, StoreError, open_store
from .stores.base import NO_PG_BACKUP

# The files SQLite keeps beside a database, by the ending of their names.
COMPANIONS = ("-wal", "-shm", "-journal")
CSV_HEADER = ("point_id", "time", "utc", "value")
# A spreadsheet takes a cell for a formula when it begins with one of these.
# A spreadsheet whose list separator is ";" (or "," or TAB: LibreOffice
# splits CSV on all three by default) also splits a cell there, so every
# piece between separators counts as a cell of its own.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
_PIECE_RE = re.compile(r"(^|[,;\t])([^,;\t]*)")
_NUMBER_RE = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
_PROTECTED_RE = re.compile(r"(^|[,;\t])'")


class CommandError(Exception):
    """A command that cannot be carried out; its text says why."""


class DatabaseFailed(Exception):
    """The database failed a command through its store; the text says how."""


class UnknownPoint(CommandError):
    """A point that the database holds no reading of: exit status 4, as
    fiap's for the storage's POINT_NOT_FOUND."""


def open_read_only(db):
    """The store that --db names, for reading beside a running service
    (see stores.open_store); CommandError where there is none."""
    try:
        return open_store(db, read_only=True)
    except StoreError as exc:
        raise CommandError(str(exc)) from None


# --- backup -------------------------------------------------------------------

def backup(db_path, copy_path):
    """Copies the database to `copy_path` as it stood when the copy began,
    every write committed by then included; returns (readings, points)."""
    if db_path.startswith(POSTGRESQL_SCHEMES):
        # Said before connecting: the store would say it after (its backup()).
        raise CommandError(NO_PG_BACKUP)
    check_output(db_path, copy_path)
    source = open_read_only(db_path)
    try:
        with _whole_or_nothing(copy_path) as partial:
            try:
                readings, points = source.backup(partial)
            except StoreError as exc:
                raise CommandError(str(exc)) from None
        _sync_directory(os.path.dirname(os.path.abspath(copy_path)))
    finally:
        source.close()
    return readings, points


def check_output(db_path, path):
    """Refuses (CommandError) to put a file at `path` where it would replace
    the database or a file SQLite keeps beside it, or replace something that
    is not a regular file: a symbolic link, which a user could point
    anywhere, a device, a FIFO, a folder or a socket."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        info = None
    if info is not None and stat.S_ISLNK(info.st_mode):
        raise CommandError("%s is a symbolic link; give the path of a regular file or of a new one" % path)
    if info is not None and not stat.S_ISREG(info.st_mode):
        raise CommandError("%s exists and is not a regular file; give the path of a regular file or of a new one"
                           % path)
    # SQLite keeps its -wal beside the file a symbolic link leads to; a
    # name is compared in the real folder it lies in.
    target = os.path.join(os.path.realpath(os.path.dirname(os.path.abspath(path))), os.path.basename(path))
    for database in dict.fromkeys((os.path.abspath(db_path), os.path.realpath(db_path))):
        database = os.path.join(os.path.realpath(os.path.dirname(database)), os.path.basename(database))
        for ending in ("",) + COMPANIONS:
            same = target == database + ending
            if not same and info is not None:
                try:
                    same = os.path.samestat(info, os.stat(database + ending))  # a hard link
                except OSError:
                    pass
            if same:
                raise CommandError("%s would overwrite the database%s" % (
                    path, " itself" if not ending else "'s %s file" % ending))


@contextlib.contextmanager
def _whole_or_nothing(path):
    """The name of a partial file, renamed over `path` when the block ends
    and removed when it fails: a file that is at `path` is always a whole
    one. The partial file lies in a folder made for it beside `path`,
    under a name no one can guess, that only this user may enter: no one
    else can plant a file or a symbolic link where it is written, or
    where SQLite writes the journal beside it."""
    folder = tempfile.mkdtemp(prefix=".%s." % os.path.basename(path)[:64], suffix=".partial",
                              dir=os.path.dirname(os.path.abspath(path)))
    try:
        partial = os.path.join(folder, os.path.basename(path))
        yield partial
        os.replace(partial, path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# --- export -------------------------------------------------------------------

def _protect_piece(match):
    separator, piece = match.groups()
    if piece.startswith("'") or (piece.startswith(FORMULA_STARTS) and not _NUMBER_RE.fullmatch(piece)):
        return separator + "'" + piece
    return match.group(0)


def spreadsheet_cell(text):
    """The text as a CSV cell that no spreadsheet runs: each piece (the
    whole text, and each part of it after a ",", ";" or TAB) that begins
    like a formula gets a "'" in front of it. A number (-5.87) is the one such
    piece left as it is. A piece that begins with "'" gets one more, so
    that plain_cell() gives back exactly the text."""
    return _PIECE_RE.sub(_protect_piece, text)


def plain_cell(cell):
    """The text that spreadsheet_cell() wrote as `cell`: one "'" taken
    from the front of each piece that begins with one."""
    return _PROTECTED_RE.sub(r"\1", cell)


def _civil_date(days):
    """The proleptic Gregorian (year, month, day) of a count of days from
    1970-01-01; unlike datetime, it goes on past the years 1 and 9999,
    where a time written in a far zone lies in UTC."""
    days += 719468
    era = days // 146097
    day_of_era = days - era * 146097
    year_of_era = (day_of_era - day_of_era // 1460 + day_of_era // 36524 - day_of_era // 146096) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    shifted_month = (5 * day_of_year + 2) // 153
    day = day_of_year - (153 * shifted_month + 2) // 5 + 1
    month = shifted_month + 3 if shifted_month < 10 else shifted_month - 9
    return year_of_era + era * 400 + (month <= 2), month, day


def _utc(instant):
    """The instant in UTC as spreadsheets read a date and time: 2012-03-30 22:26:07.000.
    A time of the year 1 or 9999 written in a far zone lies in the year 0
    or 10000 in UTC: 0000-12-31 10:00:00.000."""
    seconds, fraction = unix_seconds(instant)
    days, rest = divmod(seconds, 86400)
    return "%04d-%02d-%02d %02d:%02d:%02d.%s" % (_civil_date(days) + (
        rest // 3600, rest // 60 % 60, rest % 60, fraction.ljust(3, "0")))


def export(db_path, out, point_ids=(), start=None, end=None):
    """Writes the readings of `point_ids` (every point when none is given)
    at instants from `start` (included) to `end` (not included) to `out`
    as CSV, one reading a line, by point and in time order; returns the
    number of readings written."""
    store = open_read_only(db_path)
    try:
        count = 0
        with store.export(point_ids, start, end) as view:
            # Checked before a byte is written: an unknown point (a misspelt
            # id, say) is not an empty export.
            if view.missing is not None:
                raise UnknownPoint("point %s has no readings" % view.missing[:200])
            writer = csv.writer(out, lineterminator="\r\n")
            writer.writerow(CSV_HEADER)
            for point_id, instant, offset, value in view.readings:
                writer.writerow((spreadsheet_cell(point_id), format_time(instant, offset), _utc(instant),
                                 spreadsheet_cell(value)))
                count += 1
        return count
    except store.Error as exc:
        raise DatabaseFailed(str(exc)) from None
    finally:
        store.close()


def export_to_file(db_path, path, point_ids=(), start=None, end=None):
    """export() into a file that appears only once it is whole."""
    check_output(db_path, path)
    with _whole_or_nothing(path) as partial:
        with open(partial, "x", encoding="utf-8", newline="") as out:
            count = export(db_path, out, point_ids, start, end)
    return count


# --- prune --------------------------------------------------------------------

def prune(db, before, prefix=""):
    """Removes the readings before the instant `before` of the points whose
    ids begin with `prefix`, through the store; returns how many. An SQLite
    file must not be in use by a service (whose --keep does it there)."""
    try:
        store = open_store(db)
    except StoreError as exc:
        raise CommandError(str(exc)) from None
    try:
        return store.prune(before, prefix).result()
    except store.Error as exc:
        raise DatabaseFailed(str(exc)) from None
    finally:
        store.close()


# --- command line ---------------------------------------------------------------

def _time_key(text):
    try:
        return parse_time(text)[0]
    except TimeError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_commands(commands):
    """The commands backup and export, on the subparsers of the command
    line (see command.py)."""
    command = commands.add_parser("backup", help="a consistent copy of a database, also while the service runs",
                                  description="Copies the database as it stands when the copy begins (SQLite's "
                                              "online backup), checks the copy and puts it in place whole.")
    command.add_argument("--db", required=True, help="the service's database file")
    command.add_argument("copy", help="file to write the copy to (replaced if it exists)")
    command = commands.add_parser("export", help="readings as CSV, for spreadsheets",
                                  description="Writes readings as CSV: point_id, time (as written, in its "
                                              "zone), utc (the same instant as a spreadsheet reads it), value.")
    command.add_argument("--db", required=True, help="the service's database file")
    command.add_argument("--point", action="append", default=[], metavar="ID",
                         help="a point to export (may be repeated; default: every point)")
    command.add_argument("--from", dest="start", type=_time_key, metavar="TIME",
                         help="first instant, included, with its zone: 2012-03-01T00:00:00+09:00")
    command.add_argument("--to", dest="end", type=_time_key, metavar="TIME",
                         help="instant where the export ends, not included")
    command.add_argument("--output", "-o", metavar="FILE", help="CSV file to write (default: standard output)")
    command = commands.add_parser("prune", help="remove old readings and give their space back",
                                  description="Removes the readings before an instant, of every point or of the "
                                              "points whose ids begin with a prefix, and gives the space they "
                                              "took back to the file system. An SQLite file must not be in use "
                                              "by a service: there, serve's --keep does it.")
    command.add_argument("--db", required=True, help="the service's database file, or its PostgreSQL URL")
    command.add_argument("--before", required=True, type=_time_key, metavar="TIME",
                         help="readings before this instant go, with its zone: 2024-01-01T00:00:00+09:00")
    command.add_argument("--point", default="", metavar="PREFIX",
                         help="only the points whose ids begin with this text (default: every point)")


def main(args):
    """Carries out the command backup or export; the exit status."""
    try:
        if args.command == "prune":
            count = prune(args.db, args.before, args.point)
            print("removed %d readings" % count)
        elif args.command == "backup":
            readings, points = backup(args.db, args.copy)
            print("copied %s to %s: %d readings of %d points" % (args.db, args.copy, readings, points))
        elif args.output is None:
            out = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", newline="", write_through=True)
            try:
                export(args.db, out, args.point, args.start, args.end)
            finally:
                out.flush()
                out.detach()
        else:
            count = export_to_file(args.db, args.output, args.point, args.start, args.end)
            sys.stderr.write("wrote %d readings to %s\n" % (count, args.output))
    except UnknownPoint as exc:
        sys.stderr.write("%s: %s\n" % (args.command, exc))
        return 4
    except CommandError as exc:
        sys.stderr.write("%s\n" % exc)
        return 2
    except (sqlite3.Error, OSError, DatabaseFailed) as exc:
        sys.stderr.write("%s failed: %s\n" % (args.command, exc))
        return 1
    return 0
