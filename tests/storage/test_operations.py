#!/usr/bin/env python3
"""Tests of running the storage: the launcher's command line, its backup
and export commands, and the health address."""

import os
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import unittest

from fiaptest.cases import ServiceTestCase
from fiaptest.service import LAUNCHER, WAIT_SECONDS, Service, stored_readings
from fiaptest.wire import DIPSW, GATEWAY, TEMPERATURE, connect, queryrq_query, receive_answer, write_request

from fiapstorage import command, operations
from fiapstorage.instant import format_time, parse_time
from fiapstorage.stores import open_store


def launcher(*args):
    return subprocess.run([sys.executable, str(LAUNCHER)] + [str(a) for a in args], capture_output=True,
                          timeout=6 * WAIT_SECONDS)


class CommandLineTest(unittest.TestCase):
    """One parser: serve, backup and export, each with its own --help, and
    serve where the command line names no command."""

    def test_serve_by_default_and_help_on_every_level(self):
        args = command.parse_arguments(["--port", "8080", "--db", "x.sqlite3", "--max-depth", "8"])
        self.assertEqual((args.command, args.port, args.db, args.max_depth), ("serve", 8080, "x.sqlite3", 8))
        self.assertEqual(command.parse_arguments(["serve", "--port", "8080", "--db", "x.sqlite3", "--max-depth", "8"]),
                         args)
        args = command.parse_arguments(["backup", "--db", "x.sqlite3", "copy.sqlite3"])
        self.assertEqual((args.command, args.db, args.copy), ("backup", "x.sqlite3", "copy.sqlite3"))

        result = launcher("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, says in (("serve", b"the default command"), ("backup", b"a consistent copy"),
                           ("export", b"readings as CSV")):
            self.assertIn(b"    %s " % name.encode(), result.stdout)
            self.assertIn(says, result.stdout)
        for args, name, shows in ((["serve", "--help"], "serve", b"--work-budget"),
                                  (["--port", "0", "--help"], "serve", b"--work-budget"),
                                  (["backup", "--help"], "backup", b"online"),
                                  (["export", "--help"], "export", b"--point")):
            with self.subTest(args=args):
                result = launcher(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(b"usage: fiap_storage.py %s " % name.encode()))
                self.assertIn(shows, result.stdout)
        # serve's own check of options that cannot work together.
        result = launcher("--port", "0", "--db", "x", "--max-request-bytes", "10", "--work-budget", "5")
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"--work-budget must be at least --max-request-bytes", result.stderr)


