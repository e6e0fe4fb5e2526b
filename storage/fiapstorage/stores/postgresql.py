"""The readings in PostgreSQL, for one service process or several on the
same database. The same interface as the SQLite store (base.py).

The database is named by a libpq connection URL (postgresql://...); what
the URL leaves out comes from libpq's own environment variables, password
file and service file, as for psql. A password is never written anywhere
by this module: what it says about the database names the host, port,
database and user only.

Writes. Two writer threads commit the writes, each on a connection of its
own: the small writes' thread the writes of SMALL_WRITE readings at most
handed over whole (a gateway's), and the writer thread every other write
(an import's, of thousands of readings) and the store's work between
commits, so that a small write does not wait for a large write's statement
(but where it replaces a reading that statement writes, or makes a new
month's partitions). Each thread commits the writes waiting for it
together (group commit): the readings of every write in the group that was
not staged go to the server in one statement, which is one transaction, so
the group is stored whole or not at all, and each write is answered only
after the commit that holds it. Each thread commits its writes in the
order they came, and a write answered before another is sent was committed
before it, whichever thread takes either: the later wins. A small write
and a large one in hand at once may be committed in either order, as the
writes of two service processes on one database are. A reading for a point
and instant already stored is replaced; within a group, a later reading
wins over an earlier one, as it would one after the other. Rows go in key
order, so that two service processes (or the two writer threads) whose
writes touch the same readings take their row locks in the same order rather than wait on each other.
Should the group's statement fail, each of its writes is tried alone, so
that a write the server refuses fails alone. A large write arrives in
batches (begin_write, add, then commit or discard), staged in a temporary
table of the writer's connection, and is copied over in one statement of
its own when it is committed.

Compaction. A thread of its own, on a connection of its own (so that no
write waits for it), packs the rows of each point's hours before the hour
of its newest row into blocks (blocks.py), one row of fiap_block an hour,
a bounded part at a time, each part one
transaction that writes the blocks and deletes their rows (see
_compact_part); a row written later into an hour compacted already is
taken into its block by the next part. One front compacts at a time, under
an advisory lock; the others try again a moment later. Every read merges a
point's rows and blocks, a row winning over a block's reading of its
instant, so a reading is found whichever side of a compaction it lies.

Reads. A Snapshot is one read-only transaction (repeatable read) on a
reader connection, held from its first read to close(): it sees only
committed writes, so a query through any service process on the database
sees every write that any of them has answered. Readings are fetched a
bounded number of rows and blocks at a time, never a key's whole series at
once.

A connection that breaks is opened again for the next group, batch or
snapshot; the writes and queries in hand when it broke fail, and the
service answers them with SERVER_ERROR.
"""

import bisect
import collections
import concurrent.futures
import contextlib
import itertools
import re
import threading
import time

import psycopg
from psycopg import errors, sql
from psycopg.conninfo import conninfo_to_dict

from . import base, blocks
from .base import StoreError, settle
from ..instant import instant_key
from .base import COUNTED_UP_TO, LISTED_COUNT_UP_TO, SERIES_ROWS, PointView
from .sql import OPERATORS
# The SQLite store's bounds of what a block takes, its instant keys split
# as blocks keep them, its cache of decoded blocks with its bounds, its
# comparisons of split instants, its sampling of a long range for a chart,
# and its snapshot's reads over blocks: the two stores' blocks are the same.
from .sqlite import (_COMPARE, BLOCK_READINGS, LONG_VALUE, POINT_DECODED_BYTES, BlockSnapshot, Decoded,
                     block_periods, join_instant, period_within, sampled_rows, split_instant, value_column)

# The version of the tables below, kept in fiap_storage_version: 1 kept
# each reading's point id beside it, in fiap_reading; 2 keeps each id once;
# 3 adds fiap_block, the readings of past hours compacted.
SCHEMA_VERSION = 3

# A write of this many readings at most, handed over whole (not in
# batches), is committed by the small writes' thread. A gateway writes a
# few readings at a time, and a group of such writes is one statement of a
# few milliseconds, whereas an import's write of thousands of readings
# takes a statement of a tenth of a second or more: kept apart, the
# gateway's write waits for neither that statement nor a group that holds
# one. Low enough that the small writes' groups stay short statements.
SMALL_WRITE = 64

# A statement that meets another transaction in a deadlock or a
# serialization failure was rolled back whole, and is sent again this many
# times.
RETRIES = 3

# Readings fetched from the server at a time by a scan: the first fetch of
# a read takes fewer (most reads want one reading, or the few of a range).
FETCH_ROWS = 256
FIRST_FETCH_ROWS = 16
# Blocks fetched at a time by a read, and by its first fetch.
FETCH_BLOCKS = 32
FIRST_FETCH_BLOCKS = 2

# Held while the tables are made, so that service processes starting
# together make them once ("FIAP" in ASCII).
SCHEMA_LOCK = 0x46494150
# Held while a partition of the readings is made or dropped ("FIAQ").
PARTITION_LOCK = 0x46494151
# Held by the front that compacts, and by retention, for the session
# ("FIAR"): one at a time rewrites blocks.
COMPACT_LOCK = 0x46494152

# Rows compacted into blocks in one transaction, about.
COMPACT_ROWS = 1024
# Points whose oldest and newest rows one statement looks up, and
# (point, hour)s whose rows and block one statement reads.
COMPACT_POINTS = 1000
COMPACT_PERIODS = 16
# Seconds before compaction is tried again when another front holds it,
# or after it failed.
COMPACT_RETRY_S = 1.0
# Rows that compaction deletes from a month's partition before that
# partition is vacuumed beside the writes, so that new rows take their
# space rather than the end of the file: the table of rows stays about as
# large as the rows of the hours not yet compacted.
VACUUM_ROWS = 20000

# Defaults for what the URL does not say.
CONNECTION_DEFAULTS = {"connect_timeout": "10", "fallback_application_name": "fiap_storage"}

