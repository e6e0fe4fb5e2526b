"""The readings, in one SQLite file.

The store knows rows and positions, not FIAP: the protocol layer turns what
it returns into answers, cursors and error elements.

Writes. SQLite runs in WAL mode, and every write goes through one writer
thread. The writes waiting to be committed are committed together (group
commit), one fsync for all of them, and each is answered only after the
commit that holds it, so an answered write survives the process being
killed and, as far as the disk keeps its promise to fsync, the machine
losing power. A write is stored all or nothing.

A write that the service holds whole while its request is read (up to
8,192 readings, see service.py) goes straight into the readings, in one
transaction. A longer one arrives in batches as its request is read
(begin_write, add, then commit or discard), and each batch is put in the
table `staged` in a short transaction of its own, so that neither its
readings as Python objects nor its request are held in memory whole.
Its commit only adds a row to the table `answered`: from then on it is
stored, and it is answered. The writer thread then
moves its readings into the readings table a bounded number at a time,
each part in a transaction that also deletes them from `staged`, between
the commits of other writes: a write of a hundred thousand readings never
holds the lock on the database for longer than one part, and the small
writes that arrive meanwhile wait for one part at most. Writes answered
while another is still being moved go through `staged` too, behind it, so
that the later of two readings for one point and instant still wins.
Should the process end before a write is moved, the next start moves it
(moving a write again, and the writes after it in order, changes nothing).

Staging and moving are not synced to the disk one transaction at a time:
the next commit that answers a write syncs the log of changes, and all that
came before it with it. A move lost to the machine losing power is made
again, since its readings are then still in `staged`.

Reads. A Snapshot is one consistent view of the readings, held from its
first read to close(). It is taken once every write answered before it was
asked for has been moved, and never while part of a write has been moved
but not the rest: a query answer is planned and then written from the
same view however long its client takes to read it (within the answer
deadline). Its calls run in a few reader threads, each on a connection of
its own, and see only committed writes. scan() walks the keys of a query
from a position, a (key index, instant) pair naming the last reading
already answered, and returns the rows it found and the position after
them, within limits of rows, bytes and keys.
"""

import bisect
import collections
import contextlib
import fcntl
import itertools
import json
import operator
import os
import sqlite3
import threading
import time
import urllib.parse

from ..instant import instant_key
from . import base, blocks
from .base import StoreError, settle
from .base import COUNTED_UP_TO, LISTED_COUNT_UP_TO, SAMPLED_ROWS, SERIES_ROWS, PointView
from .sql import OPERATORS, column_key

SCHEMA_VERSION = 4
COLUMNS = ["point_id", "instant", "offset_min", "value"]
FIRST_VERSION_COLUMNS = ["point_id", "epoch_ms", "offset_min", "value"]
# The tables (and the view) a database of this version holds, with their
# columns. Up to version 2 there is the readings table only, `reading`
# with COLUMNS (or FIRST_VERSION_COLUMNS); version 3 adds `staged` and
# `answered`; version 4 keeps the readings in `point` and `sample`, and
# `reading` is a view that shows them as version 3 kept them.
TABLES = {
    "point": ["key", "id"],
    "sample": ["point", "second", "fraction", "offset_min", "value"],
    "block": ["point", "period", "readings", "data"],
    "reading": COLUMNS,
    "staged": ["write_no", "n", "point_id", "instant", "offset_min", "value"],
    "answered": ["commit_no", "write_no", "readings"],
}
OLD_TABLES = {"reading": COLUMNS, "staged": TABLES["staged"], "answered": TABLES["answered"]}
# The readings: each point's id is kept once, in `point`, under a small
# integer key; each reading is a row of `sample` keyed by that key and its
# instant, the instant key (instant.py) kept as its whole seconds, an
# integer, and its fraction digits, a text ('' for none), which sort as the
# instant does. The table has no rowid: the key is stored once, in the
# table's own b-tree.
CREATE_SCHEMA = [
    "CREATE TABLE point (key INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE)",
    "CREATE TABLE sample ("
    " point INTEGER NOT NULL,"
    " second INTEGER NOT NULL,"
    " fraction TEXT NOT NULL,"
    " offset_min INTEGER NOT NULL,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY (point, second, fraction)) WITHOUT ROWID",
    # Older readings, compacted: one point's of one period (blocks.py).
    "CREATE TABLE block ("
    " point INTEGER NOT NULL,"
    " period INTEGER NOT NULL,"
    " readings INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY (point, period)) WITHOUT ROWID",
]
# The instant key of a row of `sample` (s), as instant.py writes it.
INSTANT = "printf('%012d', s.second) || CASE s.fraction WHEN '' THEN '' ELSE '.' || s.fraction END"
# The readings not yet compacted, as version 3 kept them, for anyone who
# looks into the file with sqlite3 (export reads every reading).
CREATE_VIEW = ("CREATE VIEW reading (point_id, instant, offset_min, value) AS"
               " SELECT p.id, %s, s.offset_min, s.value FROM sample AS s JOIN point AS p ON p.key = s.point"
               % INSTANT)
# Readings moved from `staged` into the readings in one transaction at most.
# A part of an import in time order touches the newest page of each of its
# points whatever its size: larger parts move an import faster (8192 about
# as fast a part as 2048, on its own), but a gateway's small write arriving
# meanwhile waits for one part, and beside a running import its p99 went
# from under 100 ms at 2048 to 130-170 ms at 8192.
MOVE_ROWS = 2048
# Seconds before moving answered writes is tried again after it failed.
MOVE_RETRY_S = 1.0
# Seconds that readers about to take their view may hold up a write about
# to be moved in parts.
READER_START_S = 1.0
# Seconds that a reader waits at most for the writes answered before it to
# be moved; past them its query fails.
READER_WAIT_S = 60.0

# Readings go to SQLite as ready rows, through executemany(): their point
# keys are taken from the writer's dictionary of point ids (see
# Store._rows) and their instants split in Python, so each row is one
# insert with nothing left for SQL to look up. Python's sqlite3 lets other
# threads run during each step of a statement, and executemany() waits for
# the interpreter again after each row; measured with another thread busy
# reading a write request all the while, that cost less than the one JSON
# array per batch that stood here before (about 7.5 against 11 us a reading
# for the writer, and the other thread went faster too), and alone
# executemany took 2.1 us a reading against 3.2.
INSERT_SAMPLE = "INSERT OR REPLACE INTO sample (point, second, fraction, offset_min, value) VALUES (?, ?, ?, ?, ?)"
STAGE_ONE = "INSERT INTO staged (write_no, n, point_id, instant, offset_min, value) VALUES (?, ?, ?, ?, ?, ?)"
# Rows handed to one executemany() at most: the rows made of readings
# exist only this many at a time.
INSERT_ROWS = 2048
# Characters of point ids that the writer's dictionary holds at most;
# past them it starts again empty (the ids are then looked up anew).
POINT_KEY_CHARS = 4 * 1024 * 1024

# An instant key i split as `sample` keeps it: its whole seconds, and its
# fraction digits ('' for none).
SPLIT = ("CAST(substr(%(i)s, 1, instr(%(i)s || '.', '.') - 1) AS INTEGER),"
         " substr(%(i)s, instr(%(i)s || '.', '.') + 1)")


def _sample_sql(source, point_id, instant, offset, value, order):
    """The statements that store readings (point id, instant, offset, value)
    taken from `source` (a FROM clause) in `order`: the points new to the
    dictionary first, then each reading in place of the one of its point
    and instant."""
    return ("INSERT OR IGNORE INTO point (id) SELECT %s FROM %s" % (point_id, source),
            "INSERT OR REPLACE INTO sample (point, second, fraction, offset_min, value)"
            " SELECT (SELECT key FROM point WHERE id = %s), %s, %s, %s FROM %s ORDER BY %s"
            % (point_id, SPLIT % {"i": instant}, offset, value, source, order))


# The staged readings n from..to (not included) of a write, in their order:
# of two for one point and instant, the later wins.
MOVE_STAGED = _sample_sql("staged WHERE write_no = ?1 AND n >= ?2 AND n < ?3",
                          "point_id", "instant", "offset_min", "value", "n")
# The first of a JSON array of point ids that has no reading, row or block.
FIRST_MISSING = ("SELECT k.value FROM json_each(?) AS k WHERE NOT EXISTS (SELECT 1 FROM point AS p"
                 " WHERE p.id = k.value AND (EXISTS (SELECT 1 FROM sample WHERE point = p.key)"
                 " OR EXISTS (SELECT 1 FROM block WHERE point = p.key))) ORDER BY k.key LIMIT 1")
