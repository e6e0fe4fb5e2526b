"""The clients' key waits as a user meets them: on a terminal, and with keys
piped in. Linux only. No test here lets a client reach a storage: the
storage port has nothing listening on it, or the socket cannot be made."""

import ctypes
import errno
import os
import platform
import pty
import select
import struct
import subprocess
import sys
import termios
import time
import unittest

import harness
from harness import Options

CLIENTS = ["Quenmoor", "Quenmoor1", "Lisvane2"]
CLOSING = "終了します\n"
# A client on Linux fails to connect to a closed loopback port at once; this
# only keeps a client that never gets there from hanging the test.
STEP = 10


def sibling(name):
    """Another program of the same build as --program."""
    return os.path.join(os.path.dirname(Options.program), name)


class Terminal:
    """A program run on a pseudo-terminal of its own, as from a user's
    shell: its standard input, output and error are the terminal, which
    starts in the usual mode (line editing and echo on)."""

    def __init__(self, program):
        self.master, terminal = pty.openpty()
        self.usual_mode = termios.tcgetattr(self.master)[3]
        self.process = subprocess.Popen([program], stdin=terminal, stdout=terminal,
                                        stderr=terminal, start_new_session=True)
        os.close(terminal)
        self.seen = b""

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)

    def screen(self):
        """What the terminal has shown so far, with its CR LF line ends as LF."""
        return self.seen.decode("utf-8", "replace").replace("\r\n", "\n")

    def read_until(self, done, seconds):
        """Reads the terminal until done() holds, the program has closed it
        or the time runs out."""
        deadline = time.monotonic() + seconds
        while not done() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO: the program has closed its side
                chunk = b""
            if not chunk:
                return
            self.seen += chunk

    def wait_for_mode_change(self, seconds):
        """Waits until the program has switched the terminal out of its usual
        mode, as a key wait does; gives up quietly when the program ends or
        the time runs out."""
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            if termios.tcgetattr(self.master)[3] != self.usual_mode:
                return
            time.sleep(0.01)

    def press(self, keys):
        os.write(self.master, keys)


# The system call number of socket() and the audit architecture that seccomp
# reports, for the machines these tests run on.
SOCKET_CALL = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}


def refuse_ipv4_sockets():
    """Run in the child before exec: from then on socket(AF_INET, ...) fails
    with EMFILE, as when the process has run out of file descriptors. A
    lowered open-file limit cannot do this for a dynamically linked program,
    since the loader needs the very descriptor that socket() would get.
    Everything else the program does is left alone."""
    arch, call = SOCKET_CALL[platform.machine()]
    load, jump_if_equal, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    allow, fail = 0x7FFF0000, 0x00050000 | errno.EMFILE  # SECCOMP_RET_ALLOW, _ERRNO

    def instruction(code, k, skip_if_not=0):  # struct sock_filter
        return struct.pack("HBBI", code, 0, skip_if_not, k)

    # seccomp_data: nr at offset 0, arch at 4, the first argument at 16.
    program = b"".join([
        instruction(load, 4), instruction(jump_if_equal, arch, skip_if_not=5),
        instruction(load, 0), instruction(jump_if_equal, call, skip_if_not=3),
        instruction(load, 16), instruction(jump_if_equal, 2, skip_if_not=1),  # AF_INET
        instruction(ret, fail),
        instruction(ret, allow),
    ])

    class Filter(ctypes.Structure):  # struct sock_fprog
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0
            or libc.prctl(pr_set_seccomp, seccomp_mode_filter,
                          ctypes.byref(Filter(len(program) // 8, program)), 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "seccomp filter refused")


class ConsoleTest(unittest.TestCase):
    def test_refused_connection_waits_for_one_key_without_echo(self):
        for name in CLIENTS:
            with self.subTest(client=name):
                terminal = Terminal(sibling(name))
                self.addCleanup(terminal.close)

                # The closing line comes before any key: nothing on the way
                # (the failed connection included) waits for one.
                terminal.read_until(lambda: CLOSING in terminal.screen(), STEP)
                self.assertTrue(terminal.screen().endswith(CLOSING),
                                "no closing line before a key; the screen shows:\n" + terminal.screen())
                terminal.wait_for_mode_change(STEP)
                self.assertIsNone(terminal.process.poll(), "ended without waiting for a key")

                # One key, no Enter: the program ends at once and the key
                # does not show.
                terminal.press(b"q")
                try:
                    status = terminal.process.wait(STEP)
                except subprocess.TimeoutExpired:
                    self.fail("still waiting after one key")
                terminal.read_until(lambda: False, STEP)
                self.assertEqual(status, 0)
                self.assertEqual(terminal.screen().partition(CLOSING)[2], "",
                                 "shown after the closing line")

    def test_socket_failure_waits_for_two_keys(self):
        """The failed socket's own key wait, then main's: two keys of the
        three piped in are taken, one at a time."""
        if platform.machine() not in SOCKET_CALL:
            self.skipTest("no socket() call number for " + platform.machine())
        for name in CLIENTS:
            with self.subTest(client=name):
                keys, typist = os.pipe()
                os.write(typist, b"abc")
                os.close(typist)
                try:
                    run = subprocess.run([sibling(name)], stdin=keys, capture_output=True,
                                         preexec_fn=refuse_ipv4_sockets, timeout=STEP)
                    left = os.read(keys, 16)
                finally:
                    os.close(keys)
                if run.stderr:
                    sys.stderr.write(run.stderr.decode("utf-8", "replace"))
                out = run.stdout.decode("utf-8")
                self.assertEqual(run.returncode, 0)
                self.assertIn("WSAStartup初期化に成功\nソケットオープンエラー\n", out)
                self.assertTrue(out.endswith(CLOSING), out)
                self.assertEqual(left, b"c", "keys left unread")


if __name__ == "__main__":
    harness.parse_options()
    unittest.main()
