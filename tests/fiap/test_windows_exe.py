"""fiap.exe runs on a bare Windows: it imports only DLLs that every Windows
has (WinHTTP among them), and no run-time DLL of the MinGW tool chain.
  python3 test_windows_exe.py --objdump OBJDUMP FIAP.EXE
"""

import argparse
import re
import subprocess
import sys
import unittest

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll", "winhttp.dll",
               "ole32.dll"}


class WindowsExeTest(unittest.TestCase):
    def test_only_system_dlls_are_imported(self):
        dump = subprocess.run([OBJDUMP, "-p", EXE], stdout=subprocess.PIPE, text=True, check=True,
                              timeout=60).stdout
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertIn("winhttp.dll", dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("exe")
    options, rest = parser.parse_known_args()
    OBJDUMP, EXE = options.objdump, options.exe
    unittest.main(argv=[sys.argv[0]] + rest)
