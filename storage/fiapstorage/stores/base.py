"""The interface of a store, and what the SQLite and the PostgreSQL stores
share: the writer thread and its group commit, the life of a write handed
over in batches, the reader threads with their idle connections, a
snapshot's calls and scans, and the order in which a store closes.

What the service, the pages and the commands call, each written down
below: a store (StoreBase) opens writes with begin_write(), views with
snapshot(), lets old readings go with prune(), checks its database with
health() and ends with close(); the commands read it with export() and
backup() (which a read-only store, open_store(..., read_only=True), has
too); its
operations raise its Error, and opening it raises StoreError. A write
(WriteBatch) takes batches with add() and ends with commit() or
discard(). A snapshot (Snapshot) answers missing(), scan(), points() and
point(), and is let go with close(). Their calls return futures.

A store brings its connections, its SQL and its error classes, through
the hooks that raise NotImplementedError here: _commit(group) commits
small writes together and _commit_staged(group) writes that staged
readings, each item (write, readings, future); _open_snapshot() takes a
view on a reader connection and _end_read(db) ends it; a write stages a
batch in _stage(readings) and drops what it staged in _drop(); a snapshot
finds the first point missing in _missing(point_ids), a key's readings in
_rows(key, after, values), the points in _points() and one point's view
in _point(...); prune() removes a bounded part of what it is asked at a
time in _prune_part(before, prefix, state). A store that answers writes
before they reach its
readings (the SQLite store's large writes) catches up between commits:
_behind(), _catch_up() and _retry_in().
"""

import collections
import concurrent.futures
import itertools
import threading
from typing import NamedTuple

# What backup says of a PostgreSQL database.
NO_PG_BACKUP = "backup copies SQLite files; for a PostgreSQL database use pg_dump"
# Writes committed together at most; more wait for the next commit.
MAX_GROUP = 512


class StoreError(Exception):
    """A database the service must not run on: opening a store says why."""


class Export(NamedTuple):
    """What StoreBase.export gives, from one view of the readings: the
    first of the points asked for that has no readings (None: each has),
    and an iterator of the readings (point id, instant, offset, value)."""
    missing: object
    readings: object


class Scan(NamedTuple):
    """What one Snapshot.scan found: groups [(key index, rows)] in order,
    one for every key passed, with rows [(instant, offset, value)] in time
    order (with values=False, the value's length in place of the value);
    the position where the next scan goes on; the number of rows; done: no
    key is left; full: it stopped at the row or byte limit with a reading
    left."""
    groups: list
    position: tuple
    rows: int
    done: bool
    full: bool


class PointView(NamedTuple):
    """One point's readings over a range, as Snapshot.point found them:
    the instants of the point's first and last readings and the zone of
    the last; the range (the point's own first and last instants where
    none was given); the readings in it, counted up to COUNTED_UP_TO
    (more: there are more than that many); the readings a chart of the
    range is drawn from, [(instant, value)] in time order: every one, or
    where the range holds more than SERIES_ROWS (sampled) the first
    SAMPLED_ROWS and the last of each column; and one page of them,
    [(instant, offset, value)]."""
    first: str
    last: str
    offset: int
    start: str
    end: str
    count: int
    more: bool
    series_rows: list
    sampled: bool
    rows: list


# What one page reads at most, whatever a point holds. A point's readings
# in a range are counted up to COUNTED_UP_TO (past it the page says
# "more than"), and its table pages through that many (OFFSET walks the
# rows it skips); its chart reads every reading of a range of up to
# SERIES_ROWS readings, and of a longer one the first SAMPLED_ROWS and the
# last of each column. Walking 100,000 index entries takes about 10 ms;
# a chart of 872 columns then reads at most about 15,000 readings, which
# are handed over whole (each value cut short, see Snapshot.point).
COUNTED_UP_TO = 100000
SERIES_ROWS = 20000
SAMPLED_ROWS = 16
# The list of points counts each point's readings up to this many.
LISTED_COUNT_UP_TO = 10000


def settle(done, exc):
    """Answers a write's future: done, or failed with exc."""
    if exc is None:
        done.set_result(None)
    else:
        done.set_exception(exc)