# The newest row of a point id (its value's column: %s), with the last
# period of its blocks: the row is the point's latest reading when no
# block reaches past its period.
LATEST_ROW = ("SELECT s.second, s.fraction, s.offset_min, %s,"
              " (SELECT max(period) FROM block WHERE point = p.key)"
              " FROM point AS p JOIN sample AS s ON s.point = p.key WHERE p.id = ?"
              " ORDER BY s.second DESC, s.fraction DESC LIMIT 1")
# The same for each of a JSON array of point ids, the id first, its value
# only where it is no longer than %d characters.
LATEST_ROWS = ("SELECT p.id, s.second, s.fraction, s.offset_min, CASE WHEN length(s.value) <= %d THEN s.value END,"
               " (SELECT period FROM block WHERE point = p.key ORDER BY period DESC LIMIT 1)"
               " FROM json_each(?) AS k JOIN point AS p ON p.id = k.value"
               " JOIN sample AS s ON s.point = p.key AND (s.second, s.fraction) = (SELECT second, fraction"
               " FROM sample WHERE point = p.key ORDER BY second DESC, fraction DESC LIMIT 1)")
# Of each point of a JSON array of keys, for compaction: its key, the
# seconds of its oldest and newest rows, and the period of its last block
# (each min() and max() one step down an index), as one JSON array. Each
# step of a statement lets other threads run (see above), and a row a step
# costs more in Python than the row itself: a compaction part reads the
# state of COMPACT_STATE_KEYS points in one step, and a period's rows in
# one.
COMPACT_STATE = ("SELECT json_group_array(json_array(k.value, (SELECT min(second) FROM sample WHERE point = k.value),"
                 " (SELECT max(second) FROM sample WHERE point = k.value),"
                 " (SELECT max(period) FROM block WHERE point = k.value))) FROM json_each(?) AS k")
COMPACT_STATE_KEYS = 256
# A point's rows of a period (?1 key, ?2 and ?3 their seconds' bounds,
# ?4 LONG_VALUE) but its long values, as one JSON array.
COMPACT_ROWS_JSON = ("SELECT json_group_array(json_array(second, fraction, offset_min, value)) FROM sample"
                     " WHERE point = ? AND second >= ? AND second < ? AND length(value) <= ?")
# Readings of one period past which they stay rows: a block is read whole.
BLOCK_READINGS = 4096
# A reading decoded from a block takes about this many bytes besides its
# value's characters (its tuple, its second, its value's text).
DECODED_READING_BYTES = 150
# Decoded blocks kept, in bytes, by a snapshot for the scans of one query
# (the plan's scan reads the same blocks as the answer's: a day of a
# point, 24 blocks of 60 readings, takes about 220,000) and by a point's
# page while it reads its columns (a few of the densest blocks).
SNAPSHOT_DECODED_BYTES = 384 * 1024
POINT_DECODED_BYTES = 4 * 1024 * 1024
# Values longer than this stay rows: a block is read whole.
LONG_VALUE = 1024
# Free pages that compaction leaves in the file (new rows take them)
# before it gives them back to the file system.
FREE_PAGES_KEPT = 256
# Rows compacted into blocks in one transaction, about.
COMPACT_ROWS = 8192
# Rows and blocks removed by prune in one transaction at most.
PRUNE_ROWS = 20000
PRUNE_BLOCKS = 256
# Pages (of 4 KiB) of the log of changes past which a commit is followed
# by a checkpoint: the -wal file holds at most these and what one commit
# writes, while no query answer holds an older view (see _prepare). The
# log is most of what a file holds during an import beyond its settled
# size (readings are compacted as they come, see _compact_part): a small
# bound keeps that peak near the settled size even for a short history,
# and each checkpoint, which a write arriving meanwhile waits for, short.
WAL_CHECKPOINT_PAGES = 256
# Bytes that the -wal file keeps of its size when the log starts over.
WAL_KEPT_BYTES = 1024 * 1024
# Seconds without a write after which the log is emptied and its file cut
# to nothing.
CHECKPOINT_S = 1.0

def _instant_of_millis(epoch_ms):
    """The instant key of a first-version row (milliseconds since 1970, UTC)."""
    seconds, millis = divmod(epoch_ms, 1000)
    return instant_key(seconds, ("%03d" % millis).rstrip("0"))


def _connect(path):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA busy_timeout = 10000")
    return db