# Each point's id is kept once, in fiap_point, under an integer key; each
# reading is a row of fiap_sample keyed by that key and its instant key
# (instant.py), until compaction packs the rows of each point's past hours
# into one row of fiap_block (blocks.py), keyed by the point and the hour
# (the period: whole seconds of the instant key / blocks.PERIOD_S).
# Instants are compared and ordered as bytes (the keys sort as their
# instants only so), whatever the database's own collation. Both tables
# are partitioned by a calendar month (UTC) of instants, made together
# before the first reading that falls in the month is written (there is no
# default partition): retention drops whole months. An hour never
# straddles two months.
CREATE_BLOCKS = (
    "CREATE TABLE fiap_block ("
    " point integer NOT NULL,"
    " period integer NOT NULL,"
    " readings integer NOT NULL,"
    " data bytea NOT NULL,"
    " PRIMARY KEY (point, period)) PARTITION BY RANGE (period)"
)
CREATE_SCHEMA = [
    "CREATE TABLE fiap_point ("
    " key integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,"
    " id text COLLATE \"C\" NOT NULL UNIQUE)",
    "CREATE TABLE fiap_sample ("
    " point integer NOT NULL,"
    " instant text COLLATE \"C\" NOT NULL,"
    " offset_min smallint NOT NULL,"
    " value text NOT NULL,"
    " PRIMARY KEY (point, instant)) PARTITION BY RANGE (instant)",
    CREATE_BLOCKS,
    # The readings not yet compacted, as version 1 kept them, for anyone
    # looking into the database with psql (the store reads blocks too).
    "CREATE VIEW fiap_reading (point_id, instant, offset_min, value) AS"
    " SELECT p.id, s.instant, s.offset_min, s.value FROM fiap_sample AS s JOIN fiap_point AS p ON p.key = s.point",
]

# The keys of points ids, made where missing: two service processes making
# the same point at once both come out with the one key.
MAKE_POINTS = ("INSERT INTO fiap_point (id) SELECT id FROM unnest(%s::text[]) AS n(id) ORDER BY id"
               " ON CONFLICT (id) DO NOTHING")
POINT_KEYS = "SELECT id, key FROM fiap_point WHERE id = ANY(%s::text[])"

REPLACE = (" ON CONFLICT (point, instant) DO UPDATE"
           " SET offset_min = excluded.offset_min, value = excluded.value")

STORE_ROWS = (
    "INSERT INTO fiap_sample (point, instant, offset_min, value)"
    " SELECT * FROM unnest(%s::integer[], %s::text[], %s::smallint[], %s::text[])" + REPLACE
)

# The staged readings, the last of each point and instant, in key order.
COPY_STAGED = (
    "INSERT INTO fiap_sample (point, instant, offset_min, value)"
    " SELECT DISTINCT ON (p.key, s.instant) p.key, s.instant, s.offset_min, s.value"
    " FROM pg_temp.%s AS s JOIN fiap_point AS p ON p.id = s.point_id"
    " ORDER BY p.key, s.instant, s.seq DESC" + REPLACE
)
# The earliest and the latest instant that a staged write holds of each point.
STAGED_SPAN = ("SELECT p.key, min(s.instant), max(s.instant) FROM pg_temp.%s AS s"
               " JOIN fiap_point AS p ON p.id = s.point_id GROUP BY p.key")

# The first of an array of point ids that has no reading, row or block:
# one or two index seeks a point, never its readings.
FIRST_MISSING = (
    "SELECT k.point_id FROM unnest(%s::text[]) WITH ORDINALITY AS k(point_id, n)"
    " WHERE NOT EXISTS (SELECT 1 FROM fiap_point AS p WHERE p.id = k.point_id"
    " AND (EXISTS (SELECT 1 FROM fiap_sample WHERE point = p.key)"
    " OR EXISTS (SELECT 1 FROM fiap_block WHERE point = p.key)))"
    " ORDER BY k.n LIMIT 1"
)

# A point's key, its newest row (its value's column: {value}), and
# whether a block holds readings of that row's period or a later one: the
# row is the point's latest reading when none does. No row when there is
# no such point.
LATEST_ROW = ("SELECT p.key, s.instant, s.offset_min, {value}, EXISTS (SELECT 1 FROM fiap_block AS b"
              " WHERE b.point = p.key AND b.period >= left(s.instant, 12)::bigint / %d)"
              " FROM fiap_point AS p LEFT JOIN LATERAL (SELECT instant, offset_min, value FROM fiap_sample"
              " WHERE point = p.key ORDER BY instant DESC LIMIT 1) AS s ON true WHERE p.id = %%s" % blocks.PERIOD_S)

# The same for each of an array of point ids, the id first, its value only
# where it is no longer than LONG_VALUE characters; no row for an id never
# written or with no row.
LATEST_ROWS = ("SELECT p.id, s.instant, s.offset_min, CASE WHEN length(s.value) <= %d THEN s.value END,"
               " EXISTS (SELECT 1 FROM fiap_block AS b WHERE b.point = p.key"
               " AND b.period >= left(s.instant, 12)::bigint / %d)"
               " FROM fiap_point AS p CROSS JOIN LATERAL (SELECT instant, offset_min, value FROM fiap_sample"
               " WHERE point = p.key ORDER BY instant DESC LIMIT 1) AS s WHERE p.id = ANY(%%s::text[])"
               % (LONG_VALUE, blocks.PERIOD_S))

# The period of an instant key in SQL.
PERIOD_OF = "left(%%s, 12)::bigint / %d" % blocks.PERIOD_S

# Rows under the conditions {where} on fiap_sample (or one partition of it,
# {sample}) grouped by point and period, beside the block of that point
# and period in {block}: (instants, block data), for the instants that a
# row and a block both hold (a write into an hour compacted already).
BOTH = ("SELECT r.instants, b.data FROM (SELECT point, " + PERIOD_OF % "instant" + " AS period,"
        " array_agg(instant) AS instants FROM {sample} WHERE {where} GROUP BY 1, 2) AS r"
        " JOIN {block} AS b ON b.point = r.point AND b.period = r.period")

# The points to compact, from an array of keys and one of the instant keys
# before which each has no rows left to compact: each one's oldest row
# from there and its newest row.
COMPACT_CANDIDATES = (
    "SELECT k.key, o.instant, n.instant FROM unnest(%s::integer[], %s::text[]) WITH ORDINALITY AS k(key, since, i)"
    " CROSS JOIN LATERAL (SELECT instant FROM fiap_sample WHERE point = k.key AND instant >= k.since"
    " ORDER BY instant LIMIT 1) AS o"
    " CROSS JOIN LATERAL (SELECT instant FROM fiap_sample WHERE point = k.key ORDER BY instant DESC LIMIT 1) AS n"
    " ORDER BY k.i"
)
# A compaction is one repeatable-read transaction: what it reads and
# deletes is what its view holds. A row written meanwhile at another
# instant is not in its view, and stays a row; a write that replaces a row
# it deletes waits for it, then finds the row gone and writes its reading
# as a new row, over the block; and should a write replace a row after the
# view was taken and before the compaction deletes it, the compaction fails
# and is tried again. Each statement looks up each (point, hour) by the
# index, whatever the planner makes of a few thousand rows.
COMPACT_SETTINGS = ("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; SET LOCAL enable_seqscan = off;"
                    " SET LOCAL enable_hashjoin = off; SET LOCAL enable_mergejoin = off")
