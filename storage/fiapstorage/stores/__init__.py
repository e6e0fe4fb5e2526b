"""The stores of the readings, each behind the interface in base.py:

  sqlite.py      one SQLite file: one writer, readers alongside
  postgresql.py  a PostgreSQL database, for several service processes
  sql.py         what both stores' reads share
  base.py        the interface, and the machinery both share

open_store() picks one from --db; the rest of the service talks to the
interface only.
"""

from . import sqlite
from .base import StoreError

POSTGRESQL_SCHEMES = ("postgresql://", "postgres://")


def open_store(db, read_only=False):
    """The store that --db names: a postgresql:// (or postgres://) URL is a
    PostgreSQL database, anything else the path of an SQLite file.

    read_only: for the commands that read beside a running service (backup,
    export), a store with export(), backup() and close() only: for SQLite,
    one that reads the existing file and can neither create nor change it;
    for PostgreSQL, one that makes no tables."""
    if db.startswith(POSTGRESQL_SCHEMES):
        try:
            # Imported only here: the SQLite store needs no PostgreSQL driver.
            from .postgresql import PgStore
        except ImportError as exc:
            raise StoreError("a PostgreSQL database needs psycopg 3: apt-get install python3-psycopg (%s)" % exc)
        return PgStore(db, create=not read_only)
    if read_only:
        return sqlite.ReadOnlyStore(db)
    return sqlite.Store(db)
