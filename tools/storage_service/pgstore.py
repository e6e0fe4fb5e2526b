"""The readings in PostgreSQL, for one service process or several on the
same database. The same interface as the SQLite store (store.py).

The database is named by a libpq connection URL (postgresql://...); what
the URL leaves out comes from libpq's own environment variables, password
file and service file, as for psql. A password is never written anywhere
by this module: what it says about the database names the host, port,
database and user only.

Writes. One writer thread, with a connection of its own, commits the
writes waiting for it together (group commit): the readings of every small
write in the group go to the server in one statement, which is one
transaction, so the group is stored whole or not at all, and each write is
answered only after the commit that holds it. A reading for a point and
instant already stored is replaced; within a group, a later reading wins
over an earlier one, as it would one after the other. Rows go in key
order, so that two service processes whose writes touch the same readings
take their row locks in the same order rather than wait on each other.
Should the group's statement fail, each of its writes is tried alone, so
that a write the server refuses fails alone. A large write arrives in
batches (begin_write, add, then commit or discard), staged in a temporary
table of the writer's connection, and is copied over in one statement of
its own when it is committed.

Reads. A Snapshot is one read-only transaction (repeatable read) on a
reader connection, held from its first read to close(): it sees only
committed writes, so a query through any service process on the database
sees every write that any of them has answered. Readings are fetched a
bounded number at a time, never a key's whole series at once.

A connection that breaks is opened again for the next group, batch or
snapshot; the writes and queries in hand when it broke fail, and the
service answers them with SERVER_ERROR.
"""

import collections
import concurrent.futures
import itertools
import threading

import psycopg
from psycopg import errors
from psycopg.conninfo import conninfo_to_dict

from .store import OPERATORS, Scan, StoreError, points_sql, read_point

# The version of the tables below, kept in fiap_storage_version.
SCHEMA_VERSION = 1

# Writes committed together at most; more wait for the next commit.
MAX_GROUP = 512

# A statement that meets another transaction in a deadlock or a
# serialization failure was rolled back whole, and is sent again this many
# times.
RETRIES = 3

# Readings fetched from the server at a time by a scan.
FETCH_ROWS = 256

# Held while the tables are made, so that service processes starting
# together make them once ("FIAP" in ASCII).
SCHEMA_LOCK = 0x46494150

# Defaults for what the URL does not say.
CONNECTION_DEFAULTS = {"connect_timeout": "10", "fallback_application_name": "fiap_storage"}

# Readings are compared and ordered as bytes (the instant keys sort as
# their instants only so), whatever the database's own collation.
CREATE_READINGS = (
    "CREATE TABLE fiap_reading ("
    " point_id text COLLATE \"C\" NOT NULL,"
    " instant text COLLATE \"C\" NOT NULL,"
    " offset_min integer NOT NULL,"
    " value text NOT NULL,"
    " PRIMARY KEY (point_id, instant))"
)

REPLACE = (" ON CONFLICT (point_id, instant) DO UPDATE"
           " SET offset_min = excluded.offset_min, value = excluded.value")

STORE_ROWS = (
    "INSERT INTO fiap_reading (point_id, instant, offset_min, value)"
    " SELECT * FROM unnest(%s::text[], %s::text[], %s::integer[], %s::text[])" + REPLACE
)

# The staged readings, the last of each point and instant, in key order.
COPY_STAGED = (
    "INSERT INTO fiap_reading (point_id, instant, offset_min, value)"
    " SELECT DISTINCT ON (point_id, instant) point_id, instant, offset_min, value FROM pg_temp.%s"
    " ORDER BY point_id, instant, seq DESC" + REPLACE
)

FIRST_MISSING = (
    "SELECT k.point_id FROM unnest(%s::text[]) WITH ORDINALITY AS k(point_id, n)"
    " WHERE NOT EXISTS (SELECT 1 FROM fiap_reading r WHERE r.point_id = k.point_id)"
    " ORDER BY k.n LIMIT 1"
)


def describe(params):
    """Where a connection goes, without its password."""
    where = params.get("host", "") + (":" + params["port"] if "port" in params else "")
    text = "postgresql://%s%s/%s" % (params["user"] + "@" if "user" in params else "", where,
                                     params.get("dbname", ""))
    return text + (" (service %s)" % params["service"] if "service" in params else "")


