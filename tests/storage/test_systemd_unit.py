#!/usr/bin/env python3
"""Tests of the storage service's systemd unit and of the configuration it
is installed with (storage/etc/, which the package puts in
/etc/fiap-storage/): systemd's own check of the unit and its rating of the
unit's sandbox, the command line the unit makes of the options file
against the service's options, and the installed rules.

Needs systemd-analyze, from Debian's systemd package.
"""

import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import fiapstorage
from fiapstorage import access, command, service

STORAGE = Path(fiapstorage.__file__).resolve().parents[1]
UNIT = STORAGE / "fiap-storage.service"
# The storage's command as the package installs it (packaging/build_deb.sh).
INSTALLED_COMMAND = "/usr/bin/fiap-storage"
# Where the package installs the files of storage/etc/.
CONFIG_DIR = "/etc/fiap-storage"
# The most systemd-analyze security may rate the unit's exposure (0 to 10).
MOST_EXPOSURE = 2.0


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


def environment_file(path):
    """The variables of a systemd environment file: KEY=VALUE lines, with
    comments; the file here quotes no value."""
    variables = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";")):
            key, _, value = line.partition("=")
            variables[key.strip()] = value.strip()
    return variables


def expand(command_line, variables):
    """ExecStart's words as systemd makes them: ${NAME} is one word, $NAME
    alone as a word is its value split at spaces (none when empty)."""
    words = []
    for word in shlex.split(command_line):
        alone = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if alone:
            words.extend(variables[alone.group(1)].split())
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: variables[m.group(1)], word))
    return words


def systemd_analyze():
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        raise AssertionError("systemd-analyze is missing: apt-get install systemd")
    return analyze


class UnitTest(unittest.TestCase):

    def test_systemd_finds_nothing_to_complain_of(self):
        # verify wants ExecStart's program to be there: the unit as it is
        # but for the package's command, which stands in a folder of the
        # test's own, starting this tree's launcher.
        with tempfile.TemporaryDirectory() as folder:
            program = Path(folder) / "fiap-storage"
            program.write_text("#!/bin/sh\nexec /usr/bin/python3 %s \"$@\"\n" % (STORAGE / "fiap_storage.py"))
            program.chmod(0o755)
            unit = Path(folder) / UNIT.name
            text = UNIT.read_text()
            self.assertIn("ExecStart=%s " % INSTALLED_COMMAND, text)
            unit.write_text(text.replace("ExecStart=%s " % INSTALLED_COMMAND, "ExecStart=%s " % program))
            result = subprocess.run([systemd_analyze(), "verify", str(unit)], capture_output=True, text=True,
                                    timeout=60)
        # On a machine that does not run systemd it may say so about other
        # units; a word about this one is a fault in it.
        complaints = [line for line in (result.stdout + result.stderr).splitlines() if UNIT.name in line]
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(complaints, [])

    def test_sandbox_is_rated_at_most_the_limit(self):
        result = subprocess.run([systemd_analyze(), "security", "--offline=yes", str(UNIT)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rating = re.search(r"Overall exposure level for %s: ([0-9.]+)" % re.escape(UNIT.name), result.stdout)
        self.assertIsNotNone(rating, result.stdout + result.stderr)
        self.assertLessEqual(float(rating.group(1)), MOST_EXPOSURE, result.stdout)

    def test_command_line_is_the_services_loopback_only_as_installed(self):
        settings = unit_settings()
        keys = dict(settings)
        environment = keys["EnvironmentFile"]
        self.assertEqual(environment, CONFIG_DIR + "/service.conf")
        variables = environment_file(STORAGE / "etc" / Path(environment).name)
        command_line = expand(keys["ExecStart"], variables)
        self.assertEqual(command_line[:2], [INSTALLED_COMMAND, "serve"])
        args = command.parse_arguments(command_line[1:])
        self.assertEqual((args.host, args.port), (["127.0.0.1"], 80))
        self.assertEqual(str(Path(args.db).parent), "/var/lib/" + keys["StateDirectory"])
        self.assertEqual(args.rules, CONFIG_DIR + "/rules.toml")
        # Further options go through as words of their own.
        variables["FIAP_STORAGE_OPTIONS"] = "--page-size 500 --max-connections 20"
        args = command.parse_arguments(expand(keys["ExecStart"], variables)[1:])
        self.assertEqual((args.page_size, args.max_connections), (500, 20))

    def test_memory_max_well_above_the_services_own_bound(self):
        """The second review drove the service to 887 MiB with silent TLS
        handshakes and to 2 GB with pages: the unit's MemoryMax stops a
        service whose own bounds failed, never one that keeps them."""
        settings = unit_settings()
        keys = dict(settings)
        memory_max = keys["MemoryMax"]
        units = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}
        limit = int(memory_max[:-1]) * units[memory_max[-1]] if memory_max[-1] in units else int(memory_max)
        variables = environment_file(STORAGE / "etc" / Path(keys["EnvironmentFile"]).name)
        args = command.parse_arguments(expand(keys["ExecStart"], variables)[2:])
        bound = service.memory_bound(args)
        self.assertLessEqual(bound * 3 // 2, limit, "bound %d MB, MemoryMax %s" % (bound // 10 ** 6, memory_max))

    def test_installed_rules_let_only_this_machine_write(self):
        rules = access.AccessRules()
        rules.add_file(STORAGE / "etc" / "rules.toml")
        point = "http://fiap.example.org/building-a/Temperature"
        for client, may_write in (("127.0.0.1", True), ("127.0.1.1", True), ("::1", True),
                                  ("192.0.2.10", False), ("10.0.0.1", False), ("2001:db8::1", False),
                                  ("not an address", False)):
            with self.subTest(client=client):
                self.assertEqual(rules.may_write(client, point), may_write)
                self.assertTrue(rules.may_read(client, point))
        # Opening the address alone opens no writes, and draws no warning.
        self.assertIsNone(access.open_writes_warning("0.0.0.0", rules))


if __name__ == "__main__":
    unittest.main()
