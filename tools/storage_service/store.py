"""The readings, in one SQLite file.

The store knows rows and positions, not FIAP: the protocol layer turns what
it returns into answers, cursors and error elements.

Writes. SQLite runs in WAL mode, and every write goes through one writer
thread. A write arrives in batches as its request is read (begin_write,
add, then commit or discard): the batches of a large write are staged in a
temporary table of its own, outside any transaction on the readings, so
that neither its readings as Python objects nor its request are held in
memory whole, and the readings table is locked only while the staged rows
are copied over, in C.
Commits go first: the writes waiting to be committed are committed together
(group commit), one fsync for all of them, and each is answered only after
the commit that holds it, so an answered write survives the process being
killed and, as far as the disk keeps its promise to fsync, the machine
losing power. A write is stored all or nothing: its readings are one
savepoint inside the group's transaction. Staging is done between commits,
one batch at a time, so that a large write delays a small one by one batch
at most, besides the copy of its own readings when it is committed.

Reads. A Snapshot is one consistent view of the readings, held from its
first read to close(): a query answer is planned and then written from the
same view however long its client takes to read it (within the answer
deadline). Its calls run in a few reader threads, each on a connection of
its own, and see only committed writes. scan() walks the keys of a query
from a position, a (key index, instant) pair naming the last reading
already answered, and returns the rows it found and the position after
them, within limits of rows, bytes and keys.
"""

import itertools
import math
import os
import re
import sqlite3
import threading
import urllib.parse
from typing import NamedTuple

from . import storebase
from .storebase import settle

SCHEMA_VERSION = 2
COLUMNS = ["point_id", "instant", "offset_min", "value"]
FIRST_VERSION_COLUMNS = ["point_id", "epoch_ms", "offset_min", "value"]
# Seconds between checkpoints of the log of changes.
CHECKPOINT_S = 1.0

# Time conditions of a key and the comparison each one stands for.
OPERATORS = {"eq": "=", "neq": "!=", "lt": "<", "gt": ">", "lteq": "<=", "gteq": ">="}


class StoreError(Exception):
    """A database the service must not run on."""


class PointView(NamedTuple):
    """One point's readings over a range, as Snapshot.point found them:
    the instants of the point's first and last readings and the zone of
    the last; the range (the point's own first and last instants where
    none was given); the readings in it, and those of them that are not
    numbers; their reduced series, [(instant as seconds, value)] in time
    order; and one page of them, [(instant, offset, value)]."""
    first: str
    last: str
    offset: int
    start: str
    end: str
    count: int
    not_numbers: int
    series: list
    rows: list


# A value drawn in a chart: a decimal number as gateways write them. Other
# texts ("!9.87", "nan", "1_000") are readings too, but not numbers.
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?", re.ASCII)


def _instant_of_millis(epoch_ms):
    """The instant key of a first-version row (milliseconds since 1970, UTC)."""
    from .messages import instant_key
    seconds, millis = divmod(epoch_ms, 1000)
    return instant_key(seconds, ("%03d" % millis).rstrip("0"))


def _connect(path):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA busy_timeout = 10000")
    return db


