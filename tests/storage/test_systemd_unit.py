#!/usr/bin/env python3
"""Tests of the storage service's systemd unit (storage/): systemd's
own check of it, and its command line against the service's options.

Needs systemd-analyze, from Debian's systemd package.
"""

import shlex
import shutil
import subprocess
import unittest
from pathlib import Path

import fiapstorage
from fiapstorage import command

UNIT = Path(fiapstorage.__file__).resolve().parents[1] / "fiap-storage.service"


def unit_settings():
    """[(key, value)] of the unit's [Service] section, in order."""
    settings, section = [], None
    for line in UNIT.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif line and not line.startswith(("#", ";")) and section == "[Service]":
            key, _, value = line.partition("=")
            settings.append((key, value))
    return settings


class UnitTest(unittest.TestCase):

    def test_systemd_finds_nothing_to_complain_of(self):
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze is missing: apt-get install systemd")
        result = subprocess.run([analyze, "verify", str(UNIT)], capture_output=True, text=True, timeout=60)
        # On a machine that does not run systemd it may say so about other
        # units; a word about this one is a fault in it.
        complaints = [line for line in (result.stdout + result.stderr).splitlines() if UNIT.name in line]
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(complaints, [])

    def test_command_line_is_the_services(self):
        settings = dict(unit_settings())
        state = "/var/lib/" + settings["StateDirectory"]
        # %S is systemd's name for /var/lib in a system unit.
        command_line = shlex.split(settings["ExecStart"].replace("%S", "/var/lib"))
        self.assertEqual(command_line[:2], ["/usr/bin/python3", "/opt/fiap-storage/fiap_storage.py"])
        args = command.parse_arguments(command_line[2:])
        self.assertEqual((args.host, args.port), (["0.0.0.0"], 80))
        self.assertEqual(str(Path(args.db).parent), state)
        self.assertIsNotNone(args.rules, "a service for other machines guards its writes")


if __name__ == "__main__":
    unittest.main()
