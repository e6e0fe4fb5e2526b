#!/usr/bin/python3
"""A local FIAP (IEEE 1888) storage service.

It answers SOAP 1.1 over HTTP/1.1 at /axis2/services/FIAPStorage:

  SOAPAction "http://soap.fiap.org/data"   stores every point value of a
                                           dataRQ in an SQLite file, all or
                                           nothing;
  SOAPAction "http://soap.fiap.org/query"  answers the keys of a query
                                           (inside dataRQ or queryRQ) with
                                           the stored values in time order,
                                           a page at a time (acceptableSize
                                           and cursor).

Run:  python3 fiap_storage.py --port 8080 --db fiap.sqlite3 [--host H]
      [--tls-port 8443 --tls-cert CERT.pem --tls-key KEY.pem]
      (the same as fiap_storage.py serve ...; serve --help lists the limits,
      TLS and the access rules that can be set)

Two commands work on a database beside the service, also while it runs:

      python3 fiap_storage.py backup --db fiap.sqlite3 COPY
      python3 fiap_storage.py export --db fiap.sqlite3 [--point ID]
              [--from TIME] [--to TIME] [--output FILE.csv]

With --port 0 the system picks a free port. Standard output starts with
one line for each address listened on, "listening on HOST:PORT" for plain
HTTP first (with plain HTTP, the first line is always one of these, so
that scripts can find it), then "listening for TLS on HOST:PORT"; after
that, one line per request goes to standard error. SIGTERM and SIGINT stop
the service after the requests in hand are answered; SIGHUP reads the TLS
certificate and key again.

The code is in the package fiapstorage beside this file, which Python finds
there. The service needs h11 from Debian's packages (python3-h11;
python3-uvloop is used where it is installed), which belong to Debian's own
interpreter, /usr/bin/python3: started by another python3 that lacks h11,
this file hands over to that one.
"""

import os
import sys

SYSTEM_PYTHON = "/usr/bin/python3"


def run():
    try:
        import h11  # noqa: F401
    except ImportError:
        if (os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON)
                and os.access(SYSTEM_PYTHON, os.X_OK)):
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    from fiapstorage.command import main
    sys.exit(main())


if __name__ == "__main__":
    run()
