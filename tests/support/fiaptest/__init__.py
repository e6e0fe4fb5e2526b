"""What the tests, the benchmark and the demo share:

  service.py   the storage service run as a child process (Service), and
               its SQLite file read as its queries see it
  wire.py      FIAP requests and answers as the toolkit's clients write and
               read them: envelopes, request heads, posting a write, reading
               an answer (chunked too)
  cases.py     the base of the tests that run the service (ServiceTestCase)
  pgserver.py  a throwaway PostgreSQL server on loopback
  browser.py   headless Chromium driven by Selenium

Python finds it, and the storage's package, through PYTHONPATH:
storage:tests/support (CTest and ./run set it).
"""