class Store(storebase.StoreBase):
    # What its operations raise when the database fails.
    Error = sqlite3.Error
    OperationalError = sqlite3.OperationalError

    def __init__(self, path, readers=4):
        self.path = path
        try:
            self.writer = _connect(path)
        except sqlite3.Error as exc:
            raise StoreError("cannot open the database %s: %s" % (path, exc)) from None
        try:
            self._check()
            self._prepare()
        except sqlite3.Error as exc:
            self.writer.close()
            raise StoreError("cannot use the database %s: %s" % (path, exc)) from None
        except StoreError:
            self.writer.close()
            raise
        self.file_id = self._file_id()  # for health(): the file at the path is still this one
        # Staging tables are kept in memory: SQLite's rows take less of it
        # than the same readings as Python objects, and the work budget bounds
        # the writes in flight. (In a file, staging slowed down write after
        # write, to several times the time of the copy itself.)
        self.writer.execute("PRAGMA temp_store = MEMORY")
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
        foreign = [name for name in tables if name != "reading"]
        columns = [row[1] for row in db.execute("PRAGMA table_info(reading)")]
        if foreign or (tables and columns not in (COLUMNS, FIRST_VERSION_COLUMNS)):
            raise StoreError("the database %s holds tables this service does not know (%s); "
                             "give it a file of its own" % (self.path, ", ".join(
                                 foreign or ["reading(%s)" % ", ".join(columns)])))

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
            # instant: a text that sorts as the instant does (see messages.py);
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
            db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    # --- writes -------------------------------------------------------------

    def begin_write(self):
        return WriteBatch(self, next(self.write_ids))

    def _commit(self, group):
        if not group:
            return
        if not any(write.staged for write, _, _ in group) and self._commit_at_once(group):
            return
        db = self.writer
        outcomes = []
        try:
            db.execute("BEGIN IMMEDIATE")
            for write, readings, done in group:
                db.execute("SAVEPOINT one_write")
                try:
                    # A reading for a stored point and instant replaces it;
                    # within a write, the later of two for the same instant wins.
                    if write.staged:
                        db.execute("INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value)"
                                   " SELECT point_id, instant, offset_min, value FROM temp.%s ORDER BY rowid"
                                   % write.table)
                    db.executemany("INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value)"
                                   " VALUES (?, ?, ?, ?)", readings)
                    db.execute("RELEASE one_write")
                    outcomes.append((done, None))
                except sqlite3.Error as exc:
                    db.execute("ROLLBACK TO one_write")
                    db.execute("RELEASE one_write")
                    outcomes.append((done, exc))
            db.execute("COMMIT")
        except Exception as exc:  # the writer thread must outlive any failure
            try:
                if db.in_transaction:
                    db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            outcomes = [(done, exc) for _, _, done in group]
        for write, _, _ in group:
            write.drop_staged()
        for done, exc in outcomes:
            settle(done, exc)

    # Staged writes go through the same savepoints as the others.
    _commit_staged = _commit

    def _commit_at_once(self, group):
        """Commits small writes with one statement for all their readings,
        which is how nearly every group goes; False (nothing done) when it
        fails, and the writes are then tried one savepoint each, so that one
        that cannot be stored does not take the others down with it."""
        db = self.writer
        try:
            db.execute("BEGIN IMMEDIATE")
            db.executemany("INSERT OR REPLACE INTO reading (point_id, instant, offset_min, value)"
                           " VALUES (?, ?, ?, ?)", itertools.chain.from_iterable(r for _, r, _ in group))
            db.execute("COMMIT")
        except sqlite3.Error:
            try:
                if db.in_transaction:
                    db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            return False
        for _, _, done in group:
            done.set_result(None)
        return True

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

    def _open_snapshot(self):
        db = self._idle_reader()
        if db is None:
            db = _connect(self.path)
            db.execute("PRAGMA query_only = ON")
        db.execute("BEGIN")
        return Snapshot(self, db)

    @staticmethod
    def _end_read(db):
        db.execute("COMMIT")

    # --- health -------------------------------------------------------------

    def _file_id(self):
        info = os.stat(self.path)
        return info.st_dev, info.st_ino

    def health(self):
        """Checks in a reader thread that the database answers; the future
        raises sqlite3.Error or OSError when it does not."""
        return self.readers.submit(self._health)

    def _health(self):
        if not self.writer_thread.is_alive():
            raise sqlite3.OperationalError("the writer thread has stopped")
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
        """Commits what is waiting to be committed, then closes every connection."""
        self._stop_writer()
        self.checkpoints.set()
        self.checkpoint_thread.join()
        self._close_connections()


class WriteBatch(storebase.WriteBatch):
    """A write whose batches are staged in a temporary table of the
    writer's connection."""

    def _stage(self, readings):
        db = self.store.writer
        if not self.staged:
            db.execute("CREATE TEMP TABLE %s (point_id TEXT, instant TEXT, offset_min INTEGER, value TEXT)"
                       % self.table)
            self.staged = True
        db.executemany("INSERT INTO temp.%s VALUES (?, ?, ?, ?)" % self.table, readings)

    def _drop(self):
        self.store.writer.execute("DROP TABLE IF EXISTS temp.%s" % self.table)


class Snapshot(storebase.Snapshot):
    """A read transaction on a reader connection of its own."""

    def _missing(self, point_ids):
        distinct = list(dict.fromkeys(point_ids))
        found = set()
        for start in range(0, len(distinct), 500):  # within SQLite's limit of parameters
            batch = distinct[start:start + 500]
            found.update(row[0] for row in self.db.execute(
                "SELECT DISTINCT point_id FROM reading WHERE point_id IN (%s)" % ",".join("?" * len(batch)), batch))
        for point_id in distinct:
            if point_id not in found:
                return point_id
        return None

    def _rows(self, key, after, values):
        """The key's readings after `after` in time order."""
        cursor = self.db.execute(*key_select("reading", "?", key, after, values))
        try:
            yield from cursor
        finally:
            cursor.close()

    # --- reads for the pages ------------------------------------------------

    def points(self):
        """Every point in id order; the future gives [(point id, number of
        readings, last instant, its offset, its value)]."""
        return self._run(self._points)

    def _points(self):
        return self.db.execute(points_sql("reading")).fetchall()

    def point(self, point_id, start, end, columns, offset, limit):
        """One point's readings from `start` to `end` (instants, both
        included; None for no bound): the future gives a PointView with
        the series reduced to `columns` columns and the rows from `offset`
        on, at most `limit`; or None for a point never written."""
        return self._run(read_point, self.db.execute, "reading", "?", point_id, start, end, columns, offset, limit)


