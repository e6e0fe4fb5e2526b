"""The base of the storage tests that run the service as a child process."""

import tempfile
import unittest
from pathlib import Path

from .service import Service, stored_readings
from .wire import exchange


class ServiceTestCase(unittest.TestCase):
    """One service and one database for each test."""
    OPTIONS = ()
    LISTENERS = 1  # the "listening ..." lines that OPTIONS make (see Service)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.db_path = Path(tmp.name) / "readings.sqlite3"
        self.log_path = Path(tmp.name) / "service.log"
        self.prepare_database()
        self.service = self.start()

    def prepare_database(self):
        pass

    def start(self):
        service = Service(self.db_path, self.log_path, self.OPTIONS, listeners=self.LISTENERS)
        self.addCleanup(service.stop)
        return service

    def send(self, request):
        return exchange(self.service.port, request)

    def assert_ok(self, answer):
        self.assertEqual(answer.status_line, "HTTP/1.1 200 OK", answer.raw)
        self.assertIn(b"<OK/>", answer.body)
        self.assertIsNone(answer.error())

    def stored(self):
        """Everything in the database file, read directly."""
        return stored_readings(self.db_path)
