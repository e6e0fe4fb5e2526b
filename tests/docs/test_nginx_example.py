#!/usr/bin/env python3
"""The reverse proxy of docs/operating.md with Debian's nginx: the page's
server block as it gives it, beside Debian's own default site as the
nginx package installs it, in an nginx configuration laid out as
Debian's (sites-enabled/ included in http), in a temporary folder and on
a loopback port. Only the ports are the test's: the page's 80 and 8080.

With the default site taken away, as the page says, a gateway's write
reaches the storage through nginx, which connects from 127.0.0.2
(proxy_bind), and is stored as the gateway's; the same header sent by a
local client from 127.0.0.1 is not believed. With the default site left
in place, nginx -t refuses the two default servers.
"""

import re
import shutil
import socket
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

from fiaptest.nginx import nginx_conf, start_nginx
from fiaptest.service import Service
from fiaptest.wire import connect, receive_answer, write_body

DOCS = Path(__file__).resolve().parents[2] / "docs"
DEBIAN_DEFAULT_SITE = Path("/etc/nginx/sites-available/default")
GATEWAY_ADDRESS = "127.0.0.5"
POINT = "http://fiap.example.org/building-a/Temperature"


def server_block():
    """The page's nginx server block, as the page shows it."""
    text = (DOCS / "operating.md").read_text()
    match = re.search(r"^    server \{\n(?:    .*\n|\n)*?    \}\n", text, re.M)
    assert match, "no nginx server block in docs/operating.md"
    return textwrap.dedent(match.group(0))


def on_test_ports(site, port, service_port):
    """A site on 127.0.0.1:port instead of port 80 (IPv4 only: the machine
    may have no ::1), with the storage on service_port instead of 8080."""
    site = re.sub(r"^\s*listen \[::\]:80\b.*\n", "", site, flags=re.M)
    site, listens = re.subn(r"^(\s*)listen 80\b", r"\g<1>listen 127.0.0.1:%d" % port, site, flags=re.M)
    assert listens == 1, site
    return site.replace("http://127.0.0.1:8080", "http://127.0.0.1:%d" % service_port)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def write_to(port, host, source, forwarded=None):
    """A gateway's write as Quenmoor sends it, with Host naming the
    storage's address, from `source`."""
    body = write_body([(POINT, "2012-03-31T07:26:07+09:00", "-5.87")]).encode()
    head = ("POST /axis2/services/FIAPStorage HTTP/1.1\nHost: %s\nContent-Type: text/xml; charset=utf-8\n"
            "SOAPAction: \"http://soap.fiap.org/data\"\nContent-Length: %d\n" % (host, len(body)))
    if forwarded:
        head += "X-Forwarded-For: %s\n" % forwarded
    with connect(port, source=source) as sock:
        sock.sendall(head.encode() + b"\n" + body)
        return receive_answer(sock)


class NginxExampleTest(unittest.TestCase):

    def setUp(self):
        self.nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.assertTrue(Path(self.nginx).exists(), "nginx is missing: apt-get install nginx")
        self.assertTrue(DEBIAN_DEFAULT_SITE.exists(), "Debian's nginx default site is missing")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        rules = self.folder / "rules.toml"
        rules.write_text('trusted_proxies = ["127.0.0.2"]\n\n[[write]]\nclients = ["%s"]\n'
                         'points = ["http://fiap.example.org/building-a/"]\n' % GATEWAY_ADDRESS)
        self.log = self.folder / "service.log"
        self.service = Service(self.folder / "readings.sqlite3", self.log, ("--rules", str(rules)))
        self.addCleanup(self.service.stop)

    def configure(self, sites):
        """The nginx folder with `sites` enabled (Debian's default site
        and the page's, by name); the port the sites listen on."""
        nginx = self.folder / "nginx"
        (nginx / "sites-enabled").mkdir(parents=True)
        (nginx / "nginx.conf").write_text(nginx_conf(nginx, "    include %s/sites-enabled/*;\n" % nginx))
        port = free_port()
        texts = {"default": DEBIAN_DEFAULT_SITE.read_text(), "fiap-storage": server_block()}
        for name in sites:
            (nginx / "sites-enabled" / name).write_text(on_test_ports(texts[name], port, self.service.port))
        return nginx, port

    def start(self, nginx, port):
        start_nginx(self, nginx, port)

    def check(self, nginx):
        return subprocess.run([self.nginx, "-t", "-p", str(nginx), "-e", str(nginx / "error.log"),
                               "-c", str(nginx / "nginx.conf")], capture_output=True, text=True, timeout=60)

    def test_the_default_site_taken_away_as_the_page_says(self):
        nginx, port = self.configure(["fiap-storage"])
        result = self.check(nginx)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start(nginx, port)
        answer = write_to(port, "192.0.2.10", GATEWAY_ADDRESS)
        self.assertEqual(answer.status_line, "HTTP/1.1 200 OK", answer.raw)
        self.assertIsNone(answer.error())
        # A local user that names the gateway itself, from the address
        # every local connection comes from, is not believed.
        answer = write_to(self.service.port, "192.0.2.10", "127.0.0.1", forwarded=GATEWAY_ADDRESS)
        self.assertEqual(answer.error()[0], "FORBIDDEN")
        self.assertEqual(self.service.stop(), 0)
        log = self.log.read_text()
        self.assertRegex(log, re.compile(r"^127\.0\.0\.2 POST .* client=127\.0\.0\.5 status=200$", re.M))
        self.assertIn("FORBIDDEN: client 127.0.0.1 may not write", log)
        self.assertNotIn("warning", log)

    def test_the_default_site_left_in_place(self):
        nginx, _ = self.configure(["default", "fiap-storage"])
        result = self.check(nginx)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("duplicate default server", result.stderr)


if __name__ == "__main__":
    unittest.main()