def _hold(path):
    """A descriptor of the database file (made if there is none), locked
    so that no other service starts on it. SQLite's locks guard each
    transaction, not the tables between them: a second service would take
    the staged readings of the first one's answered writes for those of a
    write never answered, and drop them. The lock is flock's, which
    SQLite's own locks (fcntl's) do not see, so `backup` and `export`
    still read beside the service."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as exc:
        raise StoreError("cannot open the database %s: %s" % (path, exc.strerror)) from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = _holder(os.fstat(fd))
        os.close(fd)
        raise StoreError("the database %s is in use by another service (%s); one service runs on an SQLite "
                         "database at a time" % (path, holder or "its process cannot be told")) from None
    except OSError as exc:
        os.close(fd)
        raise StoreError("cannot lock the database %s: %s" % (path, exc.strerror)) from None
    return fd


def _holder(info):
    """"process N: its command line" of the process holding the flock on
    the file of `info` (an os.stat result), as Linux tells it in
    /proc/locks; None where the system does not tell."""
    device = "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
    try:
        with open("/proc/locks") as locks:
            # 3: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF (a waiter's line has "->" after the number)
            held = [fields[4:6] for fields in map(str.split, locks) if len(fields) > 5 and fields[1] == "FLOCK"]
    except OSError:
        return None
    for pid, file in held:
        # Some file systems (btrfs, overlayfs) show another device number
        # there than stat() gives: the holder is then the process that has
        # the file open.
        if file == device or (file.endswith(":%d" % info.st_ino) and _has_open(pid, info)):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read().rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                return "process %s" % pid
            return "process %s: %s" % (pid, command[:300])
    return None


def _has_open(pid, info):
    folder = "/proc/%s/fd" % pid
    try:
        for fd in os.listdir(folder):
            try:
                if os.path.samestat(os.stat(os.path.join(folder, fd)), info):
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


class FileReads:
    """What the commands read of an SQLite file, through a connection of
    their own that may not change it, beside a service that may be writing
    to it all the while: the store's and the read-only store's."""
    path: str

    @contextlib.contextmanager
    def export(self, point_ids=(), start=None, end=None):
        db = _connect_read_only(self.path)
        try:
            db.execute("BEGIN")  # one view for the whole export
            yield base.Export(_first_missing(db, point_ids), _export_rows(db, point_ids, start, end))
            db.execute("COMMIT")
        finally:
            db.close()

    def backup(self, path):
        source = _connect_read_only(self.path)
        try:
            return _copy(source, path)
        finally:
            source.close()


class ReadOnlyStore(FileReads):
    """An SQLite file that the commands read beside a running service."""
    Error = sqlite3.Error

    def __init__(self, path):
        _connect_read_only(path).close()  # says so now when there is no file
        self.path = path

    def close(self):
        pass


class Store(FileReads, base.StoreBase):
    # What its operations raise when the database fails.
    Error = sqlite3.Error
    OperationalError = sqlite3.OperationalError

    def __init__(self, path, readers=4):
        self.path = path
        self.hold = _hold(path)
        try:
            self.writer = _connect(path)
        except sqlite3.Error as exc:
            self._let_go()
            raise StoreError("cannot open the database %s: %s" % (path, exc)) from None
        try:
            self._check()
            self._prepare()
        except sqlite3.Error as exc:
            self.writer.close()
            self._let_go()
            raise StoreError("cannot use the database %s: %s" % (path, exc)) from None
        except StoreError:
            self.writer.close()
            self._let_go()
            raise
        self.file_id = self._file_id()  # for health(): the file at the path is still this one
        # Touched by the writer thread only: the answered writes not yet
        # moved (Move), in the order they were answered; behind: there are
        # some; whether commits are synced; when a failed move is tried again.
        self.moves = collections.deque()
        self.behind = False
        # Whether readings may wait to be compacted (see _compact_part), the
        # point key the next part begins with, and where compaction stands.
        self.compact_due = True
        self.compact_from = 0
        self.compaction = Compaction()
        self.commit_nos = itertools.count(1)
        # {point id: its key in `point`}, of the ids the writer has met;
        # learnt: the ids it inserted in its open transaction, forgotten
        # should that roll back (see _rows).
        self.point_keys = {}
        self.point_chars = 0
        self.learnt = []
        self.synced = True
        self.move_retry_at = 0.0
        self.move_error = None
        # Under `visible`: the last write answered through `staged` and the
        # last one moved whole; in_parts: a write is moved in part; waiting:
        # what each reader about to take its view waits for.
        self.visible = threading.Condition()
        self.answered_through = 0
        self.moved_through = 0
        self.in_parts = False
        self.waiting = []
        self.closing = False
        self._start(readers)
        self.checkpoints = threading.Event()  # set: stop
        self.checkpoint_thread = threading.Thread(target=self._checkpoint_loop, name="store-checkpoint",
                                                  daemon=True)
        self.checkpoint_thread.start()

    def _check(self):
        """Refuses a damaged file and one that holds another program's data."""
        db = self.writer
        problems = [row[0] for row in db.execute("PRAGMA quick_check")]
        if problems != ["ok"]:
            raise StoreError("the database %s is damaged (PRAGMA quick_check: %s)"
                             % (self.path, "; ".join(problems[:3])))
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise StoreError("the database %s was written by a newer version of this service (schema %d)"
                             % (self.path, version))
        tables = [row[0] for row in db.execute(
            "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")]
        known = TABLES if version >= 4 else OLD_TABLES if version == 3 else {"reading": None}
        foreign = [name for name in tables if name not in known]
        for name in tables if not foreign else ():
            columns = [row[1] for row in db.execute("PRAGMA table_info(%s)" % name)]
            if columns != known[name] and (name != "reading" or version >= 4
                                           or columns not in (COLUMNS, FIRST_VERSION_COLUMNS)):
                foreign.append("%s(%s)" % (name, ", ".join(columns)))
        if foreign:
            raise StoreError("the database %s holds tables this service does not know (%s); "
                             "give it a file of its own" % (self.path, ", ".join(foreign)))

    def _prepare(self):
        db = self.writer
        tables = {row[0]: row[1] for row in db.execute("SELECT name, type FROM sqlite_master")}
        if not tables:
            # A new file: the space of readings let go is given back to the
            # file system (see prune), which SQLite can do only in a file
            # that had it set before anything was written to it.
            db.execute("PRAGMA auto_vacuum = INCREMENTAL")
        mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise StoreError("the database %s cannot be put in WAL mode (it is in %s mode)" % (self.path, mode))
        # FULL: each commit is synced to the disk before its writes are answered.
        db.execute("PRAGMA synchronous = FULL")
        # The log of changes is bounded: once a commit leaves more than
        # WAL_CHECKPOINT_PAGES in it, the writer copies them into the
        # database file right after that commit (a passive checkpoint, which
        # waits for no reader), and the next write starts the log over from
        # its beginning. The checkpoint is made by the one connection that
        # writes, between its own transactions, so that it reaches the end
        # of the log: one made beside the writer never catches up with a
        # steady import, and the log would then grow as long as it lasts.
        db.execute("PRAGMA wal_autocheckpoint = %d" % WAL_CHECKPOINT_PAGES)
        # The log's file is cut back to this size when it starts over; an
        # idle store empties it (see _checkpoint_loop).
        db.execute("PRAGMA journal_size_limit = %d" % WAL_KEPT_BYTES)
        columns = [row[1] for row in db.execute("PRAGMA table_info(reading)")]
        old = tables.get("reading") == "table"
        db.execute("BEGIN IMMEDIATE")
        try:
            if old:
                self._migrate(columns)
            elif "sample" not in tables:
                for statement in CREATE_SCHEMA + [CREATE_VIEW]:
                    db.execute(statement)
            # staged: the readings of large writes, numbered n from 0 within
            # their write; answered: the writes among them that were
            # answered and are not yet moved, in the order they were answered.
            db.execute(
                "CREATE TABLE IF NOT EXISTS staged ("
                " write_no INTEGER NOT NULL,"
                " n INTEGER NOT NULL,"
                " point_id TEXT NOT NULL,"
                " instant TEXT NOT NULL,"
                " offset_min INTEGER NOT NULL,"
                " value TEXT NOT NULL,"
                " PRIMARY KEY (write_no, n)) WITHOUT ROWID"
            )
            db.execute(
                "CREATE TABLE IF NOT EXISTS answered ("
                " commit_no INTEGER PRIMARY KEY,"
                " write_no INTEGER NOT NULL,"
                " readings INTEGER NOT NULL)"
            )
            db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
            # What the last process answered and did not move, it moves now;
            # what it staged and never answered is dropped.
            move_answered(db)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        if db.execute("PRAGMA auto_vacuum").fetchone()[0] != 2:
            # A file of an earlier version: rewritten whole, once, without
            # the pages its old table took and with the space of readings
            # let go given back from then on. VACUUM is one transaction: a
            # crash leaves the file as the migration left it, and the next
            # start does this again.
            db.execute("PRAGMA auto_vacuum = INCREMENTAL")
            db.execute("VACUUM")

    def _migrate(self, columns):
        """Moves the readings of a file of an earlier version, kept in the
        table `reading` with their point ids and instants as texts, into
        `point` and `sample`, in the caller's transaction: a crash at any
        moment leaves the file as it was, or migrated whole."""
        db = self.writer
        if columns == FIRST_VERSION_COLUMNS:
            # A file of the first version kept milliseconds; its instants
            # carry over exactly.
            db.create_function("instant_of_millis", 1, _instant_of_millis, deterministic=True)
            instant = "instant_of_millis(r.epoch_ms)"
            order = "r.point_id, r.epoch_ms"
        else:
            instant = "r.instant"
            order = "r.point_id, r.instant"
        db.execute("ALTER TABLE reading RENAME TO old_reading")
        for statement in CREATE_SCHEMA:
            db.execute(statement)
        # Points keyed in id order, and the rows read in the old table's
        # order, (point id, instant): `sample` is written in its own order.
        db.execute("INSERT INTO point (id) SELECT DISTINCT point_id FROM old_reading ORDER BY point_id")
        db.execute("INSERT INTO sample (point, second, fraction, offset_min, value)"
                   " SELECT p.key, %s, r.offset_min, r.value"
                   " FROM old_reading AS r JOIN point AS p ON p.id = r.point_id ORDER BY %s"
                   % (SPLIT % {"i": instant}, order))
        db.execute("DROP TABLE old_reading")
        db.execute(CREATE_VIEW)

    # --- writes -------------------------------------------------------------

    def begin_write(self):
        return WriteBatch(self, next(self.write_ids))

    def _sync(self, full):
        """Sets whether the writer's commits are synced to the disk."""
        if full != self.synced:
            self.writer.execute("PRAGMA synchronous = %s" % ("FULL" if full else "NORMAL"))
            self.synced = full

    def _commit_small(self, group):
        if not group:
            return
        if self.behind:
            # Behind writes answered before them, whose readings they may replace.
            self._answer_staged(group)
            return
        if self._commit_at_once(group):
            return
        db = self.writer
        outcomes = []
        try:
            db.execute("BEGIN IMMEDIATE")
            for write, readings, done in group:
                db.execute("SAVEPOINT one_write")
                try:
                    self._insert(readings)
                    db.execute("RELEASE one_write")
                    outcomes.append((done, None))
                except sqlite3.Error as exc:
                    self._forget_learnt()
                    db.execute("ROLLBACK TO one_write")
                    db.execute("RELEASE one_write")
                    outcomes.append((done, exc))
            db.execute("COMMIT")
            self.learnt.clear()
        except Exception as exc:  # the writer thread must outlive any failure
            self._roll_back()
            outcomes = [(done, exc) for _, _, done in group]
        for done, exc in outcomes:
            settle(done, exc)

    def _commit_at_once(self, group):
        """Commits writes held whole with their readings inserted together,
        which is how nearly every group goes; False (nothing done) when it
        fails, and the writes are then tried one savepoint each, so that one
        that cannot be stored does not take the others down with it."""
        db = self.writer
        try:
            self._sync(True)
            db.execute("BEGIN IMMEDIATE")
            # A reading for a stored point and instant replaces it; within a
            # write, the later of two for the same instant wins.
            self._insert(itertools.chain.from_iterable(r for _, r, _ in group))
            db.execute("COMMIT")
            self.learnt.clear()
        except Exception:  # whatever failed, each write is then tried alone
            self._roll_back()
            return False
        for _, _, done in group:
            done.set_result(None)
        return True

    def _commit_staged(self, group):
        self._answer_staged(group)

    def _answer_staged(self, group):
        """Commits writes by staging their last readings and adding them to
        `answered`, to be moved behind the writes answered before them."""
        if not group:
            return
        db = self.writer
        moves = []
        try:
            self._sync(True)
            db.execute("BEGIN IMMEDIATE")
            for write, readings, _ in group:
                write.insert(readings)
                commit_no = next(self.commit_nos)
                db.execute("INSERT INTO answered (commit_no, write_no, readings) VALUES (?, ?, ?)",
                           (commit_no, write.write_id, write.count))
                moves.append(Move(commit_no, write.write_id, write.count))
            db.execute("COMMIT")
        except Exception as exc:  # the writer thread must outlive any failure
            self._roll_back()
            for write, _, done in group:
                write.drop_staged()
                settle(done, exc)
            return
        self.moves.extend(moves)
        self.behind = True
        with self.visible:
            self.answered_through = moves[-1].commit_no
        for _, _, done in group:
            done.set_result(None)

    def _behind(self):
        return (self.behind and time.monotonic() >= self.move_retry_at) or (self.compact_due and not self.behind and not self.stopping)

    def _retry_in(self):
        return max(0.0, self.move_retry_at - time.monotonic()) if self.behind else None

    def _commit(self, group):
        self.compact_due = self.compact_due or bool(group)
        self._commit_small(group)

    def _catch_up(self):
        """Moves the next part of the answered writes into the readings, or
        else, while no write waits to be committed, compacts the next part
        of the readings that wait for it."""
        if self.behind and time.monotonic() >= self.move_retry_at:
            self._move_part()
        elif self.compact_due and not self.behind and not self.commits:
            try:
                self.compact_due = self._compact_part(COMPACT_ROWS, False)
            except Exception:  # the writer thread must outlive any failure
                self._roll_back()
                self.compact_due = False  # tried again after the next commit

    def compact(self, everything=False):
        """Compacts every reading that waits for it (everything: of every
        period, the last of each point's too); the future is done when none
        is left. In the writer thread, a part at a time between commits."""
        state = Compaction()

        def part():
            try:
                # Answered writes still to be moved are compacted once moved.
                left = self.behind or self._compact_part(COMPACT_ROWS, everything, state)
            except Exception:
                self._roll_back()
                raise
            return not left, None

        return self._in_parts(part)

    def _compact_part(self, budget, everything, state=None):
        """Compacts, in one transaction, whole periods of points' rows into
        their blocks, about `budget` rows at most: of each point, the
        periods before that of its latest row (everything: all of them).
        A block already made for a period takes the period's rows in with
        its own readings, a row winning over the block's reading of its
        instant. Values longer than LONG_VALUE stay rows. `state`, a
        Compaction kept from one part to the next (by default the store's
        own), says where compaction stands; the points found with nothing
        left to compact leave its keys.
        Returns whether readings may be left to compact."""
        db = self.writer
        state = self.compaction if state is None else state
        until = state.until
        self._sync(False)
        db.execute("BEGIN IMMEDIATE")
        try:
            if state.keys is None:
                state.keys = {key for key, in db.execute("SELECT key FROM point")}
            ordered = sorted(state.keys)
            first = bisect.bisect_left(ordered, self.compact_from)
            ordered = ordered[first:] + ordered[:first]
            left = False
            made, spans, done_with = [], [], []
            for index, key in enumerate(ordered):
                if budget <= 0:
                    self.compact_from = key
                    left = True
                    break
                if index % COMPACT_STATE_KEYS == 0:
                    window = ordered[index:index + COMPACT_STATE_KEYS]
                    found = {point[0]: point for point in json.loads(
                        db.execute(COMPACT_STATE, (as_json(window),)).fetchone()[0])}
                taken, more = self._compact_period(db, found[key], everything, until, made, spans)
                budget -= taken
                if more:
                    left = True
                else:
                    done_with.append(key)
            # Each point is met once above: its block and its rows are
            # written after all are read.
            db.executemany("INSERT OR REPLACE INTO block (point, period, readings, data) VALUES (?, ?, ?, ?)", made)
            # A long value stays a row, over the block's reading of its
            # instant if it has one, which reads give way to it.
            db.executemany("DELETE FROM sample WHERE point = ? AND second >= ? AND second < ?"
                           " AND length(value) <= ?", spans)
            give_back(db, FREE_PAGES_KEPT)
            db.execute("COMMIT")
        except BaseException:
            self._roll_back()
            raise
        state.keys.difference_update(done_with)
        return left

    @staticmethod
    def _compact_period(db, point, everything, until, made, spans):
        """The oldest period of a point's rows left to compact, for
        _compact_part: its block goes into `made`, the span of its rows to
        delete into `spans`. `point`: (key, the seconds of its oldest and
        newest rows, the period of its last block). Returns (the rows
        taken, whether the point has more periods left to compact)."""
        key, oldest, newest, last_block = point
        if oldest is None:
            return 0, False
        since = until.get(key, 0) * blocks.PERIOD_S
        if oldest < since:  # rows written into periods compacted before
            oldest = db.execute("SELECT second FROM sample WHERE point = ? AND second >= ?"
                                " ORDER BY second LIMIT 1", (key, since)).fetchone()
            if oldest is None:
                return 0, False
            oldest = oldest[0]
        period = blocks.period_of(oldest)
        if period >= blocks.period_of(newest) and not everything:
            return 0, False
        span = (key, period * blocks.PERIOD_S, (period + 1) * blocks.PERIOD_S, LONG_VALUE)
        # The rows to compact, and then the same rows deleted, by one
        # condition; sorted here (in time order), whatever order SQLite
        # aggregates them in.
        rows = sorted(map(tuple, json.loads(db.execute(COMPACT_ROWS_JSON, span).fetchone()[0])))
        until[key] = period + 1
        # Whether the point has more periods to compact: another part
        # takes the next.
        more = period + (0 if everything else 1) < blocks.period_of(newest)
        if not rows:
            return 0, more
        block = None
        if last_block is not None and last_block >= period:
            block = db.execute("SELECT data FROM block WHERE point = ? AND period = ?", (key, period)).fetchone()
        merged = list(blocks.merge(rows, blocks.decode(block[0]))) if block else rows
        if len(merged) > BLOCK_READINGS:
            return 0, more  # a period of readings denser than blocks are for: its rows stay rows
        made.append((key, period, len(merged), blocks.encode(merged)))
        spans.append(span)
        return len(rows), more

    def _move_part(self):
        """Moves the next part of the answered writes into the readings:
        whole writes, as many as MOVE_ROWS readings take, or else the next
        MOVE_ROWS readings of the first of them."""
        db = self.writer
        first = self.moves[0]
        parts = first.readings - first.moved > MOVE_ROWS
        if parts and not first.moved:
            self._begin_parts()
        taken, budget = [], MOVE_ROWS
        try:
            self._sync(False)
            db.execute("BEGIN IMMEDIATE")
            if parts:
                end = first.moved + MOVE_ROWS
                for statement in MOVE_STAGED:
                    db.execute(statement, (first.write_no, first.moved, end))
                db.execute("DELETE FROM staged WHERE write_no = ? AND n >= ? AND n < ?",
                           (first.write_no, first.moved, end))
            else:
                for move in self.moves:
                    left = move.readings - move.moved
                    if taken and left > budget:
                        break
                    for statement in MOVE_STAGED:
                        db.execute(statement, (move.write_no, move.moved, move.readings))
                    db.execute("DELETE FROM staged WHERE write_no = ?", (move.write_no,))
                    db.execute("DELETE FROM answered WHERE commit_no = ?", (move.commit_no,))
                    taken.append(move)
                    budget -= left
            db.execute("COMMIT")
        except Exception as exc:  # the writer thread must outlive any failure
            self._roll_back()
            self.move_error = exc
            self.move_retry_at = time.monotonic() + MOVE_RETRY_S
            with self.visible:
                self.visible.notify_all()  # readers waiting on it are told
            return
        self.move_error = None
        if parts:
            first.moved = end
            return  # the last part is one whole write's rest: the branch below
        for _ in taken:
            self.moves.popleft()
        self.behind = bool(self.moves)
        self.compact_due = True
        self.compaction.keys = None  # the moved rows' points are not known here
        with self.visible:
            self.moved_through = taken[-1].commit_no
            self.in_parts = False
            self.visible.notify_all()

    def _prune_part(self, before, prefix, state):
        """At most PRUNE_ROWS readings of one point, in one transaction;
        then the pages they took are given back to the file system. The
        first part also prunes the answered writes still staged."""
        db = self.writer
        second, fraction = split_instant(before)
        self._sync(False)
        db.execute("BEGIN IMMEDIATE")
        try:
            removed = 0
            if "points" not in state:
                state["points"] = [row[0] for row in db.execute(
                    "SELECT key FROM point WHERE substr(id, 1, ?) = ? ORDER BY key DESC", (len(prefix), prefix))]
                removed += db.execute(
                    "DELETE FROM staged WHERE write_no IN (SELECT write_no FROM answered) AND instant < ?"
                    " AND substr(point_id, 1, ?) = ?", (before, len(prefix), prefix)).rowcount
            points = state["points"]
            if points:
                key = points[-1]
                had = count_readings(db, key)
                period = blocks.period_of(second)
                # The period of the PRUNE_BLOCKS-th block to go whole, if there are more.
                last_block = db.execute("SELECT period FROM block WHERE point = ? AND period < ? ORDER BY period"
                                        " LIMIT 1 OFFSET ?", (key, period, PRUNE_BLOCKS - 1)).fetchone()
                db.execute("DELETE FROM block WHERE point = ? AND period <= ?",
                           (key, last_block[0] if last_block is not None else period - 1))
                if last_block is None:
                    block = db.execute("SELECT data FROM block WHERE point = ? AND period = ?",
                                       (key, period)).fetchone()
                    if block is not None:
                        kept = [r for r in blocks.decode(block[0]) if r[:2] >= (second, fraction)]
                        db.execute("UPDATE block SET readings = ?, data = ? WHERE point = ? AND period = ?",
                                   (len(kept), blocks.encode(kept), key, period))
                        db.execute("DELETE FROM block WHERE point = ? AND period = ? AND readings = 0", (key, period))
                    # The instant of the PRUNE_ROWS-th row to go, if there are more.
                    last = db.execute("SELECT second, fraction FROM sample WHERE point = ?"
                                      " AND (second, fraction) < (?, ?) ORDER BY second, fraction LIMIT 1 OFFSET ?",
                                      (key, second, fraction, PRUNE_ROWS - 1)).fetchone()
                    bound, operator = (last, "<=") if last is not None else ((second, fraction), "<")
                    db.execute("DELETE FROM sample WHERE point = ? AND (second, fraction) %s (?, ?)" % operator,
                               (key,) + tuple(bound))
                    if last is None:
                        points.pop()
                removed += had - count_readings(db, key)
            give_back(db, 0)
            db.execute("COMMIT")
        except BaseException:
            self._roll_back()
            raise
        return removed, not points

    def _begin_parts(self):
        """Lets the readers that wait for no more than what is moved already
        take their view, then keeps every reader waiting until the write
        about to be moved in parts is moved whole."""
        with self.visible:
            self.visible.wait_for(lambda: not any(t <= self.moved_through for t in self.waiting),
                                  timeout=READER_START_S)
            self.in_parts = True

    def _insert(self, readings):
        """Stores readings (point id, instant, offset, value), in their
        order, in the writer's transaction: of two for one point and
        instant, the later wins."""
        readings = iter(readings)
        while True:
            part = list(itertools.islice(readings, INSERT_ROWS))
            if not part:
                return
            rows = self._rows(part)
            if self.compaction.keys is not None:
                self.compaction.keys.update(row[0] for row in rows)
            self.writer.executemany(INSERT_SAMPLE, rows)

    def _rows(self, readings):
        """The rows of `sample` (point key, second, fraction, offset,
        value) of readings, in the writer's transaction: the ids that the
        dictionary does not hold are looked up, and those new to the
        database inserted, first."""
        keys = self.point_keys
        try:
            return _rows_of(readings, keys)
        except KeyError:
            pass
        db = self.writer
        found = {}  # the keys of these readings' ids, whatever the dictionary keeps
        for point_id in dict.fromkeys(reading[0] for reading in readings):
            key = keys.get(point_id)
            if key is None:
                row = db.execute("SELECT key FROM point WHERE id = ?", (point_id,)).fetchone()
                if row is None:
                    key = db.execute("INSERT INTO point (id) VALUES (?)", (point_id,)).lastrowid
                    self.learnt.append(point_id)
                else:
                    key = row[0]
                if self.point_chars + len(point_id) > POINT_KEY_CHARS:
                    keys.clear()
                    self.point_chars = 0
                keys[point_id] = key
                self.point_chars += len(point_id)
            found[point_id] = key
        return _rows_of(readings, found)

    def _forget_learnt(self):
        """Forgets the keys of the ids inserted in the writer's
        transaction (or savepoint) that is rolled back: the rows that hold
        them go with it."""
        for point_id in self.learnt:
            if self.point_keys.pop(point_id, None) is not None:
                self.point_chars -= len(point_id)
        self.learnt.clear()

    def _roll_back(self):
        self._forget_learnt()
        try:
            if self.writer.in_transaction:
                self.writer.execute("ROLLBACK")
        except sqlite3.Error:
            pass

    def _checkpoint_loop(self):
        """Empties the log once no write came for CHECKPOINT_S, and cuts its
        file to nothing: the writer's checkpoints leave it as long as the
        last writes made it. It waits for no one: with a write or a read
        under way it gives up, and tries again at the next round."""
        db = _connect(self.path)
        db.execute("PRAGMA busy_timeout = 0")
        try:
            seen = emptied = None  # the database's version at the last round, and when emptied
            while not self.checkpoints.wait(CHECKPOINT_S):
                try:
                    version = db.execute("PRAGMA data_version").fetchone()[0]
                    if version == seen and version != emptied:
                        # Copied beside the writer, then cut while holding
                        # it up only as long as that takes: the copy is done.
                        db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
                        busy = db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0]
                        if not busy:
                            emptied = version
                    seen = version
                except sqlite3.Error:
                    pass  # tried again at the next round
        finally:
            db.close()

    # --- reads --------------------------------------------------------------

    def snapshot(self):
        """A future of a Snapshot that sees every write answered by now."""
        return self.readers.submit(self._open_snapshot, self.answered_through)

    def _open_snapshot(self, answered):
        db = self._idle_reader()
        if db is None:
            db = _connect(self.path)
            db.execute("PRAGMA query_only = ON")
        with self.visible:
            self.waiting.append(answered)
            try:
                self.visible.wait_for(lambda: self.move_error is not None or self.closing
                                      or (self.moved_through >= answered and not self.in_parts),
                                      timeout=READER_WAIT_S)
                if self.moved_through < answered or self.in_parts:
                    db.close()
                    raise sqlite3.OperationalError("answered writes cannot be moved into the readings: %s" % (
                        self.move_error or ("the store is closing" if self.closing else
                                            "not moved within %g s" % READER_WAIT_S)))
                db.execute("BEGIN")
                db.execute("SELECT 1 FROM reading LIMIT 1").fetchall()  # the view is taken here
            finally:
                self.waiting.remove(answered)
                self.visible.notify_all()
        return Snapshot(self, db)

    @staticmethod
    def _end_read(db):
        db.execute("COMMIT")

    # --- health -------------------------------------------------------------

    def _file_id(self):
        info = os.stat(self.path)
        return info.st_dev, info.st_ino

    def health(self):
        """Checks in a thread of its own that the database answers; the
        future raises sqlite3.Error or OSError when it does not."""
        return self.checker.submit(self._health)

    def _health(self):
        if not self.writer_thread.is_alive():
            raise sqlite3.OperationalError("the writer thread has stopped")
        error = self.move_error
        if error is not None:
            raise sqlite3.OperationalError("answered writes cannot be moved into the readings: %s" % error)
        # The store's own connections keep a file that was removed or
        # replaced under them, and would go on answering from it; a fresh
        # connection that may not create a file reads what is at the path.
        uri = "file:%s?mode=rw" % urllib.parse.quote(os.path.abspath(self.path))
        db = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
        try:
            db.execute("PRAGMA busy_timeout = 10000")
            db.execute("SELECT 1 FROM reading LIMIT 1").fetchall()
            if self._file_id() != self.file_id:
                raise sqlite3.OperationalError("%s is not the file the service opened: it was replaced"
                                               % self.path)
        finally:
            db.close()

    # --- end ----------------------------------------------------------------

    def close(self):
        """Commits what is waiting to be committed and moves every answered
        write (the next start does, should that fail), then closes every
        connection."""
        self._stop_writer()
        if self.moves:
            db = self.writer
            try:
                self._sync(True)
                db.execute("BEGIN IMMEDIATE")
                move_answered(db)
                db.execute("COMMIT")
            except sqlite3.Error:
                self._roll_back()
        with self.visible:
            self.closing = True
            self.visible.notify_all()
        self.checkpoints.set()
        self.checkpoint_thread.join()
        self._close_connections()
        self._let_go()

    def _let_go(self):
        """Lets another service take the database, once every connection
        of this one is closed: closing a descriptor of the file while SQLite
        still holds its own locks on it would drop those locks."""
        if self.hold is not None:
            os.close(self.hold)
            self.hold = None