def _first_line(exc):
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _columns(rows):
    """Rows as the four arrays of STORE_ROWS."""
    return [list(column) for column in zip(*rows)]


class PgStore:
    # What its operations raise when the database fails.
    Error = psycopg.Error

    def __init__(self, url, readers=4):
        try:
            params = conninfo_to_dict(url)
        except psycopg.Error:
            # libpq's message quotes the part it cannot read, which may be
            # the password.
            raise StoreError("the database URL cannot be read (see libpq's connection URIs)") from None
        self.name = describe(params)
        self.url = url
        self.options = {k: v for k, v in CONNECTION_DEFAULTS.items() if k not in params}
        try:
            self.writer = self._connect()
        except psycopg.Error as exc:
            raise StoreError("cannot connect to %s: %s" % (self.name, _first_line(exc))) from None
        try:
            self._prepare()
        except psycopg.Error as exc:
            self.writer.close()
            raise StoreError("cannot use %s: %s" % (self.name, _first_line(exc))) from None
        except StoreError:
            self.writer.close()
            raise
        self.write_ids = itertools.count(1)
        self.lock = threading.Condition()
        self.commits = collections.deque()  # (write, readings, future)
        self.work = collections.deque()  # staging and discards: callables
        self.stopping = False
        self.writer_thread = threading.Thread(target=self._write_loop, name="store-writer", daemon=True)
        self.writer_thread.start()
        self.idle_readers = []
        self.readers_lock = threading.Lock()
        self.reader_count = readers
        self.readers = concurrent.futures.ThreadPoolExecutor(max_workers=readers, thread_name_prefix="store-reader")

    def _connect(self):
        return psycopg.connect(self.url, autocommit=True, **self.options)

    def _prepare(self):
        db = self.writer
        with db.transaction():
            db.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK,))
            # Made only where missing: a role that may write readings but
            # not make tables can run the service once they are made.
            if db.execute("SELECT to_regclass('fiap_storage_version')").fetchone()[0] is None:
                if db.execute("SELECT to_regclass('fiap_reading')").fetchone()[0] is not None:
                    raise StoreError("%s holds a table fiap_reading without fiap_storage_version: "
                                     "not made by this service" % self.name)
                db.execute("CREATE TABLE fiap_storage_version (version integer NOT NULL)")
                db.execute(CREATE_READINGS)
                db.execute("INSERT INTO fiap_storage_version VALUES (%s)", (SCHEMA_VERSION,))
            version = db.execute("SELECT max(version) FROM fiap_storage_version").fetchone()[0]
            if version != SCHEMA_VERSION:
                raise StoreError("%s holds readings of schema version %s; this service knows version %d"
                                 % (self.name, version, SCHEMA_VERSION))

    def _writer(self):
        """The writer's connection, opened again if it broke."""
        if self.writer.closed:
            self.writer = self._connect()
        return self.writer

    # --- writes -------------------------------------------------------------

    def begin_write(self):
        return WriteBatch(self, next(self.write_ids))

    def _queue(self, queue, item):
        with self.lock:
            if self.stopping:
                raise psycopg.OperationalError("the store is closing")
            queue.append(item)
            self.lock.notify()

    def _write_loop(self):
        while True:
            with self.lock:
                while not self.commits and not self.work and not self.stopping:
                    self.lock.wait()
                if not self.commits and (self.stopping or not self.work):
                    return
                group = [self.commits.popleft() for _ in range(min(MAX_GROUP, len(self.commits)))]
                task = self.work.popleft() if self.work and not self.stopping else None
            # Small writes are committed before a large one is copied over.
            self._commit([item for item in group if not item[0].staged])
            for item in group:
                if item[0].staged:
                    self._commit_staged(*item)
            if task is not None:
                task()

    def _commit(self, group):
        if not group:
            return
        try:
            self._store([readings for _, readings, _ in group])
            outcomes = [(done, None) for _, _, done in group]
        except Exception as exc:  # the writer thread must outlive any failure
            if len(group) == 1 or self.writer.closed:
                outcomes = [(done, exc) for _, _, done in group]
            else:
                outcomes = []
                for _, readings, done in group:
                    try:
                        self._store([readings])
                        outcomes.append((done, None))
                    except Exception as one:
                        outcomes.append((done, one))
        for done, exc in outcomes:
            _settle(done, exc)

    def _store(self, writes):
        latest = {}
        for readings in writes:
            for reading in readings:
                latest[reading[:2]] = reading
        if latest:
            self._execute(STORE_ROWS, _columns(sorted(latest.values())))

    def _execute(self, sql, args):
        # In autocommit mode one statement is one transaction.
        for attempt in range(RETRIES + 1):
            try:
                return self._writer().execute(sql, args)
            except (errors.DeadlockDetected, errors.SerializationFailure):
                if attempt == RETRIES:
                    raise

    def _commit_staged(self, write, readings, done):
        exc = None
        try:
            if write.connection is not self.writer:
                raise psycopg.OperationalError("the connection that held the staged readings was lost")
            write.stage(readings)
            self._execute(COPY_STAGED % write.table, ())
        except Exception as failure:  # the writer thread must outlive any failure
            exc = failure
        write.drop_staged()
        _settle(done, exc)

    # --- reads --------------------------------------------------------------

    def snapshot(self):
        """A future of a Snapshot; its view is taken at its first read."""
        return self.readers.submit(self._open_snapshot)

    def _open_snapshot(self):
        with self.readers_lock:
            db = self.idle_readers.pop() if self.idle_readers else None
        if db is None:
            db = self._connect()
            db.autocommit = False
            db.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
            db.read_only = True
        return Snapshot(self, db)

    def _return_reader(self, db):
        try:
            db.rollback()  # it only read
        except psycopg.Error:
            db.close()
            return
        with self.readers_lock:
            if len(self.idle_readers) < self.reader_count:
                self.idle_readers.append(db)
                return
        db.close()

    def health(self):
        """Checks in a reader thread, on a connection of its own, that the
        database answers; the future raises psycopg.Error when it does not."""
        return self.readers.submit(self._health)

    def _health(self):
        if not self.writer_thread.is_alive():
            raise psycopg.OperationalError("the writer thread has stopped")
        with self._connect() as db:
            db.execute("SELECT 1 FROM fiap_reading LIMIT 1").fetchall()

    # --- end ----------------------------------------------------------------

    def close(self):
        """Commits what is waiting to be committed, then closes every connection."""
        with self.lock:
            self.stopping = True
            self.lock.notify()
        self.writer_thread.join()
        self.readers.shutdown(wait=True)
        for db in self.idle_readers:
            db.close()
        self.writer.close()


