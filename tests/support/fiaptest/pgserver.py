"""A PostgreSQL server of its own for the storage tests and the load test.

Debian's server programs (package postgresql, in
/usr/lib/postgresql/<major>/bin) make a cluster in a temporary folder and
run it on 127.0.0.1 and a port nobody else uses; the system's own clusters
are neither used nor touched. PostgreSQL refuses to run as root, so under
root the cluster belongs to the package's `postgres` user; under any other
user, to that user. Its superuser gets a password made for this server
alone, which the URLs given out carry.

The server is stopped and its folder removed by a watchdog process that
waits for this process to let go of it: on stop(), and just as surely when
this process ends in any other way, killed included.
"""

import glob
import os
import pwd
import re
import secrets
import socket
import subprocess
import sys
import tempfile
import urllib.parse

SERVER_USER = "postgres"  # Debian's account for running PostgreSQL
SUPERUSER = "fiap_test"
WAIT_SECONDS = 60

# Run by the watchdog: wait for the end of standard input, then stop the
# server at once and remove its folder.
_WATCHDOG = r"""
import os, shutil, subprocess, sys
pg_ctl, data, folder = sys.argv[1:4]
user = sys.argv[4] if len(sys.argv) > 4 else None
sys.stdin.buffer.read()
subprocess.run([pg_ctl, "stop", "-D", data, "-m", "immediate", "-w", "-t", "30"], user=user,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
shutil.rmtree(folder, ignore_errors=True)
"""


class PostgresMissing(RuntimeError):
    pass


def server_programs():
    """The folder of the newest PostgreSQL server programs installed."""
    folders = [f for f in glob.glob("/usr/lib/postgresql/*/bin") if os.access(os.path.join(f, "initdb"), os.X_OK)]
    if not folders:
        raise PostgresMissing("PostgreSQL's server programs are not installed (/usr/lib/postgresql/<major>/bin): "
                              "apt-get install postgresql")
    return max(folders, key=lambda f: int(re.sub(r"\D", "", f.split("/")[-2]) or 0))


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class PostgresServer:
    """A running cluster: url(dbname) names one of its databases."""

    def __init__(self, settings=(), log=None):
        self.bin = server_programs()
        self.user = SERVER_USER if os.geteuid() == 0 else None
        owner = pwd.getpwnam(self.user) if self.user else None
        self.folder = tempfile.mkdtemp(prefix="fiap-pg.")
        data = os.path.join(self.folder, "data")
        if owner:
            os.chown(self.folder, owner.pw_uid, owner.pw_gid)
        self.watchdog = subprocess.Popen(
            [sys.executable, "-c", _WATCHDOG, os.path.join(self.bin, "pg_ctl"), data, self.folder]
            + ([self.user] if self.user else []),
            stdin=subprocess.PIPE, start_new_session=True, cwd="/")
        try:
            self.password = secrets.token_urlsafe(18)
            password_file = os.path.join(self.folder, "password")
            with open(password_file, "w") as f:
                f.write(self.password + "\n")
            if owner:
                os.chown(password_file, owner.pw_uid, owner.pw_gid)
            self._run("initdb", "-D", data, "-U", SUPERUSER, "--pwfile", password_file, "-A", "scram-sha-256",
                      "-E", "UTF8", "--locale", "C.UTF-8", "--no-sync")
            os.unlink(password_file)
            # Clients find the password in a file that only this user may
            # read (libpq's passfile), never in a command line.
            self.passfile = os.path.join(self.folder, "pgpass")
            with open(os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write("*:*:*:%s:%s\n" % (SUPERUSER, self.password.replace("\\", "\\\\").replace(":", "\\:")))
            self.port = free_port()
            options = ["-c", "listen_addresses=127.0.0.1", "-c", "port=%d" % self.port,
                       "-c", "unix_socket_directories=%s" % self.folder, "-c", "max_connections=100"]
            for setting in settings:
                options += ["-c", setting]
            self.log = log or os.path.join(self.folder, "server.log")
            self._run("pg_ctl", "start", "-D", data, "-l", self.log, "-w", "-t", str(WAIT_SECONDS),
                      "-o", " ".join(options))
        except BaseException:
            self.stop()
            raise

    def _run(self, program, *args):
        result = subprocess.run([os.path.join(self.bin, program)] + list(args), user=self.user, cwd="/",
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=WAIT_SECONDS + 30)
        if result.returncode != 0:
            raise RuntimeError("%s failed (status %d): %s" % (program, result.returncode, result.stdout[-2000:]))

    def url(self, dbname="postgres"):
        return "postgresql://%s@127.0.0.1:%d/%s?passfile=%s" % (
            SUPERUSER, self.port, dbname, urllib.parse.quote(self.passfile, safe=""))

    def with_password(self, url):
        """`url` with the password written in it, and no password file: for
        the tests of what a refused start says, which must never show it."""
        return url.split("?", 1)[0].replace(
            SUPERUSER + "@", "%s:%s@" % (SUPERUSER, urllib.parse.quote(self.password, safe="")), 1)

    def create_database(self, name):
        """A new, empty database; its URL."""
        import psycopg
        from psycopg import sql
        with psycopg.connect(self.url(), autocommit=True) as db:
            db.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
        return self.url(name)

    def stop(self):
        """Stops the server and removes its folder; waits until both are done."""
        if self.watchdog.stdin is not None and not self.watchdog.stdin.closed:
            self.watchdog.stdin.close()
        self.watchdog.wait(WAIT_SECONDS + 30)

