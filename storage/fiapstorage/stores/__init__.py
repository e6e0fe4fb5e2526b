"""The stores of the readings, each behind the interface in base.py:

  sqlite.py      one SQLite file: one writer, readers alongside
  postgresql.py  a PostgreSQL database, for several service processes
  sql.py         the SQL that both run
  base.py        the interface, and the machinery both share

open_store() picks one from --db; the rest of the service talks to the
interface only.
"""

from . import sqlite
from .base import StoreError

POSTGRESQL_SCHEMES = ("postgresql://", "postgres://")


class NotAFile(StoreError):
    """--db names a database server where an SQLite file was needed."""


def open_store(db, read_only=False):
    """The store that --db names: a postgresql:// (or postgres://) URL is a
    PostgreSQL database, anything else the path of an SQLite file.

    read_only: for the commands beside a running service (backup, export),
    which read SQLite files only: a connection to the existing file that
    can neither create nor change it; NotAFile for a PostgreSQL URL."""
    if db.startswith(POSTGRESQL_SCHEMES):
        if read_only:
            raise NotAFile("a PostgreSQL database is not an SQLite file")
        try:
            # Imported only here: the SQLite store needs no PostgreSQL driver.
            from .postgresql import PgStore
        except ImportError as exc:
            raise StoreError("a PostgreSQL database needs psycopg 3: apt-get install python3-psycopg (%s)" % exc)
        return PgStore(db)
    if read_only:
        return sqlite.open_read_only(db)
    return sqlite.Store(db)
