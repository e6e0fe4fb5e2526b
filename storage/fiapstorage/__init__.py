"""The local FIAP (IEEE 1888) storage service, by concern:

  server.py    HTTP/1.1 on h11: deadlines, limits, the work budget, answers
  service.py   which handler answers which request; the FIAP handlers; options
  messages.py  reading FIAP requests and writing FIAP answers, time texts
  store.py     the readings in SQLite: one writer, readers alongside
  access.py    who may write and read which points; the client behind proxies
  operations.py  the backup and export commands
  pages.py     the read-only pages for people (static/: their stylesheet, icon)
  pgstore.py   the same store in PostgreSQL, for several service processes
  storebase.py what both stores share: the writer thread, writes, snapshots

Start it with tools/fiap_storage.py; tools/bench/storage_load.py loads it, and
tools/bench/storage_child.py runs it for the tests, the benchmark and the demo.
"""
