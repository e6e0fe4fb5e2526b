"""The local FIAP (IEEE 1888) storage service, by concern:

  server.py    HTTP/1.1 on h11: deadlines, limits, the work budget, answers
  service.py   which handler answers which request; the FIAP handlers; options
  messages.py  reading FIAP requests and writing FIAP answers, time texts
  access.py    who may write and read which points; the client behind proxies
  operations.py  the backup and export commands
  pages.py     the read-only pages for people (static/: their stylesheet, icon)
  stores/      the readings: in SQLite (sqlite.py), one writer and readers
               alongside; in PostgreSQL (postgresql.py), for several service
               processes; what both share (base.py)

Start it with storage/fiap_storage.py; tools/bench/storage_load.py loads it,
and tests/support/fiaptest runs it for the tests, the benchmark and the demo.
"""