def as_json(readings):
    return json.dumps(readings, ensure_ascii=False, check_circular=False)


def _rows_of(readings, keys):
    """The rows of `sample` of readings whose point ids `keys` all hold;
    KeyError for one it does not."""
    splits = {}  # instant key: (second, fraction); a write's readings share a few instants
    rows = []
    append = rows.append
    for point_id, instant, offset, value in readings:
        split = splits.get(instant)
        if split is None:
            split = splits[instant] = split_instant(instant)
        append((keys[point_id], split[0], split[1], offset, value))
    return rows


def give_back(db, kept):
    """Gives the free pages of the file back to the file system, in the
    caller's transaction, once there are more than `kept` of them."""
    free = db.execute("PRAGMA freelist_count").fetchone()[0]
    if free > kept:
        # Each step of the statement gives back one page, and Python's
        # sqlite3 steps a statement without columns only once.
        for _ in range(free):
            db.execute("PRAGMA incremental_vacuum")


def split_instant(instant):
    """(whole seconds, fraction digits) of an instant key, as `sample` keeps them."""
    whole, _, fraction = instant.partition(".")
    return int(whole), fraction


class Move:
    """An answered write whose readings are in `staged`: `moved` of them
    are moved into the readings."""
    __slots__ = ("commit_no", "write_no", "readings", "moved")

    def __init__(self, commit_no, write_no, readings):
        self.commit_no = commit_no
        self.write_no = write_no
        self.readings = readings
        self.moved = 0


