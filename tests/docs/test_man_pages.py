#!/usr/bin/env python3
"""The man pages against the programs' own --help: every long option that
one names, the other names too, for fiap(1) and fiap-storage(8).

  test_man_pages.py --fiap PROGRAM --fiap-man fiap.1[.gz]
                    --storage 'COMMAND' --storage-man fiap-storage.8[.gz]

--storage is a command line (split as a shell would), such as
"/usr/bin/python3 storage/fiap_storage.py". The package stage of ./run
test runs it again on the programs and pages of the unpacked package.
"""

import argparse
import gzip
import re
import shlex
import subprocess
import sys
import unittest
from pathlib import Path

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9]*(?:-[a-z0-9]+)*")
# Help texts of every level: the program's, then each command's.
FIAP_HELPS = ([], ["write"], ["query"])
STORAGE_HELPS = ([], ["serve"], ["backup"], ["export"], ["prune"])
ARGS = None


def man_text(path):
    """A page's roff source as plain text enough for option names: \\- is
    a hyphen, font changes and zero-width escapes go."""
    data = Path(path).read_bytes()
    if str(path).endswith(".gz"):
        data = gzip.decompress(data)
    text = data.decode("utf-8")
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\|", "").replace("\\c", "")
    return re.sub(r"\\f[BIRP]", "", text)


def help_text(command, levels):
    texts = []
    for level in levels:
        result = subprocess.run(command + level + ["--help"], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError("%s --help: status %d\n%s" % (" ".join(command + level), result.returncode,
                                                               result.stderr))
        texts.append(result.stdout + result.stderr)
    return "\n".join(texts)


class ManPagesTest(unittest.TestCase):

    def check(self, page, command, levels):
        in_page = set(OPTION.findall(man_text(page)))
        in_help = set(OPTION.findall(help_text(command, levels)))
        self.assertGreater(len(in_help), 3, "no options found in --help")
        self.assertEqual(sorted(in_help - in_page), [], "in --help, not in %s" % Path(page).name)
        self.assertEqual(sorted(in_page - in_help), [], "in %s, not in --help" % Path(page).name)

    def test_fiap(self):
        self.check(ARGS.fiap_man, [ARGS.fiap], FIAP_HELPS)

    def test_fiap_storage(self):
        self.check(ARGS.storage_man, shlex.split(ARGS.storage), STORAGE_HELPS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--fiap", required=True)
    parser.add_argument("--fiap-man", required=True)
    parser.add_argument("--storage", required=True)
    parser.add_argument("--storage-man", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
