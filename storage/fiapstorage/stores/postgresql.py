"""The readings in PostgreSQL, for one service process or several on the
same database. The same interface as the SQLite store (base.py).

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

import concurrent.futures
import contextlib
import threading

import psycopg
from psycopg import errors
from psycopg.conninfo import conninfo_to_dict

from . import base
from .base import StoreError, settle
from .sql import key_select, points_select, read_point

# The version of the tables below, kept in fiap_storage_version.
SCHEMA_VERSION = 1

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


class PgStore(base.StoreBase):
    # What its operations raise when the database fails.
    Error = psycopg.Error
    OperationalError = psycopg.OperationalError

    def __init__(self, url, readers=4, create=True):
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
            self._prepare(create)
        except psycopg.Error as exc:
            self.writer.close()
            raise StoreError("cannot use %s: %s" % (self.name, _first_line(exc))) from None
        except StoreError:
            self.writer.close()
            raise
        self._start(readers)

    def _connect(self):
        return psycopg.connect(self.url, autocommit=True, **self.options)

    def _prepare(self, create):
        db = self.writer
        with db.transaction():
            db.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK,))
            # Made only where missing: a role that may write readings but
            # not make tables can run the service once they are made.
            if db.execute("SELECT to_regclass('fiap_storage_version')").fetchone()[0] is None:
                if not create:
                    raise StoreError("%s holds no readings of this service" % self.name)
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
            settle(done, exc)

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

    def _commit_staged(self, group):
        # Each staged write is copied over in a statement of its own.
        for item in group:
            self._copy_staged(*item)

    def _copy_staged(self, write, readings, done):
        exc = None
        try:
            if write.connection is not self.writer:
                raise psycopg.OperationalError("the connection that held the staged readings was lost")
            write.stage(readings)
            self._execute(COPY_STAGED % write.table, ())
        except Exception as failure:  # the writer thread must outlive any failure
            exc = failure
        write.drop_staged()
        settle(done, exc)

    # --- reads --------------------------------------------------------------

    def _open_snapshot(self):
        db = self._idle_reader()
        if db is None:
            db = self._connect()
            db.autocommit = False
            db.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
            db.read_only = True
        return Snapshot(self, db)

    @staticmethod
    def _end_read(db):
        db.rollback()  # it only read

    def prune(self, before, prefix=""):
        """Removes the readings before `before` of the points whose ids
        begin with `prefix`, on a connection of its own in a thread of its
        own (other writes go on beside it), then vacuums the table so that
        their rows' space is used again, and what lies at its end given
        back. The future gives the number of readings removed."""
        done = concurrent.futures.Future()

        def run():
            try:
                with self._connect() as db:
                    removed = db.execute(
                        "DELETE FROM fiap_reading WHERE instant < %s AND left(point_id, length(%s)) = %s",
                        (before, prefix, prefix)).rowcount
                    db.execute("VACUUM fiap_reading")
            except Exception as exc:
                done.set_exception(exc)
            else:
                done.set_result(removed)

        threading.Thread(target=run, name="store-prune", daemon=True).start()
        return done

    @contextlib.contextmanager
    def export(self, point_ids=(), start=None, end=None):
        with self._connect() as db:
            db.autocommit = False
            db.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
            db.read_only = True
            with db.transaction():
                missing = None
                if point_ids:
                    row = db.execute(FIRST_MISSING, (list(dict.fromkeys(point_ids)),)).fetchone()
                    missing = None if row is None else row[0]
                yield base.Export(missing, self._export_rows(db, point_ids, start, end))

    @staticmethod
    def _export_rows(db, point_ids, start, end):
        where, args = "", []
        if start is not None:
            where, args = where + " AND instant >= %s", args + [start]
        if end is not None:
            where, args = where + " AND instant < %s", args + [end]
        sql = "SELECT point_id, instant, offset_min, value FROM fiap_reading WHERE true" + where
        if point_ids:
            queries = [(sql + " AND point_id = %s ORDER BY instant", args + [p]) for p in dict.fromkeys(point_ids)]
        else:
            queries = [(sql + " ORDER BY point_id, instant", args)]
        for n, (query, query_args) in enumerate(queries):
            # A server-side cursor: the readings come FETCH_ROWS at a time.
            with db.cursor(name="export_%d" % n) as cursor:
                cursor.itersize = FETCH_ROWS
                cursor.execute(query, query_args)
                yield from cursor

    def backup(self, path):
        raise StoreError(base.NO_PG_BACKUP)

    def health(self):
        """Checks in a thread of its own, on a connection of its own, that
        the database answers; the future raises psycopg.Error when it does not."""
        return self.checker.submit(self._health)

    def _health(self):
        if not self.writer_thread.is_alive():
            raise psycopg.OperationalError("the writer thread has stopped")
        with self._connect() as db:
            db.execute("SELECT 1 FROM fiap_reading LIMIT 1").fetchall()



class WriteBatch(base.WriteBatch):
    """A write whose batches are staged in a temporary table of the
    writer's connection, numbered so that the last reading of a point and
    instant wins when they are copied over."""

    def __init__(self, store, write_id):
        super().__init__(store, write_id)
        self.table = "staged_%d" % write_id
        # Touched by the writer thread only: the connection whose temporary
        # table holds the staged readings, and how many there are.
        self.connection = None
        self.count = 0

    def _stage(self, readings):
        if self.staged and self.connection is not self.store.writer:
            raise psycopg.OperationalError("the connection that held the staged readings was lost")
        self.stage(readings)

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

    def _drop(self):
        if self.connection is self.store.writer and not self.connection.closed:
            self.connection.execute("DROP TABLE IF EXISTS pg_temp.%s" % self.table)


class Snapshot(base.Snapshot):
    """A read-only transaction on a reader connection of its own."""

    def _missing(self, point_ids):
        row = self.db.execute(FIRST_MISSING, (list(point_ids),)).fetchone()
        return None if row is None else row[0]

    def _rows(self, key, after, values):
        """The key's readings after `after` in time order, fetched
        FETCH_ROWS at a time."""
        while True:
            rows = self.db.execute(*key_select("fiap_reading", "%s", key, after, values, FETCH_ROWS)).fetchall()
            yield from rows
            if key[2] is not None or len(rows) < FETCH_ROWS:
                return
            after = rows[-1][0]

    def _points(self, start, skip, limit, chars):
        return self.db.execute(*points_select("fiap_reading", "%s", start, skip, limit, chars)).fetchall()

    def _point(self, point_id, start, end, columns, offset, limit, chars, series_chars):
        return read_point(self.db.execute, "fiap_reading", "%s", point_id, start, end, columns, offset, limit, chars,
                          series_chars)

    def close(self):
        if not self.closed and self.db.closed:
            self.closed = True
            return  # broken: the next snapshot opens another
        super().close()