# The (point, hour)s to compact, as arrays of point keys and of the first
# instant key of the hour and of the next one.
HOURS = "unnest(%s::integer[], %s::text[], %s::text[]) AS c(key, low, high)"
HOUR_ROWS = ("s.point = c.key AND s.instant >= c.low AND s.instant < c.high AND length(s.value) <= %d"
             % LONG_VALUE)
# Each hour's rows in one row, (point, period, instants, offsets,
# values), the instants and offsets joined by commas: the driver takes a
# few texts far faster than a row each.
COMPACT_ROWS_OF = ("SELECT c.key, c.low, string_agg(s.instant, ',' ORDER BY s.instant),"
                   " string_agg(s.offset_min::text, ',' ORDER BY s.instant), array_agg(s.value ORDER BY s.instant)"
                   " FROM " + HOURS + " JOIN fiap_sample AS s ON " + HOUR_ROWS + " GROUP BY c.key, c.low")
COMPACT_BLOCKS_OF = ("SELECT b.point, b.period, b.data FROM unnest(%s::integer[], %s::integer[]) AS c(key, period)"
                     " JOIN fiap_block AS b ON b.point = c.key AND b.period = c.period")
STORE_BLOCKS = ("INSERT INTO fiap_block (point, period, readings, data)"
                " SELECT * FROM unnest(%s::integer[], %s::integer[], %s::integer[], %s::bytea[])"
                " ON CONFLICT (point, period) DO UPDATE SET readings = excluded.readings, data = excluded.data")
DELETE_ROWS = "DELETE FROM fiap_sample AS s USING " + HOURS + " WHERE " + HOUR_ROWS

# The partitions of a table, by name, with the text of their bounds.
PARTITIONS = ("SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits AS i"
              " JOIN pg_class AS c ON c.oid = i.inhrelid WHERE i.inhparent = %s::regclass")

SECONDS_A_DAY = 86400


def _civil(days):
    """(year, month) of a day counted from 1970-01-01, for any year
    (proleptic Gregorian; H. Hinnant's days-to-civil)."""
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    month = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (month <= 2), month


def _days(year, month):
    """Days from 1970-01-01 to the first of `month` of `year`."""
    y = year - (month <= 2)
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def month_bounds(month):
    """The instant keys of the first second of `month` and of the month after it."""
    year, m = month
    following = (year + (m == 12), m % 12 + 1)
    low, high = (instant_key(_days(*ym) * SECONDS_A_DAY, "") for ym in (month, following))
    # December of the year before 1 (in UTC) begins before the first key.
    return max(low, "0" * 12), high


def partition_name(month, table="fiap_sample"):
    return "%s_%04d_%02d" % ((table,) + month)


def partition_month(name):
    """The month of a partition of fiap_sample named by partition_name(); None for another name."""
    m = re.fullmatch(r"fiap_sample_(\d{4,})_(\d{2})", name)
    return None if m is None else (int(m.group(1)), int(m.group(2)))


def period_bounds(month):
    """The first period of `month` and the first of the month after it."""
    return tuple(blocks.period_of(int(key[:12])) for key in month_bounds(month))


def period_of_key(instant):
    return blocks.period_of(int(instant[:12]))


def period_key(period):
    """The instant key of the first second of a period."""
    return join_instant(period * blocks.PERIOD_S, "")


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