class StoreBase:
    """The machinery of a store. Each store sets Error, what its operations
    raise when the database fails, and OperationalError, the kind of it
    that the store raises itself (when it is closing); and opens `writer`,
    the writer thread's connection, closed last."""
    Error: type
    OperationalError: type
    writer: object

    def begin_write(self):
        """A new WriteBatch of this store."""
        raise NotImplementedError

    def health(self):
        """Checks in a thread of its own (self.checker) that the database
        answers; the future raises Error (or OSError) when it does not."""
        raise NotImplementedError

    def export(self, point_ids=(), start=None, end=None):
        """A context manager that gives an Export of the readings of
        `point_ids` in that order (each once; every point in id order when
        none is given) at instants from `start` (included) to `end` (not
        included), each point's in time order, all from one view taken
        when it is entered; in the calling thread."""
        raise NotImplementedError

    def backup(self, path):
        """Copies the database as it stands when the copy begins into a new
        file at `path`, synced, that another service can open; returns
        (readings, points) of the copy. StoreError where the store has no
        such copy (its database's own tools make one)."""
        raise NotImplementedError

    def prune(self, before, prefix=""):
        """Removes the readings at instants before `before` (an instant key)
        of the points whose ids begin with `prefix` (every point for ""),
        and gives the space they took back to the file system where the
        store can. Writes answered before the call are pruned too; those
        answered after it are not. In the writer thread, a bounded part at
        a time between the commits of other writes; the future gives the
        number of readings removed."""
        state = {"removed": 0}

        def part():
            removed, finished = self._prune_part(before, prefix, state)
            state["removed"] += removed
            return finished, state["removed"]

        return self._in_parts(part)

    def _in_parts(self, part):
        """Calls part() in the writer thread, once between the commits of
        other writes, until it returns (True, result); the future gives
        that result, or what part() raised."""
        done = concurrent.futures.Future()

        def step():
            try:
                finished, result = part()
            except Exception as exc:  # the writer thread must outlive any failure
                done.set_exception(exc)
                return
            if finished:
                done.set_result(result)
                return
            try:
                self._queue(self.work, step)
            except self.Error as exc:  # closing
                done.set_exception(exc)

        self._queue(self.work, step)
        return done

    def _prune_part(self, before, prefix, state):
        """Removes the next bounded part of what prune() was asked, in the
        writer thread; `state`, a dict, is kept from one part to the next.
        Returns (readings removed, whether it is done)."""
        raise NotImplementedError

    def _start(self, readers):
        """Starts the writer thread and the pool of reader threads."""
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
        # health() checks in a thread of its own: busy readers are not a database that fails.
        self.checker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="store-health")

    # --- writes -------------------------------------------------------------

    def _queue(self, queue, item):
        with self.lock:
            if self.stopping:
                raise self.OperationalError("the store is closing")
            queue.append(item)
            self.lock.notify()

    def _queue_commit(self, item):
        """Queues a write's commit, (write, readings, future), for the
        writer thread; a store may commit some writes elsewhere."""
        self._queue(self.commits, item)

    def _write_loop(self):
        while True:
            with self.lock:
                while not self.commits and not self.work and not self.stopping and not self._behind():
                    self.lock.wait(self._retry_in())
                if not self.commits and (self.stopping or not self.work) and not self._behind():
                    return
                group = [self.commits.popleft() for _ in range(min(MAX_GROUP, len(self.commits)))]
                task = self.work.popleft() if self.work and not self.stopping else None
            # Small writes are committed before large ones, whose commit
            # takes longer (a store may copy their staged readings then).
            small = [item for item in group if not item[0].staged]
            large = [item for item in group if item[0].staged]
            self._commit(small)
            self._commit_staged(large)
            if task is not None:
                task()
            self._catch_up()

    def _commit(self, group):
        """Commits small writes, items (write, readings, future), and
        settles each future; in the writer thread."""
        raise NotImplementedError

    def _commit_staged(self, group):
        """Commits writes that staged readings, with their last readings;
        in the writer thread."""
        raise NotImplementedError

    # A store whose answered writes may wait to be applied overrides these
    # three, which the writer thread calls between commits.
    def _behind(self):
        """True while answered writes wait to be applied by _catch_up()."""
        return False

    def _catch_up(self):
        """Applies a bounded part of the answered writes still waiting."""

    def _retry_in(self):
        """Seconds before the writer thread tries again what failed, or None."""
        return None

    # --- reads --------------------------------------------------------------

    def snapshot(self):
        """A future of a Snapshot; its view is taken at its first read."""
        return self.readers.submit(self._open_snapshot)

    def _open_snapshot(self):
        """A Snapshot on a reader connection (an idle one, or a new one),
        with its read transaction begun; in a reader thread (a store that
        overrides snapshot() may pass it more)."""
        raise NotImplementedError

    def _end_read(self, db):
        """Ends the read transaction on a reader connection."""
        raise NotImplementedError

    def _idle_reader(self):
        """A reader connection kept from an earlier snapshot, or None."""
        with self.readers_lock:
            return self.idle_readers.pop() if self.idle_readers else None

    def _return_reader(self, db):
        """Ends the snapshot's transaction on db, and keeps db for a later
        snapshot while fewer than the reader threads are kept."""
        try:
            self._end_read(db)
        except self.Error:
            db.close()
            return
        with self.readers_lock:
            if len(self.idle_readers) < self.reader_count:
                self.idle_readers.append(db)
                return
        db.close()

    # --- end ----------------------------------------------------------------

    def close(self):
        """Commits what is waiting to be committed, then closes every connection."""
        self._stop_writer()
        self._close_connections()

    def _stop_writer(self):
        """Lets the writer thread commit what is waiting, and waits for it to end."""
        with self.lock:
            self.stopping = True
            self.lock.notify()
        self.writer_thread.join()

    def _close_connections(self):
        self.checker.shutdown(wait=True)
        self.readers.shutdown(wait=True)
        for db in self.idle_readers:
            db.close()
        self.writer.close()