def points_sql(table):
    """Every point in id order, as (point id, number of readings, last
    instant, its offset, its value): plain SQL that both stores run."""
    return ("SELECT r.point_id, s.readings, r.instant, r.offset_min, r.value"
            " FROM (SELECT point_id, COUNT(*) AS readings, MAX(instant) AS last"
            "       FROM %s GROUP BY point_id) AS s"
            " JOIN %s AS r ON r.point_id = s.point_id AND r.instant = s.last"
            " ORDER BY r.point_id" % (table, table))


def _dialect(text, table, mark):
    """`text`, written with "{t}" for the readings table and "?" for each
    parameter, for a store whose table is `table` and whose parameter
    mark is `mark` ("?" or "%s")."""
    return text.replace("?", mark).replace("{t}", table)


def key_select(table, mark, key, after, values, limit=None):
    """The SQL and arguments that read one query key's readings after
    `after` (None: from its start) in time order, at most `limit` (None:
    all) for a key without a select; the value itself, or with values=False
    its length: plain SQL that both stores run."""
    point_id, conditions, select = key[:3]
    sql = "SELECT instant, offset_min, %s FROM {t} WHERE point_id = ?" % ("value" if values else "length(value)")
    args = [point_id]
    for name, instant in conditions:
        sql += " AND instant %s ?" % OPERATORS[name]
        args.append(instant)
    if after is not None:
        sql += " AND instant > ?"
        args.append(after)
    if select == "maximum":
        sql += " ORDER BY instant DESC LIMIT 1"
    elif select == "minimum":
        sql += " ORDER BY instant LIMIT 1"
    elif limit is not None:
        sql += " ORDER BY instant LIMIT %d" % limit
    else:
        sql += " ORDER BY instant"
    return _dialect(sql, table, mark), args


def read_point(execute, table, mark, point_id, start, end, columns, offset, limit):
    """A point's PointView (see Snapshot.point) through `execute`, a
    connection's execute, on `table` with the parameter mark `mark`
    ("?" or "%s"): plain SQL that both stores run."""
    def sql(text):
        return _dialect(text, table, mark)

    first, last = execute(sql("SELECT MIN(instant), MAX(instant) FROM {t} WHERE point_id = ?"),
                          (point_id,)).fetchone()
    if first is None:
        return None
    zone = execute(sql("SELECT offset_min FROM {t} WHERE point_id = ? AND instant = ?"),
                   (point_id, last)).fetchone()[0]
    where, args = " FROM {t} WHERE point_id = ?", [point_id]
    if start is not None:
        where += " AND instant >= ?"
        args.append(start)
    if end is not None:
        where += " AND instant <= ?"
        args.append(end)
    start = first if start is None else start
    end = last if end is None else end
    cursor = execute(sql("SELECT instant, value" + where + " ORDER BY instant"), args)
    try:
        count, not_numbers, series = _reduce(cursor, float(start), float(end), columns)
    finally:
        cursor.close()
    rows = execute(sql("SELECT instant, offset_min, value" + where + " ORDER BY instant LIMIT ? OFFSET ?"),
                   args + [limit, offset]).fetchall()
    return PointView(first, last, zone, start, end, count, not_numbers, series, rows)


def _reduce(rows, x0, x1, columns):
    """(readings, readings that are not numbers, reduced series) of rows of
    (instant, value) in time order, within x0..x1 seconds.

    The range is cut into `columns` columns (one per pixel of the chart),
    and of each column's numbers only the first, the last, the lowest and
    the highest are kept: a line through them draws at that width exactly
    as one through every reading would, with each spike in place, from at
    most four points a column however many readings there are.
    """
    scale = columns / (x1 - x0) if x1 > x0 else 0.0
    kept = {}  # column -> [first, last, lowest, highest], each (x, value)
    count = not_numbers = 0
    for instant, value in rows:
        count += 1
        if _NUMBER.fullmatch(value) is None:
            not_numbers += 1
            continue
        number = float(value)
        if not math.isfinite(number):  # 1e999
            not_numbers += 1
            continue
        point = (float(instant), number)
        column = min(int((point[0] - x0) * scale), columns - 1)
        four = kept.get(column)
        if four is None:
            kept[column] = [point, point, point, point]
            continue
        four[1] = point
        if number < four[2][1]:
            four[2] = point
        elif number > four[3][1]:
            four[3] = point
    series = []
    for column in sorted(kept):
        series.extend(sorted(set(kept[column])))
    return count, not_numbers, series