def _both(db, where, args, sample="fiap_sample", block="fiap_block", before=None):
    """How many of the rows under `where` (on `sample`) have their instant
    in a block too (before the split instant `before` only, if given)."""
    both = 0
    for instants, data in db.execute(BOTH.format(sample=sample, block=block, where=where), args):
        held = {reading[:2] for reading in blocks.decode(data)}
        both += sum(1 for instant in instants if split_instant(instant) in held
                    and (before is None or split_instant(instant) < before))
    return both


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
        # Compaction runs in a thread of its own, on a connection of its
        # own, as another front's would: a write never waits for a part of
        # it. The writer tells it under compact_lock whether rows may wait
        # to be compacted (compact_due) and the periods it wrote before
        # where compaction stood ({point key: period}, `lowered`). A store
        # that makes no tables (the commands' read-only store) compacts
        # nothing.
        self.compact_lock = threading.Condition()
        self.compact_due = create
        self.compact_stop = False
        self.lowered = {}
        # Where compaction stands: touched by the compacting thread only.
        self.compaction = Compaction()
        self.compactor_db = None
        # {point key: the newest period this front wrote of it}: a write
        # within it leaves nothing new to compact. Under known_lock.
        self.newest_period = {}
        # Rows deleted by compaction from each month's partition since it
        # was last vacuumed, and the thread vacuuming one (under compact_lock).
        self.deleted = {}
        self.vacuum_thread = None
        # The small writes waiting for their thread, (write,
        # readings, future), and whether the store is closing, under
        # small_lock; the thread's connection, opened at its first write.
        self.small_lock = threading.Condition()
        self.small_commits = collections.deque()
        self.small_stopping = False
        self.small_writer = None
        self._start(readers)
        self.small_writer_thread = threading.Thread(target=self._small_write_loop, name="store-small-writer",
                                                    daemon=True)
        self.small_writer_thread.start()
        self.compactor = None
        if create:
            self.compactor = threading.Thread(target=self._compact_loop, name="store-compactor", daemon=True)
            self.compactor.start()

    def _connect(self):
        return psycopg.connect(self.url, autocommit=True, **self.options)

    def _prepare(self, create):
        db = self.writer
        with db.transaction():
            db.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK,))
            # Made only where missing. Writes make a partition for each new
            # month, which takes the owner of the tables.
            if db.execute("SELECT to_regclass('fiap_storage_version')").fetchone()[0] is None:
                if not create:
                    raise StoreError("%s holds no readings of this service" % self.name)
                if db.execute("SELECT to_regclass('fiap_reading')").fetchone()[0] is not None:
                    raise StoreError("%s holds a table fiap_reading without fiap_storage_version: "
                                     "not made by this service" % self.name)
                db.execute("CREATE TABLE fiap_storage_version (version integer NOT NULL)")
                for statement in CREATE_SCHEMA:
                    db.execute(statement)
                db.execute("INSERT INTO fiap_storage_version VALUES (%s)", (SCHEMA_VERSION,))
            version = db.execute("SELECT max(version) FROM fiap_storage_version").fetchone()[0]
            if version == 1:
                self._migrate()
            elif version == 2:
                self._add_blocks()
            elif version != SCHEMA_VERSION:
                raise StoreError("%s holds readings of schema version %s; this service knows version %d"
                                 % (self.name, version, SCHEMA_VERSION))
        # The months whose partitions are known to be made (a partition
        # dropped by another process is found missing when a write needs
        # it), and the keys of point ids known: both writer threads read
        # and add to them, under known_lock.
        self.known_lock = threading.Lock()
        self.months = set()
        self.keys = {}

    def _migrate(self):
        """Moves the readings of version 1, kept in the table fiap_reading
        with their point ids, into fiap_point and fiap_sample, in the
        caller's transaction: a crash or a kill at any moment leaves the
        database as it was, or migrated whole. They are compacted as the
        service runs."""
        db = self.writer
        db.execute("ALTER TABLE fiap_reading RENAME TO fiap_reading_1")
        for statement in CREATE_SCHEMA:
            db.execute(statement)
        # The months of the readings, from the days of their instant keys.
        days = db.execute("SELECT DISTINCT left(instant, 12)::bigint / %s FROM fiap_reading_1",
                          (SECONDS_A_DAY,)).fetchall()
        first_day = int(instant_key(0, "")) // SECONDS_A_DAY  # 1970-01-01
        for month in sorted({_civil(day - first_day) for day, in days}):
            self._make_partition(db, month)
        db.execute("INSERT INTO fiap_point (id) SELECT DISTINCT point_id FROM fiap_reading_1 ORDER BY point_id")
        db.execute("INSERT INTO fiap_sample (point, instant, offset_min, value)"
                   " SELECT p.key, r.instant, r.offset_min, r.value"
                   " FROM fiap_reading_1 AS r JOIN fiap_point AS p ON p.id = r.point_id ORDER BY p.key, r.instant")
        db.execute("DROP TABLE fiap_reading_1")
        db.execute("UPDATE fiap_storage_version SET version = %s", (SCHEMA_VERSION,))

    def _add_blocks(self):
        """Adds fiap_block to a database of version 2, with a partition for
        each month that fiap_sample has, in the caller's transaction: its
        rows are compacted as the service runs."""
        db = self.writer
        db.execute(CREATE_BLOCKS)
        for name, _ in db.execute(PARTITIONS, ("fiap_sample",)).fetchall():
            month = partition_month(name)
            if month is not None:
                self._make_partition(db, month)
        db.execute("UPDATE fiap_storage_version SET version = %s", (SCHEMA_VERSION,))

    @staticmethod
    def _make_partition(db, month):
        """Makes the partitions of fiap_sample and fiap_block for `month`,
        where missing."""
        for table, bounds in (("fiap_sample", month_bounds(month)), ("fiap_block", period_bounds(month))):
            db.execute(sql.SQL("CREATE TABLE IF NOT EXISTS {} PARTITION OF {} FOR VALUES FROM ({}) TO ({})")
                       .format(sql.Identifier(partition_name(month, table)), sql.Identifier(table),
                               *(sql.Literal(bound) for bound in bounds)))

    def _partitions(self, db, instants):
        """Makes the partitions missing for readings at `instants`, on the
        connection `db`, in a transaction of their own under
        PARTITION_LOCK, so that processes and writer threads making the
        same one at once make it once."""
        first_day = int(instant_key(0, "")) // SECONDS_A_DAY
        days = {int(i[:12]) // SECONDS_A_DAY for i in instants}
        with self.known_lock:
            months = {_civil(day - first_day) for day in days} - self.months
        if not months:
            return
        with db.transaction():
            db.execute("SELECT pg_advisory_xact_lock(%s)", (PARTITION_LOCK,))
            for month in sorted(months):
                self._make_partition(db, month)
        with self.known_lock:
            self.months |= months

    def _point_keys(self, db, ids):
        """{point id: key} of the ids in `ids`, made where missing, on the
        connection `db`. Two threads making the same point at once both
        come out with its one key (MAKE_POINTS)."""
        ids = set(ids)
        with self.known_lock:
            missing = sorted(ids - self.keys.keys())
        if missing:
            db.execute(MAKE_POINTS, (missing,))
            found = db.execute(POINT_KEYS, (missing,)).fetchall()
            with self.known_lock:
                self.keys.update(found)
        with self.known_lock:
            return {point_id: self.keys[point_id] for point_id in ids}

    def _writer(self):
        """The writer's connection, opened again if it broke."""
        if self.writer.closed:
            self.writer = self._connect()
        return self.writer

    def _small_writer(self):
        """The small writes' connection, opened at the first small write
        and again if it broke."""
        if self.small_writer is None or self.small_writer.closed:
            self.small_writer = self._connect()
        return self.small_writer

    # --- writes -------------------------------------------------------------

    def begin_write(self):
        return WriteBatch(self, next(self.write_ids))

    def _queue_commit(self, item):
        """Queues a small write for the small writes' thread, any other
        for the writer thread. A write handed over in batches is the
        writer's, whose connection holds what it staged."""
        write, readings, _ = item
        if write.in_batches or len(readings) > SMALL_WRITE:
            super()._queue_commit(item)
            return
        with self.small_lock:
            if self.small_stopping:
                raise psycopg.OperationalError("the store is closing")
            self.small_commits.append(item)
            self.small_lock.notify()

    def _small_write_loop(self):
        """The small writes' thread: commits the small writes waiting, in
        groups, on a connection of its own, until the store closes and
        none is left."""
        while True:
            with self.small_lock:
                while not self.small_commits and not self.small_stopping:
                    self.small_lock.wait()
                if not self.small_commits:
                    return
                group = [self.small_commits.popleft() for _ in range(min(base.MAX_GROUP, len(self.small_commits)))]
            self._commit(group, self._small_writer)

    def _commit(self, group, connection=None):
        """Commits writes not staged together, on the connection that
        `connection` gives (by default the writer's, opened again if it
        broke); should that fail, each alone."""
        if not group:
            return
        db = None
        try:
            db = (connection or self._writer)()
            self._store(db, [readings for _, readings, _ in group])
            outcomes = [(done, None) for _, _, done in group]
        except Exception as exc:  # the writer threads must outlive any failure
            if len(group) == 1 or db is None or db.closed:
                outcomes = [(done, exc) for _, _, done in group]
            else:
                outcomes = []
                for _, readings, done in group:
                    try:
                        self._store(db, [readings])
                        outcomes.append((done, None))
                    except Exception as one:
                        outcomes.append((done, one))
        for done, exc in outcomes:
            settle(done, exc)

    def _store(self, db, writes):
        """Stores the readings of `writes`, the later of two for one point
        and instant winning, in one statement on the connection `db`."""
        latest = {}
        for readings in writes:
            for reading in readings:
                latest[reading[:2]] = reading
        if not latest:
            return
        keys = self._point_keys(db, (point_id for point_id, _ in latest))
        rows = sorted((keys[p], i, o, v) for p, i, o, v in latest.values())
        self._into_partitions(db, [row[1] for row in rows], STORE_ROWS, _columns(rows))
        self._written((key, period_of_key(instant)) for key, instant, _, _ in rows)

    def _written(self, periods):
        """Notes the (point key, period)s of rows written: a point's new
        hour leaves its last one to compact, and a row written into an
        earlier hour is compacted into its block."""
        newest, lowered = self.newest_period, {}
        with self.known_lock:
            for key, period in periods:
                last = newest.get(key)
                if last != period:
                    if last is None or period > last:
                        newest[key] = period
                    if period < lowered.get(key, period + 1):
                        lowered[key] = period
        if lowered:
            with self.compact_lock:
                for key, period in lowered.items():
                    if period < self.lowered.get(key, period + 1):
                        self.lowered[key] = period
                self._wake()

    def _wake(self):
        """Tells the compacting thread that rows may wait (under compact_lock)."""
        self.compact_due = True
        self.compact_lock.notify()

    def _into_partitions(self, db, instants, statement, args):
        """Runs `statement`, which writes readings at `instants`, on the
        connection `db` once their partitions are made; again should one
        have been dropped meanwhile."""
        self._partitions(db, instants)
        try:
            self._execute(db, statement, args)
        except errors.CheckViolation:
            # "no partition of relation found for row": dropped by the
            # retention of another process.
            with self.known_lock:
                self.months.clear()
            self._partitions(db, instants)
            self._execute(db, statement, args)

    @staticmethod
    def _execute(db, statement, args):
        # In autocommit mode one statement is one transaction. The other
        # writer thread, the compacting thread and other service processes
        # meet it; the rows of each go in key order, but a deadlock or a
        # serialization failure rolls the statement back whole, and it is
        # sent again.
        for attempt in range(RETRIES + 1):
            try:
                return db.execute(statement, args)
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
            db = self._writer()
            db.execute("INSERT INTO fiap_point (id) SELECT DISTINCT point_id FROM pg_temp.%s ORDER BY point_id"
                       " ON CONFLICT (id) DO NOTHING" % write.table)
            self._into_partitions(db, list(write.instants.values()), COPY_STAGED % write.table, ())
        except Exception as failure:  # the writer thread must outlive any failure
            exc = failure
        if exc is None:
            try:
                spans = self.writer.execute(STAGED_SPAN % write.table).fetchall()
                self._written((key, period_of_key(instant)) for key, first, last in spans for instant in (first, last))
            except psycopg.Error:
                with self.compact_lock:
                    self._wake()  # written all the same
        write.drop_staged()
        settle(done, exc)

    def _stop_writer(self):
        """Lets both writer threads commit what waits for them, and waits
        for them to end."""
        with self.small_lock:
            self.small_stopping = True
            self.small_lock.notify()
        super()._stop_writer()
        self.small_writer_thread.join()

    def _close_connections(self):
        super()._close_connections()
        if self.small_writer is not None:
            self.small_writer.close()

    # --- compaction -----------------------------------------------------------

    def _compact_loop(self):
        """The compacting thread: a part at a time while rows may wait,
        each in a transaction of its own, beside the writer's commits."""
        retry_at = 0.0
        while True:
            with self.compact_lock:
                while not self.compact_stop and not (self.compact_due and time.monotonic() >= retry_at):
                    self.compact_lock.wait(max(0.0, retry_at - time.monotonic()) if self.compact_due else None)
                if self.compact_stop:
                    return
                # Set again by a write during the part, or below while rows are left.
                self.compact_due = False
                until = self.compaction.until
                for key, period in self.lowered.items():
                    if period < until.get(key, 0):
                        until[key] = period
                self.lowered.clear()
            try:
                left = self._compact_part(self._compactor(), COMPACT_ROWS, False, self.compaction, wait=False)
            except (errors.SerializationFailure, errors.DeadlockDetected):
                left = True  # a write met it: tried again at once
            except Exception:  # the thread must outlive any failure
                left = True
                retry_at = time.monotonic() + COMPACT_RETRY_S
            if left is None:
                left = True  # another front compacts
                retry_at = time.monotonic() + COMPACT_RETRY_S
            if left:
                with self.compact_lock:
                    self.compact_due = True

    def _compactor(self):
        """The compacting thread's connection, opened again if it broke."""
        if self.compactor_db is None or self.compactor_db.closed:
            self.compactor_db = self._connect()
        return self.compactor_db

    def compact(self, everything=False):
        """Compacts every row that waits for it (everything: of every
        period, the last of each point's too); the future is done when none
        is left. In the writer thread, a part at a time between commits,
        waiting for another front that compacts."""
        state = Compaction()

        def part():
            try:
                left = self._compact_part(self._writer(), COMPACT_ROWS, everything, state, wait=True)
            except (errors.SerializationFailure, errors.DeadlockDetected):
                left = True  # a write met it: tried again
            return not left, None

        return self._in_parts(part)

    def _compact_part(self, db, budget, everything, state, wait):
        """Compacts, in one transaction under COMPACT_LOCK, whole periods
        of points' rows into their blocks, about `budget` rows at most: of
        each point, the periods before that of its newest row (everything:
        all of them). A block already made for a period takes the period's
        rows in with its own readings, a row winning over the block's
        reading of its instant; the rows are deleted in the same
        transaction. Values longer than LONG_VALUE, and periods of more
        than BLOCK_READINGS readings, stay rows. `state`: a Compaction,
        kept from one part to the next. Returns whether rows may be left
        to compact; None when another front holds the lock (wait: False).
        On the connection `db`."""
        # Taken before the transaction's view: it sees every compaction before it.
        if wait:
            db.execute("SELECT pg_advisory_lock(%s)", (COMPACT_LOCK,))
        elif not db.execute("SELECT pg_try_advisory_lock(%s)", (COMPACT_LOCK,)).fetchone()[0]:
            return None
        until = dict(state.until)
        try:
            with db.transaction():
                db.execute(COMPACT_SETTINGS)
                left, deleted = self._compact_locked(db, budget, everything, state)
        except BaseException:
            # Rolled back: what it took as compacted is looked up again.
            state.until, state.pending = until, []
            raise
        finally:
            if not db.closed:
                db.execute("SELECT pg_advisory_unlock(%s)", (COMPACT_LOCK,))
        self._deleted(deleted)
        return left

    @staticmethod
    def _compact_locked(db, budget, everything, state):
        until = state.until
        deleted = {}
        if not state.pending:
            # The periods to compact of every point, in key order from
            # where the last part stopped.
            keys = [key for key, in db.execute("SELECT key FROM fiap_point ORDER BY key")]
            first = bisect.bisect_left(keys, state.start)
            keys = keys[first:] + keys[:first]
            for at in range(0, len(keys), COMPACT_POINTS):
                chunk = keys[at:at + COMPACT_POINTS]
                found = db.execute(COMPACT_CANDIDATES, (chunk, [period_key(until.get(key, 0)) for key in chunk]))
                for key, oldest, newest in found.fetchall():
                    period = period_of_key(oldest)
                    until[key] = max(until.get(key, 0), period)  # it has no rows before (but those that stay)
                    if period < period_of_key(newest) or everything:
                        state.pending.append((key, period))
            if not state.pending:
                return False, deleted
        while state.pending and budget > 0:
            periods, state.pending = state.pending[:COMPACT_PERIODS], state.pending[COMPACT_PERIODS:]
            budget -= PgStore._compact_periods(db, periods, until, deleted)
        if state.pending:
            state.start = state.pending[0][0]
        return True, deleted  # a point may have more periods to compact

    @staticmethod
    def _compact_periods(db, periods, until, deleted):
        """Compacts the rows of each (point key, period) in `periods` into
        its block; returns the number of rows compacted."""
        keys = [key for key, _ in periods]
        hours = db.cursor(binary=True).execute(COMPACT_ROWS_OF, (keys, [period_key(p) for _, p in periods],
                                                                 [period_key(p + 1) for _, p in periods])).fetchall()
        old = {(key, period): data for key, period, data in db.execute(
            COMPACT_BLOCKS_OF, (keys, [period for _, period in periods])).fetchall()}
        made = []
        compacted = 0
        first_day = int(instant_key(0, "")) // SECONDS_A_DAY
        for key, low, instants, offsets, values in hours:
            period = period_of_key(low)
            found = [split_instant(instant) + (int(offset), value)
                     for instant, offset, value in zip(instants.split(","), offsets.split(","), values)]
            merged = list(blocks.merge(found, blocks.decode(old[key, period]))) if (key, period) in old else found
            if len(merged) > BLOCK_READINGS:
                continue  # a period of readings denser than blocks are for: its rows stay rows
            made.append((key, period, len(merged), blocks.encode(merged)))
            month = _civil(period * blocks.PERIOD_S // SECONDS_A_DAY - first_day)
            deleted[month] = deleted.get(month, 0) + len(found)
            compacted += len(found)
        for key, period in periods:
            until[key] = period + 1
        if made:
            db.execute(STORE_BLOCKS, _columns(made))
            db.execute(DELETE_ROWS, ([m[0] for m in made], [period_key(m[1]) for m in made],
                                     [period_key(m[1] + 1) for m in made]))
        return compacted

    def _deleted(self, deleted):
        """Counts rows deleted by compaction, and vacuums a month's partition
        of rows in a thread of its own once VACUUM_ROWS were deleted from it."""
        with self.compact_lock:
            self._vacuum_due(deleted)

    def _vacuum_due(self, deleted):
        for month, count in deleted.items():
            self.deleted[month] = self.deleted.get(month, 0) + count
        if self.vacuum_thread is not None and self.vacuum_thread.is_alive():
            return
        due = [month for month, count in self.deleted.items() if count >= VACUUM_ROWS]
        if due:
            for month in due:
                del self.deleted[month]

            def vacuum():
                try:
                    with self._connect() as db:
                        for month in due:
                            db.execute(sql.SQL("VACUUM {}").format(sql.Identifier(partition_name(month))))
                except psycopg.Error:
                    pass  # autovacuum comes by in any case

            self.vacuum_thread = threading.Thread(target=vacuum, name="store-vacuum", daemon=True)
            self.vacuum_thread.start()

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
        own (other writes go on beside it), under COMPACT_LOCK (no front
        compacts meanwhile). For every point (prefix ""), each month's
        partitions wholly before `before` are dropped whole, and only the
        month that straddles it is deleted from (its rows, its blocks of
        hours before the cut, and the readings before it of the block of
        the hour it falls in) and vacuumed, so that the space is used again
        and what lies at its end is given back. The future gives the number
        of readings removed."""
        done = concurrent.futures.Future()

        def run():
            try:
                with self._connect() as db:
                    db.execute("SELECT pg_advisory_lock(%s)", (COMPACT_LOCK,))  # let go with the connection
                    removed = self._prune(db, before, prefix)
            except Exception as exc:
                done.set_exception(exc)
            else:
                done.set_result(removed)

        threading.Thread(target=run, name="store-prune", daemon=True).start()
        return done

    @staticmethod
    def _prune(db, before, prefix):
        removed = 0
        older = []  # the months that begin before `before`
        with db.transaction():
            db.execute("SELECT pg_advisory_xact_lock(%s)", (PARTITION_LOCK,))
            for name, _ in db.execute(PARTITIONS, ("fiap_sample",)).fetchall():
                month = partition_month(name)
                if month is None:
                    continue  # not one of ours
                low, high = month_bounds(month)
                if high <= before and not prefix:
                    sample, block = (sql.Identifier(partition_name(month, t)) for t in ("fiap_sample", "fiap_block"))
                    removed += db.execute(sql.SQL("SELECT (SELECT count(*) FROM {}) + (SELECT coalesce(sum(readings), 0)"
                                                  " FROM {})").format(sample, block)).fetchone()[0]
                    removed -= _both(db, "true", (), sample.as_string(db), block.as_string(db))
                    db.execute(sql.SQL("DROP TABLE {}").format(sample))
                    db.execute(sql.SQL("DROP TABLE IF EXISTS {}").format(block))
                elif low < before:
                    older.append(month)
        if not older:
            return removed
        cut = split_instant(before)
        period = blocks.period_of(cut[0])
        points, args = "", ()
        if prefix:
            points, args = " AND point IN (SELECT key FROM fiap_point WHERE left(id, length(%s)) = %s)", (prefix, prefix)
        with db.transaction():
            # Readings that a row and a block both hold are removed once.
            removed -= _both(db, "instant < %s" + points, (before,) + args, before=cut)
            removed += db.execute("DELETE FROM fiap_sample WHERE instant < %s" + points, (before,) + args).rowcount
            removed += sum(n for n, in db.execute("DELETE FROM fiap_block WHERE period < %s" + points
                                                  + " RETURNING readings", (period,) + args).fetchall())
            for key, data in db.execute("SELECT point, data FROM fiap_block WHERE period = %s" + points,
                                        (period,) + args).fetchall():
                found = blocks.decode(data)
                kept = [reading for reading in found if reading[:2] >= cut]
                removed += len(found) - len(kept)
                if not kept:
                    db.execute("DELETE FROM fiap_block WHERE point = %s AND period = %s", (key, period))
                elif len(kept) < len(found):
                    db.execute("UPDATE fiap_block SET readings = %s, data = %s WHERE point = %s AND period = %s",
                               (len(kept), blocks.encode(kept), key, period))
        for month in older:
            for table in ("fiap_sample", "fiap_block"):
                db.execute(sql.SQL("VACUUM {}").format(sql.Identifier(partition_name(month, table))))
        return removed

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
        comparisons = ([(">=", start)] if start is not None else []) + ([("<", end)] if end is not None else [])
        if point_ids:
            points = [(point_id, point_key(db, point_id)) for point_id in dict.fromkeys(point_ids)]
        else:
            points = db.execute("SELECT id, key FROM fiap_point ORDER BY id").fetchall()
        for point_id, key in points:
            for second, fraction, offset, value in readings(db, key, comparisons):
                yield point_id, join_instant(second, fraction), offset, value

    def backup(self, path):
        raise StoreError(base.NO_PG_BACKUP)

    def health(self):
        """Checks in a thread of its own, on a connection of its own, that
        the database answers; the future raises psycopg.Error when it does not."""
        return self.checker.submit(self._health)

    def _health(self):
        for thread, name in ((self.writer_thread, "writer"), (self.small_writer_thread, "small writes'")):
            if not thread.is_alive():
                raise psycopg.OperationalError("the %s thread has stopped" % name)
        with self._connect() as db:
            db.execute("SELECT 1 FROM fiap_point LIMIT 1").fetchall()

    def close(self):
        if self.compactor is not None:
            with self.compact_lock:
                self.compact_stop = True
                self.compact_lock.notify()
            self.compactor.join()
            if self.compactor_db is not None:
                self.compactor_db.close()
        super().close()
        thread = self.vacuum_thread
        if thread is not None:
            thread.join()


class Compaction:
    """Where compaction stands: {point key: the period before which it has
    no rows left to compact}, but rows that stay rows (lowered when this
    front writes before it; a row that another front writes there stays a
    row, which reads merge, until compact() or the next start takes it);
    the (point key, period)s found to compact and not yet compacted; and
    the point key the next search begins with."""

    def __init__(self):
        self.until = {}
        self.pending = []
        self.start = 0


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
        # An instant staged of each second, for the partitions.
        self.instants = {}
        # Handed over in batches: committed by the writer thread, whatever
        # its last readings, as its connection holds what was staged.
        self.in_batches = False

    def add(self, readings):
        self.in_batches = True
        return super().add(readings)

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
        for _, instant, _, _ in readings:
            self.instants.setdefault(instant[:12], instant)
        seq = list(range(self.count, self.count + len(readings)))
        self.count += len(readings)
        db.execute("INSERT INTO pg_temp.%s SELECT * FROM unnest(%%s::bigint[], %%s::text[], %%s::text[],"
                   " %%s::integer[], %%s::text[])" % self.table, [seq] + _columns(readings))

    def _drop(self):
        if self.connection is self.store.writer and not self.connection.closed:
            self.connection.execute("DROP TABLE IF EXISTS pg_temp.%s" % self.table)


def point_key(db, point_id):
    """The key of a point id in fiap_point, or None."""
    row = db.execute("SELECT key FROM fiap_point WHERE id = %s", (point_id,)).fetchone()
    return None if row is None else row[0]


def _pages(db, text, args, bound, reverse, first, size):
    """The rows of `text` (a SELECT ordered by `bound`, with "{after}"
    where the condition past the last row read goes and "{limit}" for the
    number of rows), fetched `first`, then `size` at a time."""
    beyond = " AND %s %s %%s" % (bound, "<" if reverse else ">")
    last, limit = None, first
    while True:
        found = db.execute(text.format(after="" if last is None else beyond, limit=limit),
                           args + ([] if last is None else [last])).fetchall()
        yield from found
        if len(found) < limit:
            return
        last, limit = found[-1][0], size


def readings(db, key, comparisons, reverse=False, value=None, decoded=None):
    """The readings (second, fraction, offset, value) of the point `key`
    whose instants compare with instant keys as `comparisons` [(operator,
    instant key)] say, in time order (reverse: latest first): the rows of
    fiap_sample and those of the blocks, merged; of two for one instant,
    the row's (see blocks.merge). Reads only the blocks of the periods that
    the comparisons leave, and both a bounded number at a time, as the
    merge asks for them. value: None for the value whole, a number n for
    its first n characters, "length" for its length. decoded: a Decoded,
    for reads that go over the same blocks again and again."""
    if key is None:
        return
    column, cut = value_column(value)
    direction = " DESC" if reverse else ""
    where = "".join(" AND instant %s %%s" % op for op, _ in comparisons)
    rows = (split_instant(instant) + (offset, found) for instant, offset, found in _pages(
        db, "SELECT instant, offset_min, %s FROM fiap_sample WHERE point = %%s%s{after} ORDER BY instant%s"
            " LIMIT {limit}" % (column, where, direction),
        [key] + [instant for _, instant in comparisons], "instant", reverse, FIRST_FETCH_ROWS, FETCH_ROWS))
    bounds = [(op, split_instant(instant)) for op, instant in comparisons]
    periods, period_args = block_periods(key, bounds, "%s")

    def compacted():
        for period, data in _pages(db, "SELECT period, data FROM fiap_block WHERE point = %%s%s{after}"
                                       " ORDER BY period%s LIMIT {limit}" % (periods, direction),
                                   period_args, "period", reverse, FIRST_FETCH_BLOCKS, FETCH_BLOCKS):
            found = blocks.decode(data) if decoded is None else decoded.get(data)
            found = reversed(found) if reverse else found
            if period_within(period, bounds):
                yield from found if cut is None else (reading[:3] + (cut(reading[3]),) for reading in found)
                continue
            for reading in found:
                if all(_COMPARE[op](reading[:2], bound) for op, bound in bounds):
                    yield reading if cut is None else reading[:3] + (cut(reading[3]),)

    # The rows beyond every block (newer than the last one's period, or
    # older than the first's) come first without a block read.
    edge = db.execute("SELECT %s(period) FROM fiap_block WHERE point = %%s%s" % ("max" if reverse else "min", periods),
                      period_args).fetchone()[0]
    if edge is None:
        yield from rows
        return
    for row in rows:
        if (row[0] >= (edge + 1) * blocks.PERIOD_S) if reverse else (row[0] < edge * blocks.PERIOD_S):
            yield row
        else:
            yield from blocks.merge(itertools.chain([row], rows), compacted(), reverse)
            return
    yield from compacted()


def latest(db, point_id, value=None):
    """(key, the latest reading (instant key, offset, value) or None) of a
    point id; (None, None) for an id never written. As a rule its newest
    row: one statement, no block read."""
    row = db.execute(LATEST_ROW.format(value=value_column(value, "s.")[0]), (point_id,)).fetchone()
    if row is None:
        return None, None
    key, instant, offset, found, blocked = row
    if instant is not None and not blocked:
        return key, (instant, offset, found)
    found = next(readings(db, key, [], reverse=True, value=value), None)
    return key, None if found is None else (join_instant(*found[:2]),) + found[2:]


def count_readings(db, key, up_to):
    """How many readings the point `key` has, counting no further than
    about `up_to` (at least up_to where there are more): its rows and the
    readings of its blocks, less the instants that a row and a block both
    hold."""
    rows, compacted = db.execute(
        "SELECT (SELECT count(*) FROM (SELECT 1 FROM fiap_sample WHERE point = %s LIMIT %s) AS r),"
        " (SELECT coalesce(sum(readings), 0) FROM (SELECT readings FROM fiap_block WHERE point = %s LIMIT %s) AS b)",
        (key, up_to, key, up_to)).fetchone()
    if rows + compacted >= up_to:
        return up_to
    return rows + compacted - _both(db, "point = %s", (key,))


class Snapshot(BlockSnapshot):
    """A read-only transaction on a reader connection of its own."""

    def _latest_rows(self, point_ids):
        found = dict.fromkeys(point_ids)
        for point_id, instant, offset, value, blocked in self.db.execute(LATEST_ROWS, (point_ids,)):
            if value is not None and not blocked:
                found[point_id] = (instant, offset, value)
        return found

    def _missing(self, point_ids):
        row = self.db.execute(FIRST_MISSING, (list(dict.fromkeys(point_ids)),)).fetchone()
        return None if row is None else row[0]

    def _rows(self, key, after, values):
        """The key's readings after `after` in time order."""
        point_id, conditions, select = key[:3]
        comparisons = [(OPERATORS[name], instant) for name, instant in conditions]
        if after is not None:
            comparisons.append((">", after))
        value = None if values else "length"
        if select == "maximum" and not comparisons:
            found = self.latest.get(point_id)
            if found is not None:
                yield found if values else found[:2] + (len(found[2]),)
                return
            found = latest(self.db, point_id, value)[1]
            if found is not None:
                yield found
            return
        found = readings(self.db, point_key(self.db, point_id), comparisons, reverse=select == "maximum", value=value,
                         decoded=self.decoded)
        if select is not None:
            found = itertools.islice(found, 1)
        for second, fraction, offset, value in found:
            yield join_instant(second, fraction), offset, value

    def _points(self, start, skip, limit, chars):
        """One seek for each point passed (the ids in order), its latest
        reading (as a rule its newest row), and a bounded count."""
        listed = []
        passed = 0
        for point_id, _ in _pages(self.db, "SELECT id, key FROM fiap_point WHERE id >= %s{after} ORDER BY id"
                                           " LIMIT {limit}", [start], "id", False, skip + limit + 1, FETCH_ROWS):
            key, last = latest(self.db, point_id, chars + 1)
            if last is None:
                continue  # every reading of it pruned
            passed += 1
            if passed > skip:
                listed.append((point_id[:chars + 1], count_readings(self.db, key, LISTED_COUNT_UP_TO + 1)) + last)
            if passed >= skip + limit:
                break
        return listed

    def _point(self, point_id, start, end, columns, offset, limit, chars, series_chars):
        """What it reads is bounded whatever the point holds (see
        base.COUNTED_UP_TO): the first and last readings, a count that
        stops past COUNTED_UP_TO, the series' rows, at most SERIES_ROWS
        readings or a few a column, and one page."""
        db = self.db
        key, last = latest(db, point_id, "length")
        if last is None:
            return None
        first = join_instant(*next(readings(db, key, [], value="length"))[:2])
        comparisons = ([(">=", start)] if start is not None else []) + ([("<=", end)] if end is not None else [])
        start = first if start is None else start
        end = last[0] if end is None else end
        decoded = Decoded(POINT_DECODED_BYTES)
        count = sum(1 for _ in itertools.islice(readings(db, key, comparisons, value="length", decoded=decoded),
                                                COUNTED_UP_TO + 1))
        sampled = count > SERIES_ROWS
        if sampled:
            series_rows = list(sampled_rows(readings, db, key, start, end, columns, series_chars + 1))
        else:
            series_rows = [(join_instant(second, fraction), value) for second, fraction, _, value
                           in readings(db, key, comparisons, value=series_chars + 1, decoded=decoded)]
        rows = [(join_instant(second, fraction), zone, value) for second, fraction, zone, value
                in itertools.islice(readings(db, key, comparisons, value=chars + 1, decoded=decoded),
                                    offset, offset + limit)]
        return PointView(first, last[0], last[1], start, end,
                         min(count, COUNTED_UP_TO), count > COUNTED_UP_TO, series_rows, sampled, rows)

    def close(self):
        if not self.closed and self.db.closed:
            self.closed = True
            return  # broken: the next snapshot opens another
        super().close()
