#!/usr/bin/env python3
"""The CA and certificates of docs/operating.md, made by its shell lines
exactly as the page gives them, in a temporary folder with Debian's
openssl: pasted with the page's indentation and without it. The
certificates must pass openssl verify, and the storage must serve HTTPS
with them and know the gateway by its certificate.
"""

import re
import socket
import ssl
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

from fiaptest.service import WAIT_SECONDS, Service
from fiaptest.wire import receive_answer, write_request

DOCS = Path(__file__).resolve().parents[2] / "docs"
BUILDING_A = "http://fiap.example.org/building-a/Temperature"


def code_blocks(text):
    """The page's indented code blocks as written, indentation and all."""
    blocks, block, previous_blank = [], None, True
    for line in text.splitlines():
        if block is not None and (line.startswith("    ") or not line.strip()):
            block.append(line)
            continue
        if block is not None:
            blocks.append("\n".join(block).rstrip() + "\n")
            block = None
        if line.startswith("    ") and previous_blank:
            block = [line]
        previous_blank = not line.strip()
    if block is not None:
        blocks.append("\n".join(block).rstrip() + "\n")
    return blocks


def recipe():
    """The blocks that make the CA and the certificates."""
    blocks = [b for b in code_blocks((DOCS / "operating.md").read_text()) if re.search(r"openssl (req|x509)", b)]
    assert blocks, "no openssl block in docs/operating.md"
    return "".join(blocks)


class TlsRecipeTest(unittest.TestCase):

    def make(self, script):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        result = subprocess.run(["bash", "-e"], input=script, cwd=folder.name, capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("here-document", result.stderr)
        return Path(folder.name), result

    def test_as_written_and_as_shown(self):
        for how, script in (("as written", recipe()), ("as shown", textwrap.dedent(recipe()))):
            with self.subTest(how=how):
                folder, result = self.make(script)
                # The recipe's own check, and openssl's once more by name.
                self.assertIn("storage.pem: OK", result.stdout)
                self.assertIn("gw-a.pem: OK", result.stdout)
                names = subprocess.run(["openssl", "x509", "-in", "storage.pem", "-noout", "-ext",
                                        "subjectAltName,extendedKeyUsage"], cwd=folder, capture_output=True,
                                       text=True, timeout=30).stdout
                self.assertIn("DNS:storage.example.org, IP Address:192.0.2.10", names)
                self.assertIn("TLS Web Server Authentication", names)

    def test_the_storage_takes_them(self):
        folder, _ = self.make(recipe())
        log = folder / "service.log"
        service = Service(folder / "readings.sqlite3", log,
                          ("--tls-port", "0", "--tls-cert", str(folder / "storage.pem"),
                           "--tls-key", str(folder / "storage.key"), "--tls-client-ca", str(folder / "ca.pem"),
                           "--allow-write", "cert:gw-a.example.org", "http://fiap.example.org/building-a/"),
                          port=None)
        self.addCleanup(service.stop)
        for client, allowed in (("gw-a", True), ("storage", False)):
            with self.subTest(client=client):
                context = ssl.create_default_context(cafile=str(folder / "ca.pem"))
                context.load_cert_chain(str(folder / (client + ".pem")), str(folder / (client + ".key")))
                try:
                    with socket.create_connection(("127.0.0.1", service.tls_port), timeout=WAIT_SECONDS) as raw, \
                            context.wrap_socket(raw, server_hostname="storage.example.org") as sock:
                        sock.sendall(write_request([(BUILDING_A, "2012-03-31T07:26:07+09:00", "-5.87")]))
                        answer = receive_answer(sock)
                except (ssl.SSLError, ConnectionError) as exc:
                    answer = exc
                if allowed:
                    self.assertEqual(answer.status_line, "HTTP/1.1 200 OK", answer)
                    self.assertIsNone(answer.error())
                else:
                    # The storage's certificate is for servers only: refused at the handshake.
                    self.assertIsInstance(answer, (ssl.SSLError, ConnectionError))
        self.assertEqual(service.stop(), 0)
        self.assertIn("cert=gw-a.example.org status=200", log.read_text())


if __name__ == "__main__":
    unittest.main()
