"""The readings, in one SQLite file.

The store knows rows and positions, not FIAP: the protocol layer turns what
it returns into answers, cursors and error elements.

Writes. SQLite runs in WAL mode, and every write goes through one writer
thread. The writes waiting to be committed are committed together (group
commit), one fsync for all of them, and each is answered only after the
commit that holds it, so an answered write survives the process being
killed and, as far as the disk keeps its promise to fsync, the machine
losing power. A write is stored all or nothing.

A small write goes straight into the readings. A large one arrives in
batches as its request is read (begin_write, add, then commit or discard),
and each batch is put in the table `staged` in a short transaction of its
own, so that neither its readings as Python objects nor its request are
held in memory whole. Its commit only adds a row to the table `answered`:
from then on it is stored, and it is answered. The writer thread then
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

import collections
import fcntl
import itertools
import json
import os
import sqlite3
import threading
import time
import urllib.parse

from ..instant import instant_key
from . import base
from .base import StoreError, settle
from .sql import key_select, points_select, read_point

SCHEMA_VERSION = 3
COLUMNS = ["point_id", "instant", "offset_min", "value"]
FIRST_VERSION_COLUMNS = ["point_id", "epoch_ms", "offset_min", "value"]
# The tables a database of this version holds, with their columns; up to
# version 2 there is the readings table only.
TABLES = {
    "reading": COLUMNS,
    "staged": ["write_no", "n", "point_id", "instant", "offset_min", "value"],
    "answered": ["commit_no", "write_no", "readings"],
}
# Readings moved from `staged` into the readings in one transaction at most.
MOVE_ROWS = 2048
# Seconds before moving answered writes is tried again after it failed.
MOVE_RETRY_S = 1.0
# Seconds that readers about to take their view may hold up a write about
# to be moved in parts.
READER_START_S = 1.0
# Seconds that a reader waits at most for the writes answered before it to
# be moved; past them its query fails.
READER_WAIT_S = 60.0

# Many readings go to SQLite as one JSON array of [point id, instant,
# offset, value], in one statement: Python's sqlite3 lets other threads run
# during each step of a statement, and executemany() would then wait for
# the interpreter once for every reading, which while other threads are
# busy takes up to a switch interval each time. A few readings, and a long
# one, go one at a time: long texts copied into JSON and out again leave
# the process holding the memory they took.
INSERT_MANY = ("INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value)"
               " SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3 FROM json_each(?) ORDER BY key")
INSERT_ONE = "INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value) VALUES (?, ?, ?, ?)"
STAGE_MANY = ("INSERT INTO staged (write_no, n, point_id, instant, offset_min, value)"
              " SELECT ?, ? + key, value ->> 0, value ->> 1, value ->> 2, value ->> 3 FROM json_each(?)")
STAGE_ONE = "INSERT INTO staged (write_no, n, point_id, instant, offset_min, value) VALUES (?, ?, ?, ?, ?, ?)"
# A JSON array holds at least FEW_READINGS readings and at most JSON_CHARS
# characters of point ids and values.
FEW_READINGS = 16
JSON_CHARS = 64 * 1024
# The staged readings n from..to (not included) of a write, in their order:
# of two for one point and instant, the later wins.
MOVE_STAGED = ("INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value)"
               " SELECT point_id, instant, offset_min, value FROM staged"
               " WHERE write_no = ? AND n >= ? AND n < ? ORDER BY n")
# The first of a JSON array of point ids that has no reading.
FIRST_MISSING = ("SELECT k.value FROM json_each(?) AS k"
                 " WHERE NOT EXISTS (SELECT 1 FROM reading AS r WHERE r.point_id = k.value) ORDER BY k.key LIMIT 1")
# Seconds between checkpoints of the log of changes.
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


class Store(base.StoreBase):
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
        self.commit_nos = itertools.count(1)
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
        known = TABLES if version >= 3 else {"reading": None}
        foreign = [name for name in tables if name not in known]
        for name in tables if not foreign else ():
            columns = [row[1] for row in db.execute("PRAGMA table_info(%s)" % name)]
            if columns != known[name] and (name != "reading" or columns not in (COLUMNS, FIRST_VERSION_COLUMNS)):
                foreign.append("%s(%s)" % (name, ", ".join(columns)))
        if foreign:
            raise StoreError("the database %s holds tables this service does not know (%s); "
                             "give it a file of its own" % (self.path, ", ".join(foreign)))

    def _prepare(self):
        db = self.writer
        mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise StoreError("the database %s cannot be put in WAL mode (it is in %s mode)" % (self.path, mode))
        # FULL: each commit is synced to the disk before its writes are answered.
        db.execute("PRAGMA synchronous = FULL")
        # The log of changes is copied back into the database file by a
        # thread of its own (see _checkpoint_loop), never by a commit: a
        # commit that did it would keep every write waiting for it, for
        # longer and longer while a query answer holds an old view.
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("PRAGMA journal_size_limit = %d" % (64 * 1024 * 1024))
        columns = [row[1] for row in db.execute("PRAGMA table_info(reading)")]
        db.execute("BEGIN IMMEDIATE")
        try:
            if columns == FIRST_VERSION_COLUMNS:
                # A file of the first version kept milliseconds; its instants
                # carry over exactly.
                db.create_function("instant_of_millis", 1, _instant_of_millis, deterministic=True)
                db.execute("ALTER TABLE reading RENAME TO reading_v1")
            # instant: a text that sorts as the instant does (see instant.py);
            # offset_min: the zone the time was written with, for answers.
            db.execute(
                "CREATE TABLE IF NOT EXISTS reading ("
                " point_id TEXT NOT NULL,"
                " instant TEXT NOT NULL,"
                " offset_min INTEGER NOT NULL,"
                " value TEXT NOT NULL,"
                " PRIMARY KEY (point_id, instant))"
            )
            if columns == FIRST_VERSION_COLUMNS:
                db.execute("INSERT INTO reading SELECT point_id, instant_of_millis(epoch_ms), offset_min, value"
                           " FROM reading_v1")
                db.execute("DROP TABLE reading_v1")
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

    # --- writes -------------------------------------------------------------

    def begin_write(self):
        return WriteBatch(self, next(self.write_ids))

    def _sync(self, full):
        """Sets whether the writer's commits are synced to the disk."""
        if full != self.synced:
            self.writer.execute("PRAGMA synchronous = %s" % ("FULL" if full else "NORMAL"))
            self.synced = full

    def _commit(self, group):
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
                    insert_readings(db, readings)
                    db.execute("RELEASE one_write")
                    outcomes.append((done, None))
                except sqlite3.Error as exc:
                    db.execute("ROLLBACK TO one_write")
                    db.execute("RELEASE one_write")
                    outcomes.append((done, exc))
            db.execute("COMMIT")
        except Exception as exc:  # the writer thread must outlive any failure
            self._roll_back()
            outcomes = [(done, exc) for _, _, done in group]
        for done, exc in outcomes:
            settle(done, exc)

    def _commit_at_once(self, group):
        """Commits small writes with one statement for all their readings,
        which is how nearly every group goes; False (nothing done) when it
        fails, and the writes are then tried one savepoint each, so that one
        that cannot be stored does not take the others down with it."""
        db = self.writer
        try:
            self._sync(True)
            db.execute("BEGIN IMMEDIATE")
            # A reading for a stored point and instant replaces it; within a
            # write, the later of two for the same instant wins.
            insert_readings(db, list(itertools.chain.from_iterable(r for _, r, _ in group)))
            db.execute("COMMIT")
        except sqlite3.Error:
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
        return self.behind and time.monotonic() >= self.move_retry_at

    def _retry_in(self):
        return max(0.0, self.move_retry_at - time.monotonic()) if self.behind else None

    def _catch_up(self):
        """Moves the next part of the answered writes into the readings:
        whole writes, as many as MOVE_ROWS readings take, or else the next
        MOVE_ROWS readings of the first of them."""
        if not self._behind():
            return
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
                db.execute(MOVE_STAGED, (first.write_no, first.moved, end))
                db.execute("DELETE FROM staged WHERE write_no = ? AND n >= ? AND n < ?",
                           (first.write_no, first.moved, end))
            else:
                for move in self.moves:
                    left = move.readings - move.moved
                    if taken and left > budget:
                        break
                    db.execute(MOVE_STAGED, (move.write_no, move.moved, move.readings))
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
        with self.visible:
            self.moved_through = taken[-1].commit_no
            self.in_parts = False
            self.visible.notify_all()

    def _begin_parts(self):
        """Lets the readers that wait for no more than what is moved already
        take their view, then keeps every reader waiting until the write
        about to be moved in parts is moved whole."""
        with self.visible:
            self.visible.wait_for(lambda: not any(t <= self.moved_through for t in self.waiting),
                                  timeout=READER_START_S)
            self.in_parts = True

    def _roll_back(self):
        try:
            if self.writer.in_transaction:
                self.writer.execute("ROLLBACK")
        except sqlite3.Error:
            pass

    def _checkpoint_loop(self):
        db = _connect(self.path)
        try:
            while not self.checkpoints.wait(CHECKPOINT_S):
                try:
                    # PASSIVE: copies what no reader still needs, beside
                    # the writer, and waits for nobody.
                    db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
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