class BackupTest(ServiceTestCase):

    def test_backup_while_writes_run(self):
        answered = {}  # write number -> when its answer came
        stop = threading.Event()

        def gateway(first):
            n = first
            while not stop.is_set() and n < first + 100000:
                time_text = "2012-03-31T07:00:00.%06d+09:00" % n
                answer = self.send(write_request([(TEMPERATURE, time_text, str(n)), (DIPSW, time_text, str(n))]))
                if answer.status == 200 and answer.error() is None:
                    answered[n] = time.monotonic()
                n += 1

        gateways = [threading.Thread(target=gateway, args=(w * 100000,)) for w in range(4)]
        for thread in gateways:
            thread.start()
        try:
            time.sleep(0.5)
            began = time.monotonic()
            copy = self.db_path.with_name("copy.sqlite3")
            result = launcher("backup", "--db", self.db_path, copy)
            ended = time.monotonic()
        finally:
            stop.set()
            for thread in gateways:
                thread.join()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"copy.sqlite3", result.stdout)
        before = {n for n, when in answered.items() if when < began}
        self.assertGreater(len(before), 20)
        self.assertTrue(any(began < when < ended for when in answered.values()), "no write during the backup")

        self.assertEqual(sorted(os.listdir(copy.parent)),
                         ["copy.sqlite3", "readings.sqlite3", "readings.sqlite3-shm", "readings.sqlite3-wal",
                          "service.log"])
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "delete")
        rows = [(point, value) for point, _, _, value in stored_readings(copy)]
        written = {}
        for point, value in rows:
            written.setdefault(int(value), set()).add(point)
        self.assertLessEqual(before, set(written))
        self.assertTrue(all(points == {TEMPERATURE, DIPSW} for points in written.values()), "a write cut in two")

    def test_refused(self):
        db = self.db_path
        missing = db.with_name("missing.sqlite3")
        # (arguments, exit status, a word of the one line on standard error)
        for args, status, word in [
                (("backup", "--db", missing, db.with_name("copy")), 2, "no database file"),
                (("backup", "--db", "postgresql://storage@db.example.org/fiap", db.with_name("copy")), 2, "pg_dump"),
                (("export", "--db", missing), 2, "no database file"),
                (("export", "--db", db, "--from", "2012-03-31T07:00:00"), 2, "zone"),
        ]:
            with self.subTest(args=args):
                result = launcher(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(word.encode(), result.stderr.splitlines()[-1])
                self.assertFalse(missing.exists())
                self.assertFalse(db.with_name("copy").exists())
        self.assertEqual(sorted(p.name for p in db.parent.iterdir() if "partial" in p.name), [])

    def test_outputs_that_would_destroy_the_database_or_another_file(self):
        """As a tired administrator and as another user of a shared folder
        would give them: each refused with status 2, the database and the
        file named left as they were, and the service still writing and
        answering."""
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "before")])))
        db = self.db_path
        folder = db.parent
        victim = folder / "victim.txt"
        victim.write_text("another user's file\n")
        (folder / "link-to-db").symlink_to(db)
        (folder / "link-to-victim").symlink_to(victim)
        (folder / "dangling-link").symlink_to(folder / "nothing-here")
        os.link(db, folder / "hard-link-to-db")
        os.mkfifo(folder / "fifo")
        os.mkdir(folder / "a-folder")
        outputs = [(db, "database itself"), (db.with_name(db.name + "-wal"), "-wal"),
                   (db.with_name(db.name + "-shm"), "-shm"), (db.with_name(db.name + "-journal"), "-journal"),
                   (folder / "a-folder" / ".." / db.name, "database itself"),
                   (folder / "hard-link-to-db", "database itself"), (folder / "link-to-db", "symbolic link"),
                   (folder / "link-to-victim", "symbolic link"), (folder / "dangling-link", "symbolic link"),
                   (folder / "fifo", "not a regular file"), (folder / "a-folder", "not a regular file")]
        try:  # a device node of its own (root may make one), never the system's
            os.mknod(folder / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
            outputs.append((folder / "null", "not a regular file"))
        except PermissionError:
            pass

        def kinds():
            return {p.name: stat.S_IFMT(p.lstat().st_mode) for p in folder.iterdir()}, victim.read_text()

        before = kinds()
        for output, word in outputs:
            for args in (("backup", "--db", db, output), ("export", "--db", db, "--output", output)):
                with self.subTest(args[0], output=output.name):
                    result = launcher(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(word, result.stderr.decode())
                    self.assertEqual(kinds(), before)
        self.assert_ok(self.send(write_request([(DIPSW, "2012-03-31T07:00:00+09:00", "after")])))
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE, 'id="%s" attrName="time"' % DIPSW))
        self.assertEqual(answer.points(), [(TEMPERATURE, [("2012-03-31T07:00:00.000+09:00", "before")]),
                                           (DIPSW, [("2012-03-31T07:00:00.000+09:00", "after")])])
        # Over a regular file, an older copy say, both still write.
        (folder / "old-copy.sqlite3").write_text("last week's copy\n")
        for args in (("backup", "--db", db, folder / "old-copy.sqlite3"),
                     ("export", "--db", db, "-o", folder / "out.csv")):
            self.assertEqual(launcher(*args).returncode, 0)
        self.assertEqual(len(stored_readings(folder / "old-copy.sqlite3")), 2)

    def test_planted_link_at_a_partial_file_name_not_followed(self):
        """A user of a shared folder plants symbolic links where a partial
        file would be written under a name that can be guessed; the
        commands' partial files lie in a private folder of their own."""
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "1")])))
        folder = self.db_path.parent
        victim = folder / "victim.txt"
        victim.write_text("another user's file\n")
        for name in ("copy.sqlite3", "readings.csv"):
            for guess in (".%s.partial-%d" % (name, os.getpid()), ".%s.partial-%d-journal" % (name, os.getpid())):
                (folder / guess).symlink_to(victim)
        self.assertEqual(operations.backup(str(self.db_path), str(folder / "copy.sqlite3")), (1, 1))
        self.assertEqual(operations.export_to_file(str(self.db_path), str(folder / "readings.csv")), 1)
        self.assertEqual(victim.read_text(), "another user's file\n")
        self.assertEqual(len([p for p in folder.iterdir() if p.is_symlink()]), 4)
        with operations._whole_or_nothing(str(folder / "x")) as partial:
            made = os.stat(os.path.dirname(partial))
            self.assertEqual((made.st_uid, stat.S_IMODE(made.st_mode)), (os.getuid(), 0o700))
            open(partial, "x").close()
        self.assertEqual(sorted(p.name for p in folder.iterdir() if "partial" in p.name and not p.is_symlink()), [])


