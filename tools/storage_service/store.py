"""The readings, in one SQLite file.

SQLite runs in WAL mode. Every write goes through one writer thread, which
commits the writes waiting for it together (group commit): one fsync covers
them all, and each write is answered only after the commit that holds it,
so an answered write survives the process being killed and, as far as the
disk keeps its promise to fsync, the machine losing power. A write is stored
all or nothing: its readings are one savepoint inside the group's
transaction. Queries run alongside in a few reader threads, each with a
connection of its own, and see only committed writes.
"""

import concurrent.futures
import queue
import sqlite3
import threading

from .messages import POINT_NOT_FOUND, FiapError, instant_key, make_cursor

SCHEMA_VERSION = 2

# Writes committed together at most; more wait for the next commit.
MAX_GROUP = 512

_STOP = object()


def _instant_of_millis(epoch_ms):
    """The instant key of a first-version row (milliseconds since 1970, UTC)."""
    seconds, millis = divmod(epoch_ms, 1000)
    return instant_key(seconds, ("%03d" % millis).rstrip("0"))


class Store:
    # What its operations raise when the database fails.
    Error = sqlite3.Error

    def __init__(self, path, readers=4):
        self.path = path
        self.writer = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        try:
            self._prepare()
        except sqlite3.Error:
            self.writer.close()
            raise
        self.pending = queue.SimpleQueue()
        self.writer_thread = threading.Thread(target=self._write_loop, name="store-writer", daemon=True)
        self.writer_thread.start()
        self.local = threading.local()
        self.reader_connections = []
        self.reader_lock = threading.Lock()
        self.readers = concurrent.futures.ThreadPoolExecutor(max_workers=readers, thread_name_prefix="store-reader")

    def _prepare(self):
        db = self.writer
        db.execute("PRAGMA busy_timeout = 10000")
        mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise sqlite3.OperationalError("the database cannot be put in WAL mode (it is in %s mode)" % mode)
        # FULL: each commit is synced to the disk before its writes are answered.
        db.execute("PRAGMA synchronous = FULL")
        columns = [row[1] for row in db.execute("PRAGMA table_info(reading)")]
        db.execute("BEGIN IMMEDIATE")
        try:
            if "epoch_ms" in columns:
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
            if "epoch_ms" in columns:
                db.execute("INSERT INTO reading SELECT point_id, instant_of_millis(epoch_ms), offset_min, value"
                           " FROM reading_v1")
                db.execute("DROP TABLE reading_v1")
            db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    # --- writes -------------------------------------------------------------

    def submit_write(self, readings):
        """Queue a write; the returned future is done once it is committed."""
        done = concurrent.futures.Future()
        self.pending.put((readings, done))
        return done

    def _write_loop(self):
        while True:
            item = self.pending.get()
            if item is _STOP:
                return
            group = [item]
            stop = False
            while len(group) < MAX_GROUP:
                try:
                    item = self.pending.get_nowait()
                except queue.Empty:
                    break
                if item is _STOP:
                    stop = True
                    break
                group.append(item)
            self._commit(group)
            if stop:
                return

    def _commit(self, group):
        db = self.writer
        outcomes = []
        try:
            db.execute("BEGIN IMMEDIATE")
            for readings, done in group:
                db.execute("SAVEPOINT one_write")
                try:
                    # A reading for a stored point and instant replaces it.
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
            outcomes = [(done, exc) for _, done in group]
        for done, exc in outcomes:
            if exc is None:
                done.set_result(None)
            else:
                done.set_exception(exc)

    # --- queries ------------------------------------------------------------

    def submit_query(self, query, page_cap):
        """Run a query in a reader thread; the future gives (results, cursor)."""
        return self.readers.submit(self._query, query, page_cap)

    def _reader(self):
        db = getattr(self.local, "db", None)
        if db is None:
            db = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
            db.execute("PRAGMA busy_timeout = 10000")
            db.execute("PRAGMA query_only = ON")
            self.local.db = db
            with self.reader_lock:
                self.reader_connections.append(db)
        return db

    def _query(self, query, page_cap):
        """One page of a query: ([(key, rows)], cursor of the next page or None).

        A page holds at most acceptableSize readings (and never more than
        the service's cap). The cursor names the key where the page ended
        and the instant of its last reading answered; the next page goes on
        after it, so readings written in between at later instants are
        answered too, and none is answered twice.
        """
        db = self._reader()
        size = min(query.acceptable_size or page_cap, page_cap)
        db.execute("BEGIN")  # one snapshot for the whole page
        try:
            for key in query.keys:
                if db.execute("SELECT 1 FROM reading WHERE point_id = ? LIMIT 1", (key.point_id,)).fetchone() is None:
                    raise FiapError(POINT_NOT_FOUND, "point %s has no readings" % key.point_id)
            first, after = query.start
            results, remaining = [], size
            for index in range(first, len(query.keys)):
                key = query.keys[index]
                since = after if index == first else None
                if key.select is not None and since is not None:
                    continue  # its one reading was answered already
                rows = self._select(db, key, since, remaining + 1)
                if len(rows) > remaining:
                    rows = rows[:remaining]
                    if rows:
                        results.append((key, rows))
                    return results, make_cursor(index, rows[-1][0] if rows else since)
                results.append((key, rows))
                remaining -= len(rows)
            return results, None
        finally:
            db.execute("COMMIT")

    @staticmethod
    def _select(db, key, since, limit):
        sql = "SELECT instant, offset_min, value FROM reading WHERE point_id = ?"
        args = [key.point_id]
        for operator, instant in key.conditions:
            sql += " AND instant %s ?" % operator
            args.append(instant)
        if since is not None:
            sql += " AND instant > ?"
            args.append(since)
        if key.select == "maximum":
            sql += " ORDER BY instant DESC LIMIT 1"
        elif key.select == "minimum":
            sql += " ORDER BY instant LIMIT 1"
        else:
            sql += " ORDER BY instant LIMIT ?"
            args.append(limit)
        return db.execute(sql, args).fetchall()

    # --- end ----------------------------------------------------------------

    def close(self):
        """Commit what is queued, then close every connection."""
        self.pending.put(_STOP)
        self.writer_thread.join()
        self.readers.shutdown(wait=True)
        for db in self.reader_connections:
            db.close()
        self.writer.close()