# The readings that answered writes staged, (point id, instant, offset,
# value), under the conditions %s (" AND ..." on their columns), in the
# order they apply: the writes in the order they were answered, each
# write's readings in its own order. Of two for one point and instant, the
# later wins: over each other, and over the readings table.
ANSWERED_STAGED = ("SELECT s.point_id, s.instant, s.offset_min, s.value"
                   " FROM answered AS a JOIN staged AS s ON s.write_no = a.write_no WHERE 1%s"
                   " ORDER BY a.commit_no, s.n")


MOVE_ANSWERED = _sample_sql("answered AS a JOIN staged AS s ON s.write_no = a.write_no",
                            "s.point_id", "s.instant", "s.offset_min", "s.value", "a.commit_no, s.n")


def move_answered(db):
    """Moves the readings of every answered write into the readings table,
    in the order the writes were answered, and drops the staged readings of
    writes never answered; in the caller's transaction. (A file of version
    3, copied by backup, keeps its readings in the table `reading`.)"""
    if db.execute("SELECT 1 FROM sqlite_master WHERE name = 'sample'").fetchone():
        for statement in MOVE_ANSWERED:
            db.execute(statement)
    else:
        db.execute("INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value) " + ANSWERED_STAGED % "")
    db.execute("DELETE FROM staged")
    db.execute("DELETE FROM answered")