class ExportTest(ServiceTestCase):
    READINGS = [
        (TEMPERATURE, "2012-03-31T06:59:59.999+09:00", "before"),
        (TEMPERATURE, "2012-03-31T07:00:00+09:00", "-5.87"),  # the first instant, included
        (TEMPERATURE, "2012-03-30T22:30:00.25Z", "+1e3"),
        (TEMPERATURE, "2012-03-30T17:40:00-05:00", "=HYPERLINK(\"http://example.org\")"),
        (TEMPERATURE, "2012-03-31T08:00:00+09:00", "after"),  # the end, not included
        (DIPSW, "2012-03-31T07:10:00+09:00", "a,\"b\""),
        (DIPSW, "2012-03-31T07:20:00+09:00", "@SUM(1)"),
        (GATEWAY + "Other", "2012-03-31T07:30:00+09:00", "not asked for"),
    ]
    RANGE = ("--from", "2012-03-31T07:00:00+09:00", "--to", "2012-03-30T23:00:00Z")
    EXPECTED = (
        "point_id,time,utc,value\r\n"
        "%(t)s,2012-03-31T07:00:00.000+09:00,2012-03-30 22:00:00.000,-5.87\r\n"
        "%(t)s,2012-03-30T22:30:00.250+00:00,2012-03-30 22:30:00.250,+1e3\r\n"
        "%(t)s,2012-03-30T17:40:00.000-05:00,2012-03-30 22:40:00.000,\"'=HYPERLINK(\"\"http://example.org\"\")\"\r\n"
        "%(d)s,2012-03-31T07:10:00.000+09:00,2012-03-30 22:10:00.000,\"a,\"\"b\"\"\"\r\n"
        "%(d)s,2012-03-31T07:20:00.000+09:00,2012-03-30 22:20:00.000,'@SUM(1)\r\n"
        % {"t": TEMPERATURE, "d": DIPSW}).encode()

    def test_points_and_range_as_csv(self):
        self.assert_ok(self.send(write_request(self.READINGS)))
        points = ("--point", TEMPERATURE, "--point", DIPSW)
        result = launcher("export", "--db", self.db_path, *points, *self.RANGE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), self.EXPECTED.decode())

        # Every point, into a file; the range's readings sorted by point id.
        out = self.db_path.with_name("readings.csv")
        result = launcher("export", "--db", self.db_path, *self.RANGE, "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = out.read_bytes().split(b"\r\n")
        self.assertEqual(lines[1:4], self.EXPECTED.split(b"\r\n")[4:6] + [
            b"%s,2012-03-31T07:30:00.000+09:00,2012-03-30 22:30:00.000,not asked for" % (GATEWAY + "Other").encode()])
        self.assertEqual(len(lines), 1 + 6 + 1)
        self.assertIn(b"wrote 6 readings", result.stderr)

    def test_unknown_point(self):
        """A point that the database holds no reading of stops the export
        with fiap's status for POINT_NOT_FOUND and writes nothing; a known
        point with no reading in the range is an export of the header."""
        self.assert_ok(self.send(write_request(self.READINGS)))
        out = self.db_path.with_name("unknown.csv")
        unknown = GATEWAY + "Misspelt"
        for output in ((), ("--output", out)):
            with self.subTest(output=output):
                result = launcher("export", "--db", self.db_path, "--point", TEMPERATURE, "--point", unknown,
                                  *output)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertEqual(result.stderr.decode(), "export: point %s has no readings\n" % unknown)
                self.assertEqual(result.stdout, b"")
                self.assertFalse(out.exists())
        result = launcher("export", "--db", self.db_path, "--point", DIPSW, "--from", "2013-01-01T00:00:00Z")
        self.assertEqual((result.returncode, result.stdout), (0, b"point_id,time,utc,value\r\n"), result.stderr)

    def test_cells_that_a_separator_splits_and_the_edges_of_the_calendar(self):
        # Each value as the export writes it: a spreadsheet whose list
        # separator is ";" or "," splits the cell there, so every piece
        # that begins like a formula is protected, and a "'" that the
        # protection could be taken for gets one more.
        cells = [("2;-2+3+cmd|' /C calc'!A0", "2;'-2+3+cmd|' /C calc'!A0"),
                 ("1,-2;+3e1", '"1,-2;+3e1"'),
                 ("a;=b,@c", "\"a;'=b,'@c\""),
                 ("'=x", "''=x"),
                 ("x;'y", "x;''y"),
                 ("'", "''"),
                 # TAB splits as "," and ";" do (x<TAB>=1+1 computed before it did).
                 ("x\t=1+1", "x\t'=1+1"),
                 ("\t-2\t'a", "\t-2\t''a")]
        times = ["2012-03-31T07:%02d:00+09:00" % minute for minute in range(len(cells))]
        # A time of the year 1 in a far eastern zone lies in the year 0 in
        # UTC, and one of the year 9999 in a far western zone in 10000.
        edges = [(DIPSW, "0001-01-01T00:00:00+14:00", "first"), (DIPSW, "9999-12-31T23:59:59.5-14:00", "last")]
        self.assert_ok(self.send(write_request(
            [(TEMPERATURE, t, value) for t, (value, _) in zip(times, cells)] + edges)))
        result = launcher("export", "--db", self.db_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().split("\r\n")[1:-1], [
            "%s,0001-01-01T00:00:00.000+14:00,0000-12-31 10:00:00.000,first" % DIPSW,
            "%s,9999-12-31T23:59:59.500-14:00,10000-01-01 13:59:59.500,last" % DIPSW,
        ] + ["%s,%s.000+09:00,2012-03-30 22:%02d:00.000,%s" % (TEMPERATURE, t[:-6], minute, cell)
             for minute, (t, (_, cell)) in enumerate(zip(times, cells))])

    def test_protected_cells_read_back_as_written(self):
        from fiapstorage.operations import plain_cell, spreadsheet_cell
        for text in ["", "-5.87", "=1+1", "'", "''", "'=x", "a;'b,''c", "2;-2+3+cmd", "\t\r", "+", ";;,", "日本;=語", "x\t=1+1", "\t'", "'\t'\t", "\r\t="]:
            with self.subTest(text=text):
                self.assertEqual(plain_cell(spreadsheet_cell(text)), text)
        # The cells of files written before every piece was protected.
        self.assertEqual(plain_cell("'=HYPERLINK(1)"), "=HYPERLINK(1)")
        self.assertEqual(plain_cell("'@SUM(1)"), "@SUM(1)")


class RetentionTest(ServiceTestCase):
    """Old readings go: by the command prune on a database no service
    runs on, and by the service's own --keep."""
    OPTIONS = ("--keep", "30")

    def prepare_database(self):
        now = time.time()
        recent = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 86400))
        old = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 31 * 86400))
        self.readings = [(TEMPERATURE, old, "old"), (TEMPERATURE, recent, "recent"),
                         (DIPSW, "2012-03-31T07:00:00+09:00", "2012"), (DIPSW, recent, "recent")]
        store = open_store(str(self.db_path))
        try:
            store.begin_write().commit([(p,) + parse_time(t) + (v,) for p, t, v in self.readings]) \
                .result(WAIT_SECONDS)
        finally:
            store.close()

    def values(self, points=(TEMPERATURE, DIPSW)):
        answer = self.send(queryrq_query(*('id="%s" attrName="time"' % p for p in points)))
        return [(point, [v for _, v in values]) for point, values in answer.points()]

    def test_keep_then_prune(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while "pruned 2 readings" not in self.log_path.read_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.values(), [(TEMPERATURE, ["recent"]), (DIPSW, ["recent"])])
        # Beside a running service, the command says what to do instead.
        before = ("--before", "9999-01-01T00:00:00Z")
        result = launcher("prune", "--db", self.db_path, *before)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"in use by another service", result.stderr)
        self.service.stop()
        result = launcher("prune", "--db", self.db_path, *before, "--point", GATEWAY + "DIP")
        self.assertEqual((result.returncode, result.stdout), (0, b"removed 1 readings\n"), result.stderr)
        self.service = self.start()
        self.assertEqual(self.values([TEMPERATURE]), [(TEMPERATURE, ["recent"])])
        self.assertIn(b"POINT_NOT_FOUND", self.send(queryrq_query('id="%s" attrName="time"' % DIPSW)).raw)