class WriteBatch:
    """One write, handed to the store in batches of readings
    [(point id, instant, offset, value)]; stored all or nothing at commit."""

    def __init__(self, store, write_id):
        self.store = store
        self.write_id = write_id
        self.staged = False  # touched by the writer thread only

    def add(self, readings):
        """Stages readings; the future is done when they are staged."""
        done = concurrent.futures.Future()
        self.store._queue(self.store.work, lambda: self._add(readings, done))
        return done

    def _add(self, readings, done):
        try:
            self._stage(readings)
        except Exception as exc:
            done.set_exception(exc)
        else:
            done.set_result(None)

    def commit(self, readings=()):
        """Stores what was staged and these readings; the future is done
        once they are committed."""
        done = concurrent.futures.Future()
        self.store._queue_commit((self, readings, done))
        return done

    def discard(self):
        """Drops what was staged, for a write that will not be committed."""
        try:
            self.store._queue(self.store.work, self.drop_staged)
        except self.store.Error:
            pass  # closing: temporary tables go with the connection

    def _stage(self, readings):
        """Stages a batch of readings; in the writer thread."""
        raise NotImplementedError

    def _drop(self):
        """Drops what was staged; in the writer thread."""
        raise NotImplementedError

    def drop_staged(self):
        if self.staged:
            self.staged = False
            try:
                self._drop()
            except self.store.Error:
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
        """The first of these point ids that has no readings at all, or
        None; it reads one row of each point at most, never its readings."""
        return self._run(self._missing, point_ids)

    def scan(self, keys, position, row_limit, byte_limit=None, key_limit=None, values=True):
        """Walks `keys`, each a tuple (point id, conditions, select, ...)
        with conditions ((name, instant), ...) and select None, "maximum" or
        "minimum", from `position` (key index, instant of the last
        reading answered, or None: the key's start); the future gives a
        Scan. It stops before the reading past row_limit rows (which may be
        0), past byte_limit bytes of values (after one row at least), or
        after key_limit keys."""
        return self._run(self._scan, keys, position, row_limit, byte_limit, key_limit, values)

    def points(self, start, skip, limit, chars):
        """At most `limit` points in id order, from the first whose id is
        `start` or after it, less the first `skip` of those: the future
        gives [(point id, number of readings up to LISTED_COUNT_UP_TO + 1,
        last instant, its offset, its value)], the id and the value each
        cut to `chars` + 1 characters. It reads one row for each point
        passed, and a bounded count: never every reading."""
        return self._run(self._points, start, skip, limit, chars)

    def point(self, point_id, start, end, columns, offset, limit, chars, series_chars):
        """One point's readings from `start` to `end` (instants, both
        included; None for no bound): the future gives a PointView with
        the series' rows, sampled in `columns` columns of time where the
        range is long, their values cut to `series_chars` + 1 characters,
        and the rows from `offset` on, at most `limit`, their values cut
        to `chars` + 1 characters; or None for a point never written. It
        reads a bounded number of rows whatever the point holds (see
        COUNTED_UP_TO), as long as `offset` stays within COUNTED_UP_TO."""
        return self._run(self._point, point_id, start, end, columns, offset, limit, chars, series_chars)

    def _missing(self, point_ids):
        raise NotImplementedError

    def _rows(self, key, after, values):
        """An iterable of the key's rows after `after`, in time order (see
        scan); closed when the scan is done with it, if it has close()."""
        raise NotImplementedError

    def _points(self, start, skip, limit, chars):
        raise NotImplementedError

    def _point(self, point_id, start, end, columns, offset, limit, chars, series_chars):
        raise NotImplementedError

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
            found = self._rows(key, after, values)
            try:
                for row in found:
                    if count == row_limit or (byte_limit is not None and size >= byte_limit and count):
                        # A reading is left in this key: the scan ends after the last one taken.
                        if rows:
                            groups.append((index, rows))
                            after = rows[-1][0]
                        return Scan(groups, (index, after), count, False, True)
                    rows.append(row)
                    count += 1
                    size += row[2] if not values else len(row[2])
            finally:
                # Closed on the way out, so that a cursor left in the
                # middle of a key is closed now.
                close = getattr(found, "close", None)
                if close is not None:
                    close()
            groups.append((index, rows))
            index, after = index + 1, None
        return Scan(groups, (index, after), count, index >= len(keys), False)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self._run(self.store._return_reader, self.db)
            except RuntimeError:  # the store is closing
                self.db.close()