def has_answered(db):
    """Whether the database has the tables of answered writes still staged."""
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'answered'").fetchone() is not None


def with_answered(db, rows, answered, where, args):
    """`rows` (point id, instant, offset, value) in point and time order,
    with the readings of answered writes that are still staged, under the
    same conditions `where`, in their place: each replaces a reading of its
    point and instant, and the later write's wins over an earlier one's
    (ANSWERED_STAGED). `answered`: whether the database has those tables."""
    if not answered:
        yield from rows
        return
    latest = {}
    for point_id, instant, offset, value in db.execute(ANSWERED_STAGED % where, args):
        latest[(point_id, instant)] = (offset, value)
    staged = sorted(latest.items())
    k = 0
    for row in rows:
        while k < len(staged) and staged[k][0] < row[:2]:
            yield staged[k][0] + staged[k][1]
            k += 1
        if k < len(staged) and staged[k][0] == row[:2]:
            yield staged[k][0] + staged[k][1]
            k += 1
        else:
            yield row
    for key, reading in staged[k:]:
        yield key + reading


def _connect_read_only(path):
    """A connection to an existing SQLite file that can neither create nor
    change it (a mistyped path must not leave an empty database behind)."""
    if not os.path.isfile(path):
        raise StoreError("no database file at %s" % path)
    uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))
    db = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA busy_timeout = 10000")
    return db


def _has_samples(db):
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sample'").fetchone() is not None


def _first_missing(db, point_ids):
    """The first of `point_ids` with no readings, stored or answered and staged; None if none."""
    answered = has_answered(db)
    samples = _has_samples(db)
    for point_id in dict.fromkeys(point_ids):
        if samples:
            first = ((point_id, join_instant(*reading[:2])) + reading[2:]
                     for reading in itertools.islice(readings(db, point_key(db, point_id), [], value=1), 1))
        else:
            first = db.execute("SELECT point_id, instant, offset_min, value FROM reading WHERE point_id = ? LIMIT 1",
                               (point_id,))
        if next(with_answered(db, first, answered, " AND point_id = ?", [point_id]), None) is None:
            return point_id
    return None


def _export_rows(db, point_ids, start, end):
    """The readings of `point_ids` (every point: none given) from `start`
    to `end` (see StoreBase.export), those of answered writes still staged
    in their place."""
    answered = has_answered(db)
    comparisons = ([(">=", start)] if start is not None else []) + ([("<", end)] if end is not None else [])
    where = "".join(" AND instant %s ?" % operator for operator, _ in comparisons)
    args = [instant for _, instant in comparisons]
    if not _has_samples(db):
        # A file of version 3 or earlier, not yet opened by this version.
        sql = "SELECT point_id, instant, offset_min, value FROM reading WHERE 1" + where
        if point_ids:
            for p in dict.fromkeys(point_ids):
                yield from with_answered(db, db.execute(sql + " AND point_id = ? ORDER BY instant", args + [p]),
                                         answered, where + " AND point_id = ?", args + [p])
        else:
            yield from with_answered(db, db.execute(sql + " ORDER BY point_id, instant", args), answered, where, args)
        return
    if point_ids:
        points = list(dict.fromkeys(point_ids))
    else:
        points = [row[0] for row in db.execute(
            "SELECT id FROM point UNION SELECT s.point_id FROM answered AS a JOIN staged AS s"
            " ON s.write_no = a.write_no ORDER BY 1" if answered else "SELECT id FROM point ORDER BY id")]
    for point_id in points:
        rows = ((point_id, join_instant(second, fraction), offset, value)
                for second, fraction, offset, value in readings(db, point_key(db, point_id), comparisons))
        yield from with_answered(db, rows, answered, where + " AND point_id = ?", args + [point_id])


def _copy(source, path):
    """Copies the database of the connection `source` into a new file at
    `path`, synced; returns (readings, points) of the copy."""
    target = sqlite3.connect(path, isolation_level=None)
    try:
        # One step: the whole copy is read in one read transaction, so it
        # is one consistent state of the database. In WAL mode the
        # service's writes go on meanwhile; they are not in the copy.
        source.backup(target, pages=-1)
        # The copy stands alone in one file, with no -wal beside it, and
        # with every answered write in its readings.
        target.execute("PRAGMA journal_mode = DELETE")
        if has_answered(target):
            target.execute("BEGIN IMMEDIATE")
            move_answered(target)
            target.execute("COMMIT")
        problems = [row[0] for row in target.execute("PRAGMA integrity_check")]
        if problems != ["ok"]:
            raise sqlite3.DatabaseError("the copy fails its integrity check: %s" % "; ".join(problems[:5]))
        if _has_samples(target):
            counts = [count_readings(target, key) for (key,) in target.execute("SELECT key FROM point").fetchall()]
            stored, points = sum(counts), sum(1 for count in counts if count)
        else:
            stored, points = target.execute("SELECT count(*), count(DISTINCT point_id) FROM reading").fetchone()
    finally:
        target.close()
    with open(path, "rb") as f:
        os.fsync(f.fileno())
    return stored, points