def _settle(done, exc):
    if exc is None:
        done.set_result(None)
    else:
        done.set_exception(exc)


class WriteBatch:
    """One write, handed to the store in batches of readings
    [(point id, instant, offset, value)]; stored all or nothing at commit."""

    def __init__(self, store, write_id):
        self.store = store
        self.table = "staged_%d" % write_id
        # Touched by the writer thread only: the connection whose temporary
        # table holds the staged readings, and how many there are.
        self.staged = False
        self.connection = None
        self.count = 0

    def add(self, readings):
        """Stages readings; the future is done when they are staged."""
        done = concurrent.futures.Future()
        self.store._queue(self.store.work, lambda: self._add(readings, done))
        return done

    def _add(self, readings, done):
        try:
            if self.staged and self.connection is not self.store.writer:
                raise psycopg.OperationalError("the connection that held the staged readings was lost")
            self.stage(readings)
        except Exception as exc:
            done.set_exception(exc)
        else:
            done.set_result(None)

    def stage(self, readings):
        if not readings:
            return
        db = self.store._writer()
        if not self.staged:
            db.execute("CREATE TEMP TABLE %s (seq bigint, point_id text COLLATE \"C\", instant text COLLATE \"C\","
                       " offset_min integer, value text)" % self.table)
            self.staged = True
            self.connection = db
        seq = list(range(self.count, self.count + len(readings)))
        self.count += len(readings)
        db.execute("INSERT INTO pg_temp.%s SELECT * FROM unnest(%%s::bigint[], %%s::text[], %%s::text[],"
                   " %%s::integer[], %%s::text[])" % self.table, [seq] + _columns(readings))

    def commit(self, readings=()):
        """Stores what was staged and these readings; the future is done
        once they are committed."""
        done = concurrent.futures.Future()
        self.store._queue(self.store.commits, (self, readings, done))
        return done

    def discard(self):
        """Drops what was staged, for a write that will not be committed."""
        try:
            self.store._queue(self.store.work, self.drop_staged)
        except psycopg.Error:
            pass  # closing: temporary tables go with the connection

    def drop_staged(self):
        if self.staged:
            self.staged = False
            if self.connection is self.store.writer and not self.connection.closed:
                try:
                    self.connection.execute("DROP TABLE IF EXISTS pg_temp.%s" % self.table)
                except psycopg.Error:
                    pass