class AnsweredNotYetMovedTest(ServiceTestCase):
    """A large write is answered once its readings are staged, and moved
    into the readings table after. A service killed in between leaves
    answered writes staged: the backup, the export and the next start
    take them as its queries would have, and drop what was staged for a
    write never answered."""

    EXPECTED = [(DIPSW, "2012-03-31T07:00:00.000+09:00", "a2"), (DIPSW, "2012-03-31T07:30:00.000+09:00", "kept"),
                (TEMPERATURE, "2012-03-31T07:00:00.000+09:00", "a0"),
                (TEMPERATURE, "2012-03-31T07:10:00.000+09:00", "b0")]

    def leave_answered_writes_staged(self):
        # Write 7 answered first, write 8 after it (its reading replaces
        # one of 7's), write 9 staged and never answered.
        self.assert_ok(self.send(write_request([(TEMPERATURE, "2012-03-31T07:00:00+09:00", "old"),
                                                (DIPSW, "2012-03-31T07:30:00+09:00", "kept")])))
        self.assertEqual(self.service.stop(), 0)
        key = parse_time
        staged = [
            (7, 0, TEMPERATURE, "2012-03-31T07:00:00+09:00", "a0"),
            (7, 1, TEMPERATURE, "2012-03-31T07:10:00+09:00", "a1"),
            (7, 2, DIPSW, "2012-03-31T07:00:00+09:00", "a2"),
            (8, 0, TEMPERATURE, "2012-03-31T07:10:00+09:00", "b0"),
            (9, 0, DIPSW, "2012-03-31T07:20:00+09:00", "never answered"),
        ]
        with sqlite3.connect(self.db_path) as db:
            db.executemany("INSERT INTO staged VALUES (?, ?, ?, ?, ?, ?)",
                           [(w, n, p, *key(t), v) for w, n, p, t, v in staged])
            db.executemany("INSERT INTO answered VALUES (?, ?, ?)", [(1, 7, 3), (2, 8, 1)])

    def test_backup_export_and_next_start(self):
        self.leave_answered_writes_staged()
        copy = self.db_path.with_name("copy.sqlite3")
        result = launcher("backup", "--db", self.db_path, copy)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"4 readings of 2 points", result.stdout)
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM staged").fetchone()[0], 0)
        self.assertEqual([(p, format_time(i, o), v) for p, i, o, v in stored_readings(copy)], self.EXPECTED)

        for points in ((), ("--point", TEMPERATURE, "--point", DIPSW)):
            result = launcher("export", "--db", self.db_path, *points)
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = [line.split(",") for line in result.stdout.decode().splitlines()[1:]]
            expected = self.EXPECTED[2:] + self.EXPECTED[:2] if points else self.EXPECTED
            self.assertEqual([(r[0], r[1], r[3]) for r in rows], expected)

        self.service = self.start()
        answer = self.send(queryrq_query('id="%s" attrName="time"' % TEMPERATURE, 'id="%s" attrName="time"' % DIPSW))
        self.assertEqual(answer.points(), [(TEMPERATURE, [row[1:] for row in self.EXPECTED[2:]]),
                                           (DIPSW, [row[1:] for row in self.EXPECTED[:2]])])
        with sqlite3.connect(self.db_path) as db:
            self.assertEqual(db.execute("SELECT (SELECT count(*) FROM staged) + (SELECT count(*) FROM answered)")
                             .fetchone()[0], 0)