class WriteBatch(base.WriteBatch):
    """A write whose batches go into the table `staged`, each in a
    transaction of its own."""

    def __init__(self, store, write_id):
        super().__init__(store, write_id)
        self.count = 0  # readings staged; touched by the writer thread only

    def _stage(self, readings):
        store = self.store
        store._sync(False)
        store.writer.execute("BEGIN IMMEDIATE")
        try:
            self.insert(readings)
            store.writer.execute("COMMIT")
        except BaseException:
            store._roll_back()
            raise

    def insert(self, readings):
        """Stages readings, numbered on from those staged before, in the
        writer's transaction."""
        if readings:
            self.staged = True
            write_no = self.write_id
            self.store.writer.executemany(STAGE_ONE, ((write_no, n) + tuple(reading) for n, reading in
                                                      enumerate(readings, self.count)))
            self.count += len(readings)

    def _drop(self, start=0):
        """Deletes the staged readings MOVE_ROWS at a time, each part a
        transaction of its own between commits."""
        self.store.writer.execute("DELETE FROM staged WHERE write_no = ? AND n >= ? AND n < ?",
                                  (self.write_id, start, start + MOVE_ROWS))
        if start + MOVE_ROWS < self.count:
            try:
                self.store._queue(self.store.work, lambda: self._drop(start + MOVE_ROWS))
            except self.store.Error:
                pass  # closing: the next start drops them


class Compaction:
    """Where compaction stands, from one part to the next. until: {point
    key: the period from which its rows are left to compact}; a row written
    later into an earlier period stays a row (reads merge it) until
    compact() or the next start takes it. keys: the keys of the points that
    may have rows to compact, those written since compaction last found
    none left of them (None: every point's may, as after the start): a part
    reads the state of these points only, not of every point the file
    holds."""

    __slots__ = ("until", "keys")

    def __init__(self):
        self.until = {}
        self.keys = None


class BlockSnapshot(base.Snapshot):
    """A snapshot of a store that keeps rows and blocks (this one, and
    PostgreSQL's): it keeps the blocks its scans decoded, and reads the
    latest readings of a scan's keys together (_latest_rows)."""

    def __init__(self, store, db):
        super().__init__(store, db)
        # The blocks that the scans of this view decoded last: the plan's
        # scan of a query reads the same as its answer's.
        self.decoded = Decoded(SNAPSHOT_DECODED_BYTES)
        # {point id: its latest reading (instant, offset, value), or None
        # where it is read on its own}, of the keys of the last scan that
        # ask for nothing else: the plan's scan reads them for the
        # answer's, which takes them from here.
        self.latest = {}

    def _scan(self, keys, position, row_limit, byte_limit, key_limit, values):
        # The latest readings of the keys that ask for nothing else (as
        # many as the scan may answer) are read with one statement.
        index = position[0]
        stop = len(keys) if key_limit is None else min(len(keys), index + key_limit)
        wanted = [key[0] for key in keys[index:stop] if key[2] == "maximum" and not key[1]][:row_limit + 1]
        if len(wanted) > 1:
            kept = self.latest
            self.latest = {point_id: kept[point_id] for point_id in wanted if point_id in kept}
            unknown = [point_id for point_id in dict.fromkeys(wanted) if point_id not in self.latest]
            if unknown:
                self.latest.update(self._latest_rows(unknown))
        else:
            self.latest = {}
        return super()._scan(keys, position, row_limit, byte_limit, key_limit, values)

    def _latest_rows(self, point_ids):
        """{point id: its latest reading (instant, offset, value) or None
        where it is to be read on its own} of these points."""
        raise NotImplementedError


class Snapshot(BlockSnapshot):
    """A read transaction on a reader connection of its own."""

    def _missing(self, point_ids):
        # One index seek a point, or two, for its first row or block if
        # any: a point's readings are never walked.
        row = self.db.execute(FIRST_MISSING, (as_json(list(dict.fromkeys(point_ids))),)).fetchone()
        return None if row is None else row[0]

    def _latest_rows(self, point_ids):
        """{point id: its latest reading (instant, offset, value) or None}
        of these points: the reading where it is their newest row (no block
        reaches past its period) with a value of LONG_VALUE characters at
        most; None where it is to be read on its own."""
        found = dict.fromkeys(point_ids)
        for point_id, second, fraction, offset, value, last_period in self.db.execute(
                LATEST_ROWS % LONG_VALUE, (as_json(point_ids),)):
            if value is not None and (last_period is None or second >= (last_period + 1) * blocks.PERIOD_S):
                found[point_id] = (join_instant(second, fraction), offset, value)
        return found

    def _rows(self, key, after, values):
        """The key's readings after `after` in time order."""
        point_id, conditions, select = key[:3]
        if select == "maximum" and not conditions and after is None:
            latest = self.latest.get(point_id)
            if latest is not None:
                return (latest if values else latest[:2] + (len(latest[2]),),)
            # The latest reading, as a rule the point's newest row: one
            # statement, no block read.
            row = self.db.execute(LATEST_ROW % ("s.value" if values else "length(s.value)"), (point_id,)).fetchone()
            if row is not None and (row[4] is None or row[0] >= (row[4] + 1) * blocks.PERIOD_S):
                return ((join_instant(row[0], row[1]), row[2], row[3]),)
        comparisons = [(OPERATORS[name], instant) for name, instant in conditions]
        if after is not None:
            comparisons.append((">", after))
        found = readings(self.db, point_key(self.db, point_id), comparisons, reverse=select == "maximum",
                         value=None if values else "length", decoded=self.decoded, instants=True)
        if select is None:
            return found
        try:
            return tuple(itertools.islice(found, 1))
        finally:
            found.close()

    # --- reads for the pages ------------------------------------------------

    def _points(self, start, skip, limit, chars):
        """One seek for each point passed (the dictionary's ids, in order),
        its latest reading (reads one block at most), and a bounded count."""
        listed = []
        passed = 0
        ids = self.db.execute("SELECT key, id FROM point WHERE id >= ? ORDER BY id", (start,))
        try:
            for key, point_id in ids:
                last = next(readings(self.db, key, [], reverse=True, value=chars + 1), None)
                if last is None:
                    continue  # every reading of it pruned
                passed += 1
                if passed > skip:
                    listed.append((point_id[:chars + 1], count_readings(self.db, key, LISTED_COUNT_UP_TO + 1),
                                   join_instant(*last[:2]), last[2], last[3]))
                if passed >= skip + limit:
                    break
        finally:
            ids.close()
        return listed

    def _point(self, point_id, start, end, columns, offset, limit, chars, series_chars):
        """What it reads is bounded whatever the point holds (see
        base.COUNTED_UP_TO): the first and last readings, a count that
        stops past COUNTED_UP_TO, the series' rows, at most SERIES_ROWS
        readings or a few a column, and one page."""
        db = self.db
        key = point_key(db, point_id)
        first = next(readings(db, key, [], value="length"), None)
        if first is None:
            return None
        last = next(readings(db, key, [], reverse=True, value="length"))
        comparisons = ([(">=", start)] if start is not None else []) + ([("<=", end)] if end is not None else [])
        start = join_instant(*first[:2]) if start is None else start
        end = join_instant(*last[:2]) if end is None else end
        count = sum(1 for _ in itertools.islice(readings(db, key, comparisons, value="length"), COUNTED_UP_TO + 1))
        sampled = count > SERIES_ROWS
        if sampled:
            series_rows = list(sampled_rows(readings, db, key, start, end, columns, series_chars + 1))
        else:
            series_rows = [(join_instant(second, fraction), value) for second, fraction, _, value
                           in readings(db, key, comparisons, value=series_chars + 1)]
        rows = [(join_instant(second, fraction), zone, value) for second, fraction, zone, value
                in itertools.islice(readings(db, key, comparisons, value=chars + 1), offset, offset + limit)]
        return PointView(join_instant(*first[:2]), join_instant(*last[:2]), last[2], start, end,
                         min(count, COUNTED_UP_TO), count > COUNTED_UP_TO, series_rows, sampled, rows)


class Decoded:
    """Blocks decoded, by their data: those used last, while they take
    about `kept` bytes at most (a block larger than that is not kept)."""

    def __init__(self, kept):
        self.kept = kept
        self.size = 0
        self.blocks = collections.OrderedDict()  # data: (readings, bytes)

    def get(self, data):
        found = self.blocks.get(data)
        if found is not None:
            self.blocks.move_to_end(data)
            return found[0]
        found = blocks.decode(data)
        size = DECODED_READING_BYTES * len(found) + sum(len(reading[3]) for reading in found)
        if size <= self.kept:
            self.blocks[data] = (found, size)
            self.size += size
            while self.size > self.kept:
                self.size -= self.blocks.popitem(last=False)[1][1]
        return found