def runs(readings):
    """The readings (point id, instant, offset, value) in runs, in order:
    (first, end, as JSON or one at a time)."""
    first = size = 0
    for i, reading in enumerate(readings):
        length = len(reading[0]) + len(reading[3])
        if size + length > JSON_CHARS and i > first:
            yield first, i, i - first >= FEW_READINGS
            first, size = i, 0
        size += length
    if first < len(readings):
        yield first, len(readings), len(readings) - first >= FEW_READINGS


def as_json(readings):
    return json.dumps(readings, ensure_ascii=False, check_circular=False)


def insert_readings(db, readings):
    """Stores readings (point id, instant, offset, value), in their order."""
    for first, end, many in runs(readings):
        if many:
            db.execute(INSERT_MANY, (as_json(readings[first:end]),))
        else:
            db.executemany(INSERT_ONE, readings[first:end])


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


def move_answered(db):
    """Moves the readings of every answered write into the readings table,
    in the order the writes were answered, and drops the staged readings of
    writes never answered; in the caller's transaction."""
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


def open_read_only(path):
    """A connection to an existing SQLite file that can neither create nor
    change it (a mistyped path must not leave an empty database behind)."""
    if not os.path.isfile(path):
        raise StoreError("no database file at %s" % path)
    uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))
    db = sqlite3.connect(uri, uri=True, isolation_level=None)
    db.execute("PRAGMA busy_timeout = 10000")
    return db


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
            db = self.store.writer
            for first, end, many in runs(readings):
                if many:
                    db.execute(STAGE_MANY, (self.write_id, self.count + first, as_json(readings[first:end])))
                else:
                    db.executemany(STAGE_ONE, [(self.write_id, n) + tuple(reading) for n, reading in
                                               enumerate(readings[first:end], self.count + first)])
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


class Snapshot(base.Snapshot):
    """A read transaction on a reader connection of its own."""

    def _missing(self, point_ids):
        # One index seek a point, for its first row if any: a point's
        # readings are never walked.
        row = self.db.execute(FIRST_MISSING, (as_json(list(dict.fromkeys(point_ids))),)).fetchone()
        return None if row is None else row[0]

    def _rows(self, key, after, values):
        """The key's readings after `after` in time order."""
        cursor = self.db.execute(*key_select("reading", "?", key, after, values))
        try:
            yield from cursor
        finally:
            cursor.close()

    # --- reads for the pages ------------------------------------------------

    def _points(self, start, skip, limit, chars):
        return self.db.execute(*points_select("reading", "?", start, skip, limit, chars)).fetchall()

    def _point(self, point_id, start, end, columns, offset, limit, chars):
        return read_point(self.db.execute, "reading", "?", point_id, start, end, columns, offset, limit, chars)
