"""The Windows programs (the four, and fiap.exe) run on a bare Windows:
they import only DLLs that every Windows has (Windows Sockets, WinHTTP),
and no run-time DLL of the MinGW tool chain.

  python3 test_static_exe.py --objdump OBJDUMP EXE...
"""

import argparse
import re
import subprocess
import sys
import unittest

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "user32.dll", "advapi32.dll", "shell32.dll",
               "ole32.dll", "winhttp.dll"}


class StaticExeTest(unittest.TestCase):
    def test_only_system_dlls_are_imported(self):
        for exe in EXES:
            with self.subTest(exe=exe):
                dump = subprocess.run([OBJDUMP, "-p", exe], stdout=subprocess.PIPE, text=True,
                                      check=True, timeout=60).stdout
                dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
                self.assertIn("kernel32.dll", dlls)
                self.assertLessEqual(dlls, SYSTEM_DLLS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("exes", nargs="+")
    options, rest = parser.parse_known_args()
    OBJDUMP, EXES = options.objdump, options.exes
    unittest.main(argv=[sys.argv[0]] + rest)