class HealthTest(ServiceTestCase):

    def health(self, service):
        with connect(service.port) as sock:
            sock.sendall(b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n")
            return receive_answer(sock)

    def test_working_and_broken_database(self):
        answer = self.health(self.service)
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.body, b"ok\n")

        def removed(path):
            for name in (path.name, path.name + "-wal", path.name + "-shm"):
                path.with_name(name).unlink()

        def overwritten(path):
            for name in (path.name, path.name + "-wal"):
                size = path.with_name(name).stat().st_size
                with open(path.with_name(name), "r+b") as f:
                    f.write(b"\xff" * size)

        def replaced(path):
            # A valid database of its own, put where the service's file was.
            other = path.with_name("other.sqlite3")
            with sqlite3.connect(other) as db:
                db.execute("CREATE TABLE reading (point_id)")
            for name in (path.name, path.name + "-wal", path.name + "-shm"):
                path.with_name(name).rename(path.with_name("old-" + name))
            other.rename(path)

        for breakage in (removed, overwritten, replaced):
            with self.subTest(breakage.__name__):
                db = self.db_path.with_name(breakage.__name__ + ".sqlite3")
                service = Service(db, self.log_path)
                self.addCleanup(service.stop)
                self.assert_ok(self.send_to(service, write_request([(TEMPERATURE, "2012-03-31T07:00:00Z", "1")])))
                breakage(db)
                answer = self.health(service)
                self.assertEqual(answer.status, 503, answer.raw)
                self.assertIn(b"the database", answer.body)

    @staticmethod
    def send_to(service, request):
        with connect(service.port) as sock:
            sock.sendall(request)
            return receive_answer(sock)


if __name__ == "__main__":
    unittest.main()
