"""The SQL that both stores run: plain SQL written once, with the readings
table's name and the parameter mark of each store's driver filled in."""

from ..chart import NUMBER_CHARS, reduce_series
from .base import PointView

# Time conditions of a key and the comparison each one stands for.
OPERATORS = {"eq": "=", "neq": "!=", "lt": "<", "gt": ">", "lteq": "<=", "gteq": ">="}


def points_sql(table, chars):
    """Every point in id order, as (point id, number of readings, last
    instant, its offset, its value), the id and the value cut to `chars` +
    1 characters (so that a reader sees which were longer, without the
    database handing over a long value whole): plain SQL that both stores
    run."""
    return ("SELECT substr(r.point_id, 1, %d), s.readings, r.instant, r.offset_min, substr(r.value, 1, %d)"
            " FROM (SELECT point_id, COUNT(*) AS readings, MAX(instant) AS last"
            "       FROM %s GROUP BY point_id) AS s"
            " JOIN %s AS r ON r.point_id = s.point_id AND r.instant = s.last"
            " ORDER BY r.point_id" % (chars + 1, chars + 1, table, table))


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


def read_point(execute, table, mark, point_id, start, end, columns, offset, limit, chars):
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
    # No number is written longer than NUMBER_CHARS: a longer value is read
    # only that far, and is not one.
    cursor = execute(sql("SELECT instant, substr(value, 1, %d)" % (NUMBER_CHARS + 1) + where + " ORDER BY instant"),
                     args)
    try:
        count, not_numbers, series = reduce_series(cursor, float(start), float(end), columns)
    finally:
        cursor.close()
    rows = execute(sql("SELECT instant, offset_min, substr(value, 1, %d)" % (chars + 1) + where
                       + " ORDER BY instant LIMIT ? OFFSET ?"),
                   args + [limit, offset]).fetchall()
    return PointView(first, last, zone, start, end, count, not_numbers, series, rows)
