"""The readings in PostgreSQL, for one service process or several on the
same database.

The database is named by a libpq connection URL (postgresql://...); what
the URL leaves out comes from libpq's own environment variables, password
file and service file, as for psql. A password is never written anywhere
by this module: what it says about the database names the host, port,
database and user only.

Writes. One writer thread, with a connection of its own, commits the
writes waiting for it together (group commit): the readings of every write
in the group go to the server in one statement, which is one transaction,
so the group is stored whole or not at all, and each write is answered only
after the commit that holds it. A reading for a point and instant already
stored is replaced; within a group, a later write wins over an earlier one,
as it would one after the other. The rows go in key order, so that two
service processes whose groups touch the same readings take their row
locks in the same order rather than wait on each other. Should the group's
statement fail, each of its writes is tried alone, so that a write the
server refuses fails alone.

Queries run in a few reader threads, each page in a read-only transaction
of its own (one snapshot for the page), and see only committed writes: a
query through any service process on the database sees every write that
any of them has answered.

A connection that breaks is opened again for the next group or page; the
writes and queries in hand when it broke are answered with the failure.
"""

import concurrent.futures
import queue
import threading

import psycopg
from psycopg import errors
from psycopg.conninfo import conninfo_to_dict

from .messages import POINT_NOT_FOUND, FiapError, make_cursor

# The version of the tables below, kept in fiap_storage_version.
SCHEMA_VERSION = 1

# Writes committed together at most; more wait for the next commit.
MAX_GROUP = 512

# A group that meets another transaction in a deadlock or a serialization
# failure was rolled back whole, and is sent again this many times.
RETRIES = 3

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

STORE_ROWS = (
    "INSERT INTO fiap_reading (point_id, instant, offset_min, value)"
    " SELECT * FROM unnest(%s::text[], %s::text[], %s::integer[], %s::text[])"
    " ON CONFLICT (point_id, instant) DO UPDATE SET offset_min = excluded.offset_min, value = excluded.value"
)

FIRST_MISSING = (
    "SELECT k.point_id FROM unnest(%s::text[]) WITH ORDINALITY AS k(point_id, n)"
    " WHERE NOT EXISTS (SELECT 1 FROM fiap_reading r WHERE r.point_id = k.point_id)"
    " ORDER BY k.n LIMIT 1"
)

_STOP = object()


class PgStoreError(Exception):
    """A database the service cannot open or must not run on."""


def describe(params):
    """Where a connection goes, without its password."""
    return "postgresql://%s@%s:%s/%s" % (params.get("user", ""), params.get("host", ""),
                                         params.get("port", ""), params.get("dbname", ""))


class PgStore:
    # What its operations raise when the database fails.
    Error = psycopg.Error

    def __init__(self, url, readers=4):
        try:
            params = conninfo_to_dict(url)
        except psycopg.Error:
            # libpq's message quotes the part it cannot read, which may be
            # the password.
            raise PgStoreError("the database URL cannot be read (see libpq's connection URIs)") from None
        self.name = describe(params)
        self.url = url
        self.options = {k: v for k, v in CONNECTION_DEFAULTS.items() if k not in params}
        try:
            self.writer = self._connect()
        except psycopg.Error as exc:
            raise PgStoreError("cannot connect to %s: %s" % (self.name, _first_line(exc))) from None
        try:
            self._prepare()
        except psycopg.Error as exc:
            self.writer.close()
            raise PgStoreError("cannot use %s: %s" % (self.name, _first_line(exc))) from None
        except PgStoreError:
            self.writer.close()
            raise
        self.pending = queue.SimpleQueue()
        self.writer_thread = threading.Thread(target=self._write_loop, name="store-writer", daemon=True)
        self.writer_thread.start()
        self.idle_readers = []
        self.reader_lock = threading.Lock()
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
                    raise PgStoreError("%s holds a table fiap_reading without fiap_storage_version: "
                                       "not made by this service" % self.name)
                db.execute("CREATE TABLE fiap_storage_version (version integer NOT NULL)")
                db.execute(CREATE_READINGS)
                db.execute("INSERT INTO fiap_storage_version VALUES (%s)", (SCHEMA_VERSION,))
            version = db.execute("SELECT max(version) FROM fiap_storage_version").fetchone()[0]
            if version != SCHEMA_VERSION:
                raise PgStoreError("%s holds readings of schema version %s; this service knows version %d"
                                   % (self.name, version, SCHEMA_VERSION))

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
        try:
            self._store([readings for readings, _ in group])
            outcomes = [(done, None) for _, done in group]
        except Exception as exc:  # the writer thread must outlive any failure
            if len(group) == 1 or self.writer.closed:
                outcomes = [(done, exc) for _, done in group]
            else:
                outcomes = []
                for readings, done in group:
                    try:
                        self._store([readings])
                        outcomes.append((done, None))
                    except Exception as one:
                        outcomes.append((done, one))
        for done, exc in outcomes:
            if exc is None:
                done.set_result(None)
            else:
                done.set_exception(exc)

    def _store(self, writes):
        latest = {}
        for readings in writes:
            for reading in readings:
                latest[reading[:2]] = reading
        if not latest:
            return
        rows = sorted(latest.values())
        columns = [list(column) for column in zip(*rows)]
        if self.writer.closed:
            self.writer = self._connect()
        for attempt in range(RETRIES + 1):
            try:
                # In autocommit mode one statement is one transaction.
                self.writer.execute(STORE_ROWS, columns)
                return
            except (errors.DeadlockDetected, errors.SerializationFailure):
                if attempt == RETRIES:
                    raise

    # --- queries ------------------------------------------------------------

    def submit_query(self, query, page_cap):
        """Run a query in a reader thread; the future gives (results, cursor)."""
        return self.readers.submit(self._query, query, page_cap)

    def _reader(self):
        with self.reader_lock:
            if self.idle_readers:
                return self.idle_readers.pop()
        db = self._connect()
        db.autocommit = False
        db.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
        db.read_only = True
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
        try:
            with db.transaction():
                return self._page(db, query, page_cap)
        finally:
            if db.closed:
                db.close()  # broken: the next page opens another
            else:
                with self.reader_lock:
                    self.idle_readers.append(db)

    def _page(self, db, query, page_cap):
        size = min(query.acceptable_size or page_cap, page_cap)
        missing = db.execute(FIRST_MISSING, ([key.point_id for key in query.keys],)).fetchone()
        if missing is not None:
            raise FiapError(POINT_NOT_FOUND, "point %s has no readings" % missing[0])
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

    @staticmethod
    def _select(db, key, since, limit):
        # The operators come from the service's own table of conditions.
        sql = "SELECT instant, offset_min, value FROM fiap_reading WHERE point_id = %s"
        args = [key.point_id]
        for operator, instant in key.conditions:
            sql += " AND instant %s %%s" % operator
            args.append(instant)
        if since is not None:
            sql += " AND instant > %s"
            args.append(since)
        if key.select == "maximum":
            sql += " ORDER BY instant DESC LIMIT 1"
        elif key.select == "minimum":
            sql += " ORDER BY instant LIMIT 1"
        else:
            sql += " ORDER BY instant LIMIT %s"
            args.append(limit)
        return db.execute(sql, args).fetchall()

    # --- end ----------------------------------------------------------------

    def close(self):
        """Commit what is queued, then close every connection."""
        self.pending.put(_STOP)
        self.writer_thread.join()
        self.readers.shutdown(wait=True)
        for db in self.idle_readers:
            db.close()
        self.writer.close()


def _first_line(exc):
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__