def sampled_rows(read, db, key, start, end, columns, chars):
    """(instant, value) in time order of a range too long to read whole: in
    each of `columns` columns of time, its first SAMPLED_ROWS readings and
    its last, their values cut to `chars` characters. The last of one
    column and the first of the next are neighbours in time, so a chart can
    break its line between them exactly where a reading that is not a
    number lies between. `read`: the store's readings() (this module's, or
    another store's of the same form)."""
    x0, x1 = float(start), float(end)
    width = (x1 - x0) / columns
    bounds = [start] + [max(start, column_key(x0 + c * width)) for c in range(1, columns)]
    decoded = Decoded(POINT_DECODED_BYTES)
    for c in range(columns):
        lo = bounds[c]
        hi = (("<", bounds[c + 1]) if c + 1 < columns else ("<=", end))
        if c + 1 < columns and hi[1] <= lo:
            continue
        comparisons = [(">=", lo), hi]
        rows = [(join_instant(second, fraction), value) for second, fraction, _, value
                in itertools.islice(read(db, key, comparisons, value=chars, decoded=decoded), SAMPLED_ROWS)]
        yield from rows
        if len(rows) == SAMPLED_ROWS:
            second, fraction, _, value = next(read(db, key, comparisons, reverse=True, value=chars,
                                                  decoded=decoded))
            if join_instant(second, fraction) != rows[-1][0]:
                yield join_instant(second, fraction), value


def point_key(db, point_id):
    """The key of a point id in `point`, or None."""
    row = db.execute("SELECT key FROM point WHERE id = ?", (point_id,)).fetchone()
    return None if row is None else row[0]


def join_instant(second, fraction):
    """The instant key of a reading as `sample` keeps it (see split_instant)."""
    return "%012d.%s" % (second, fraction) if fraction else "%012d" % second


# Python's comparisons of (seconds, fraction) pairs, as the SQL ones.
_COMPARE = {"=": operator.eq, "!=": operator.ne, "<": operator.lt, ">": operator.gt, "<=": operator.le,
            ">=": operator.ge}


def value_column(value, table=""):
    """The SQL of a row's value as readings() reads it (value: None for the
    value whole, a number n for its first n characters, "length" for its
    length; table: the row's table and a dot, if any), and what cuts a
    block's value alike (None: nothing)."""
    if value is None:
        return table + "value", None
    if value == "length":
        return "length(%svalue)" % table, len
    return "substr(%svalue, 1, %d)" % (table, value), lambda text: text[:value]


def block_periods(key, bounds, placeholder):
    """(the condition, [the point `key`] and its arguments) on the periods
    of a point's blocks that `bounds` [(operator, (second, fraction))]
    leave, with `placeholder` for each argument: after "WHERE point = "
    and a placeholder."""
    low = max([bound[0] for op, bound in bounds if op in (">", ">=", "=")], default=None)
    high = min([bound[0] for op, bound in bounds if op in ("<", "<=", "=")], default=None)
    periods, period_args = "", [key]
    if low is not None:
        periods, period_args = periods + " AND period >= " + placeholder, period_args + [blocks.period_of(low)]
    if high is not None:
        periods, period_args = periods + " AND period <= " + placeholder, period_args + [blocks.period_of(high)]
    return periods, period_args


def period_within(period, bounds):
    """Whether every instant of the period meets `bounds` [(operator,
    (second, fraction))]."""
    first, end = (period * blocks.PERIOD_S, ""), ((period + 1) * blocks.PERIOD_S, "")
    return all(_COMPARE[op](first, bound) if op in (">", ">=") else op in ("<", "<=") and end <= bound
               for op, bound in bounds)


def readings(db, key, comparisons, reverse=False, value=None, decoded=None, instants=False):
    """The readings (second, fraction, offset, value) of the point `key`
    whose instants compare with instant keys as `comparisons` [(operator,
    instant key)] say, in time order (reverse: latest first): the rows of
    `sample` and those of the blocks, merged; of two for one instant, the
    row's (see blocks.merge). Reads only the blocks of the periods that
    the comparisons leave, each when the walk reaches its period. value:
    None for the value whole, a number n for its first n characters,
    "length" for its length (a long value is then never read whole).
    decoded: a Decoded, for reads that go over the same blocks again.
    instants: each reading as (instant key, offset, value) instead."""
    if key is None:
        return
    column, cut = value_column(value)
    bounds = [(op, split_instant(instant)) for op, instant in comparisons]
    where = "".join(" AND (second, fraction) %s (?, ?)" % op for op, _ in bounds)
    args = [key] + [part for _, bound in bounds for part in bound]
    direction = " DESC" if reverse else ""
    rows = db.execute("SELECT second, fraction, offset_min, %s FROM sample WHERE point = ?%s"
                      " ORDER BY second%s, fraction%s" % (column, where, direction, direction), args)
    periods, period_args = block_periods(key, bounds, "?")
    # A block at a time, as the walk reaches its period: the latest
    # reading of a point reads one block at most, and none when it is a
    # row newer than every block (as a rule it is).
    datas = db.execute("SELECT period, data FROM block WHERE point = ?%s ORDER BY period%s" % (periods, direction),
                       period_args)

    def compacted(period, data, joined):
        """The block's readings that meet the comparisons, in the walk's
        order (joined: with their instant keys)."""
        found = blocks.decode(data) if decoded is None else decoded.get(data)
        if reverse:
            found = found[::-1]
        # Unless every instant of the period meets the comparisons (the
        # block is then taken whole), its readings one by one.
        if not period_within(period, bounds):
            found = [reading for reading in found if all(_COMPARE[op](reading[:2], bound) for op, bound in bounds)]
        if cut is not None:
            found = [reading[:3] + (cut(reading[3]),) for reading in found]
        if joined:
            found = [(join_instant(second, fraction), offset, value) for second, fraction, offset, value in found]
        return found

    def as_instant(row):
        return (join_instant(row[0], row[1]), row[2], row[3]) if instants else row

    try:
        row = next(rows, None)
        for period, data in datas:
            start, end = period * blocks.PERIOD_S, (period + 1) * blocks.PERIOD_S
            # The rows before the block's period, in the walk's order.
            while row is not None and (row[0] >= end if reverse else row[0] < start):
                yield as_instant(row)
                row = next(rows, None)
            if row is None or (row[0] < start if reverse else row[0] >= end):
                yield from compacted(period, data, instants)
                continue
            # Rows in the block's period: written there after it was made.
            inside = []
            while row is not None and (row[0] >= start if reverse else row[0] < end):
                inside.append(row)
                row = next(rows, None)
            merged = blocks.merge(inside, compacted(period, data, False), reverse)
            yield from map(as_instant, merged) if instants else merged
        if row is not None:
            yield as_instant(row)
            yield from map(as_instant, rows) if instants else rows
    finally:
        rows.close()
        datas.close()


def count_readings(db, key, up_to=None):
    """How many readings the point `key` has: its rows and the readings of
    its blocks, less the instants that a row and a block both hold (a
    write into a period compacted already, until the next compaction
    takes it). up_to: counts no further than about that many (at least
    up_to where there are more), reading a bounded number of rows."""
    limit = -1 if up_to is None else up_to
    rows = db.execute("SELECT count(*) FROM (SELECT 1 FROM sample WHERE point = ? LIMIT ?)", (key, limit)).fetchone()[0]
    if up_to is None:
        compacted = db.execute("SELECT total(readings) FROM block WHERE point = ?", (key,)).fetchone()[0]
    else:
        # The blocks read only until they hold enough: a long history has
        # many more of them than up_to needs.
        compacted = 0
        blocks_read = db.execute("SELECT readings FROM block WHERE point = ?", (key,))
        try:
            for (readings_of_block,) in blocks_read:
                compacted += readings_of_block
                if rows + compacted >= up_to:
                    return up_to
        finally:
            blocks_read.close()
    both = 0
    for period, data in db.execute(
            "SELECT b.period, b.data FROM block AS b WHERE b.point = ?1 AND EXISTS (SELECT 1 FROM sample AS s"
            " WHERE s.point = ?1 AND s.second >= b.period * ?2 AND s.second < (b.period + 1) * ?2)",
            (key, blocks.PERIOD_S)).fetchall():
        instants = {reading[:2] for reading in blocks.decode(data)}
        both += sum(1 for row in db.execute(
            "SELECT second, fraction FROM sample WHERE point = ? AND second >= ? AND second < ?",
            (key, period * blocks.PERIOD_S, (period + 1) * blocks.PERIOD_S)) if tuple(row) in instants)
    return rows + int(compacted) - both