class Snapshot:
    """One consistent view of the readings, for one query answer. Its calls
    return futures and must be made one after another."""

    def __init__(self, store, db):
        self.store = store
        self.db = db
        self.closed = False

    def _run(self, function, *args):
        return self.store.readers.submit(function, *args)

    def missing(self, point_ids):
        """The first of these point ids that has no readings at all, or None."""
        return self._run(self._missing, point_ids)

    def _missing(self, point_ids):
        row = self.db.execute(FIRST_MISSING, (list(point_ids),)).fetchone()
        return None if row is None else row[0]

    def scan(self, keys, position, row_limit, byte_limit=None, key_limit=None, values=True):
        """Walks `keys`, each a tuple (point id, conditions, select, ...)
        with conditions ((name, instant), ...) and select None, "maximum" or
        "minimum", from `position` (key index, instant of the last reading
        answered, or None: the key's start); the future gives a
        Scan. It stops before the reading past row_limit rows (which may be
        0), past byte_limit bytes of values (after one row at least), or
        after key_limit keys."""
        return self._run(self._scan, keys, position, row_limit, byte_limit, key_limit, values)

    def _scan(self, keys, position, row_limit, byte_limit, key_limit, values):
        index, after = position
        stop_index = len(keys) if key_limit is None else min(len(keys), index + key_limit)
        groups, count, size = [], 0, 0
        while index < stop_index:
            key = keys[index]
            if key[2] is not None and after is not None:
                index, after = index + 1, None  # its one reading was answered already
                continue
            rows = []
            for row in self._rows(key, after, values):
                if count == row_limit or (byte_limit is not None and size >= byte_limit and count):
                    # A reading is left in this key: the scan ends after the last one taken.
                    if rows:
                        groups.append((index, rows))
                        after = rows[-1][0]
                    return Scan(groups, (index, after), count, False, True)
                rows.append(row)
                count += 1
                size += row[2] if not values else len(row[2])
            groups.append((index, rows))
            index, after = index + 1, None
        return Scan(groups, (index, after), count, index >= len(keys), False)

    def _rows(self, key, after, values):
        """The key's readings after `after` in time order, fetched
        FETCH_ROWS at a time."""
        while True:
            rows = self.db.execute(*self._select(key, after, values)).fetchall()
            yield from rows
            if key[2] is not None or len(rows) < FETCH_ROWS:
                return
            after = rows[-1][0]

    @staticmethod
    def _select(key, after, values):
        point_id, conditions, select = key[:3]
        sql = "SELECT instant, offset_min, %s FROM fiap_reading WHERE point_id = %%s" % (
            "value" if values else "length(value)")
        args = [point_id]
        for name, instant in conditions:
            sql += " AND instant %s %%s" % OPERATORS[name]
            args.append(instant)
        if after is not None:
            sql += " AND instant > %s"
            args.append(after)
        if select == "maximum":
            sql += " ORDER BY instant DESC LIMIT 1"
        elif select == "minimum":
            sql += " ORDER BY instant LIMIT 1"
        else:
            sql += " ORDER BY instant LIMIT %d" % FETCH_ROWS
        return sql, args

    def points(self):
        """As the SQLite store's Snapshot.points."""
        return self._run(lambda: self.db.execute(points_sql("fiap_reading")).fetchall())

    def point(self, point_id, start, end, columns, offset, limit):
        """As the SQLite store's Snapshot.point."""
        return self._run(read_point, self.db.execute, "fiap_reading", "%s", point_id, start, end, columns,
                         offset, limit)

    def close(self):
        if not self.closed:
            self.closed = True
            if self.db.closed:
                return  # broken: the next snapshot opens another
            try:
                self._run(self.store._return_reader, self.db)
            except RuntimeError:  # the store is closing
                self.db.close()
