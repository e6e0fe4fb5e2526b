"""A build configured with a site setting that cannot work stops with a
message that names the setting; good values configure and land in the
generated header."""

import os
import subprocess
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def configure(build, **settings):
    command = [os.environ.get("CMAKE", "cmake"), "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF"]
    command += ["-D%s=%s" % item for item in settings.items()]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=300)


class SettingsTest(unittest.TestCase):
    def test_bad_values_stop_the_configure_step(self):
        cases = [
            ("FIAP_SERVER_ADDRESS", "localhost"),
            ("FIAP_SERVER_ADDRESS", "192.0.2.256"),
            ("FIAP_SERVER_ADDRESS", "192.0.2"),
            ("FIAP_SERVER_PORT", "0"),
            ("FIAP_SERVER_PORT", "65536"),
            ("FIAP_SERVER_PORT", "8o"),
            ("ECHO_SERVER_PORT", "-1"),
            ("FIAP_POINT_SET_ID", "http://fiap.example.com/gateway"),
            ("FIAP_POINT_SET_ID", 'http://fiap.example.com/"x"/'),
            ("FIAP_POINT_SET_ID", "http://fiap.example.com/a<b/"),
            ("FIAP_POINT_SET_ID", "http://fiap.example.com/a&b/"),
            ("FIAP_POINT_SET_ID", "http://fiap.example.com/a b/"),
            ("FIAP_POINT_SET_ID", "http://fiap.example.com/a\tb/"),
            ("FIAP_RECEIVE_TIMEOUT_S", "0"),
            ("FIAP_CONNECT_TIMEOUT_S", "010"),
            ("FIAP_CONNECT_TIMEOUT_S", "86401"),
            ("FIAP_HEAD_LINE_END", "CR"),
            ("FIAP_HEAD_LINE_END", "\\r\\n"),
        ]
        for name, value in cases:
            with self.subTest(name=name, value=value), tempfile.TemporaryDirectory() as build:
                result = configure(build, **{name: value})
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("%s is" % name, result.stdout)
                self.assertFalse(os.path.exists(os.path.join(build, "generated", "fiap_settings.h")))

    def test_good_values_reach_the_programs(self):
        with tempfile.TemporaryDirectory() as build:
            result = configure(build, FIAP_SERVER_ADDRESS="192.0.2.10", FIAP_SERVER_PORT="8080",
                               FIAP_POINT_SET_ID="http://fiap.example.org/site\\a/",
                               ECHO_SERVER_PORT="65535", FIAP_RECEIVE_TIMEOUT_S="5",
                               FIAP_CONNECT_TIMEOUT_S="7", FIAP_HEAD_LINE_END="CRLF")
            self.assertEqual(result.returncode, 0, result.stdout)
            with open(os.path.join(build, "generated", "fiap_settings.h")) as header:
                text = header.read()
        for line in ['#define FIAP_SERVER_ADDRESS "192.0.2.10"',
                     "#define FIAP_SERVER_PORT 8080",
                     '#define FIAP_POINT_SET_ID "http://fiap.example.org/site\\\\a/"',
                     "#define ECHO_SERVER_PORT 65535",
                     "#define FIAP_RECEIVE_TIMEOUT_S 5",
                     "#define FIAP_CONNECT_TIMEOUT_S 7",
                     '#define FIAP_HEAD_LINE_END "\\r\\n"']:
            self.assertIn(line, text)


if __name__ == "__main__":
    unittest.main()
