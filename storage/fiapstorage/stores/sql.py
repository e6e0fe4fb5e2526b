"""The SQL that both stores run: plain SQL written once, with the readings
table's name and the parameter mark of each store's driver filled in."""

import math

from ..instant import instant_key
from .base import COUNTED_UP_TO, LISTED_COUNT_UP_TO, SAMPLED_ROWS, SERIES_ROWS, PointView

# Time conditions of a key and the comparison each one stands for.
OPERATORS = {"eq": "=", "neq": "!=", "lt": "<", "gt": ">", "lteq": "<=", "gteq": ">="}


def points_select(table, mark, start, skip, limit, chars):
    """The SQL and arguments that read at most `limit` points in id order
    from the first whose id is `start` or after it, less the first `skip`
    (see Snapshot.points): plain SQL that both stores run.

    The ids are walked one index seek at a time (the next id after the
    last), inside the database, so that a long id is never handed over
    whole; each point's last reading is one more seek, and its readings
    are counted up to LISTED_COUNT_UP_TO + 1."""
    sql = ("WITH RECURSIVE ids(id, n) AS ("
           " SELECT MIN(point_id), 0 FROM {t} WHERE point_id >= ?"
           " UNION ALL"
           " SELECT (SELECT MIN(point_id) FROM {t} WHERE point_id > ids.id), n + 1 FROM ids"
           " WHERE ids.id IS NOT NULL AND n + 1 < ?)"
           " SELECT substr(ids.id, 1, %d),"
           " (SELECT COUNT(*) FROM (SELECT 1 FROM {t} AS c WHERE c.point_id = ids.id LIMIT %d) AS counted),"
           " r.instant, r.offset_min, substr(r.value, 1, %d)"
           " FROM ids JOIN {t} AS r ON r.point_id = ids.id"
           " AND r.instant = (SELECT MAX(instant) FROM {t} AS m WHERE m.point_id = ids.id)"
           " WHERE ids.n >= ? ORDER BY ids.n" % (chars + 1, LISTED_COUNT_UP_TO + 1, chars + 1))
    return _dialect(sql, table, mark), [start, skip + limit, skip]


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


def column_key(seconds):
    """The instant key of a time given as a stored instant read as a number
    (seconds), to the millisecond below it."""
    whole = math.floor(seconds)
    millis = min(999, int((seconds - whole) * 1000))
    return instant_key(whole - int(instant_key(0, "")), ("%03d" % millis).rstrip("0"))


def read_point(execute, table, mark, point_id, start, end, columns, offset, limit, chars, series_chars):
    """A point's PointView (see Snapshot.point) through `execute`, a
    connection's execute, on `table` with the parameter mark `mark`
    ("?" or "%s"): plain SQL that both stores run. What it reads is
    bounded whatever the point holds: index seeks for its first and last
    readings, a count that stops past COUNTED_UP_TO, the series' rows,
    at most SERIES_ROWS readings or a few a column, and one page."""
    def sql(text):
        return _dialect(text, table, mark)

    # Two statements: SQLite seeks the index for MIN or MAX alone, but
    # walks every reading of the point for both at once.
    first = execute(sql("SELECT instant FROM {t} WHERE point_id = ? ORDER BY instant LIMIT 1"),
                    (point_id,)).fetchone()
    if first is None:
        return None
    last, zone = execute(sql("SELECT instant, offset_min FROM {t} WHERE point_id = ? ORDER BY instant DESC LIMIT 1"),
                         (point_id,)).fetchone()
    first = first[0]
    where, args = " FROM {t} WHERE point_id = ?", [point_id]
    if start is not None:
        where += " AND instant >= ?"
        args.append(start)
    if end is not None:
        where += " AND instant <= ?"
        args.append(end)
    start = first if start is None else start
    end = last if end is None else end
    count = execute(sql("SELECT COUNT(*) FROM (SELECT 1" + where + " LIMIT %d) AS counted" % (COUNTED_UP_TO + 1)),
                    args).fetchone()[0]
    more = count > COUNTED_UP_TO
    value = "substr(value, 1, %d)" % (series_chars + 1)
    sampled = count > SERIES_ROWS
    if sampled:
        series_rows = list(sampled_rows(execute, sql, value, point_id, start, end, columns))
    else:
        series_rows = execute(sql("SELECT instant, " + value + where + " ORDER BY instant"), args).fetchall()
    rows = execute(sql("SELECT instant, offset_min, substr(value, 1, %d)" % (chars + 1) + where
                       + " ORDER BY instant LIMIT ? OFFSET ?"),
                   args + [limit, offset]).fetchall()
    return PointView(first, last, zone, start, end, min(count, COUNTED_UP_TO), more, series_rows, sampled, rows)


def sampled_rows(execute, sql, value, point_id, start, end, columns):
    """(instant, value) in time order of a range too long to read whole:
    in each of `columns` columns of time, its first SAMPLED_ROWS readings
    and its last. The last of one column and the first of the next are
    neighbours in time, so a chart can break its line between them
    exactly where a reading that is not a number lies between."""
    x0, x1 = float(start), float(end)
    width = (x1 - x0) / columns
    bounds = [start] + [max(start, column_key(x0 + c * width)) for c in range(1, columns)]
    for c in range(columns):
        lo = bounds[c]
        hi_sql, hi = (" AND instant < ?", bounds[c + 1]) if c + 1 < columns else (" AND instant <= ?", end)
        if c + 1 < columns and hi <= lo:
            continue
        where = " FROM {t} WHERE point_id = ? AND instant >= ?" + hi_sql
        rows = execute(sql("SELECT instant, " + value + where + " ORDER BY instant LIMIT %d" % SAMPLED_ROWS),
                       (point_id, lo, hi)).fetchall()
        yield from rows
        if len(rows) == SAMPLED_ROWS:
            last = execute(sql("SELECT instant, " + value + where + " ORDER BY instant DESC LIMIT 1"),
                           (point_id, lo, hi)).fetchone()
            if last[0] != rows[-1][0]:
                yield last
