#!/usr/bin/env python3
"""Tests of the storage service's access rules: who may write and read
which points, and the client behind a trusted proxy.

Loopback holds a whole network of source addresses: a client socket bound
to 127.0.0.2 before it connects is another client of the same service.
"""

import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from fiaptest.cases import ServiceTestCase
from fiaptest.nginx import nginx_conf, start_nginx
from fiaptest.service import LAUNCHER, WAIT_SECONDS
from fiaptest.wire import DIPSW, GATEWAY, TEMPERATURE, http_head, queryrq_query, receive_answer, write_request

from fiapstorage import access

OTHER_GATEWAY = "http://fiap.example.com/other/"
TIME = "2012-03-31T07:26:07+09:00"


def exchange_from(source, port, request, forwarded_for=None, to="127.0.0.1"):
    """One request from the client address `source`, with an X-Forwarded-For
    head line when one is given."""
    if forwarded_for is not None:
        request = request.replace(b"\n\n", b"\nX-Forwarded-For: %s\n\n" % forwarded_for.encode(), 1)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.settimeout(WAIT_SECONDS)
        sock.bind((source, 0))
        sock.connect((to, port))
        sock.sendall(request)
        return receive_answer(sock)


class RulesTest(unittest.TestCase):
    """The two questions that every part serving points asks."""

    def test_may_write_and_may_read(self):
        rules = access.AccessRules()
        rules.add("write", "192.0.2.0/24", [GATEWAY], "test")
        rules.add("write", "192.0.2.7/32", [OTHER_GATEWAY + "Door"], "test")
        rules.add("read", "0.0.0.0/0", ["*"], "test")
        for client, point, allowed in [
                ("192.0.2.1", GATEWAY + "Temperature", True),
                ("192.0.2.1", OTHER_GATEWAY + "Door", False),
                ("192.0.2.7", OTHER_GATEWAY + "Door", True),  # the rules of every network that holds it
                ("192.0.2.7", OTHER_GATEWAY + "Doorbell", True),  # a prefix, not a whole id
                ("192.0.2.7", OTHER_GATEWAY + "Window", False),
                ("198.51.100.1", GATEWAY + "Temperature", False),
                ("::1", GATEWAY + "Temperature", False),
                ("not an address", GATEWAY + "Temperature", False),
                (None, GATEWAY + "Temperature", False)]:
            with self.subTest(client=client, point=point):
                self.assertEqual(rules.may_write(client, point), allowed)
                self.assertTrue(rules.may_read("198.51.100.1", point))
        # Without rules of a kind, that kind is open to every client.
        self.assertTrue(access.AccessRules().may_write("198.51.100.1", GATEWAY + "Temperature"))

    def test_client_behind_trusted_proxies(self):
        rules = access.AccessRules()
        rules.add_trusted_proxy("127.0.0.1", "test")
        rules.add_trusted_proxy("10.0.0.0/8", "test")
        for peer, forwarded_for, client in [
                ("127.0.0.1", "192.0.2.7", "192.0.2.7"),
                ("127.0.0.1", " 198.51.100.1 ,192.0.2.7 ", "192.0.2.7"),  # the proxy appended the last one
                ("127.0.0.1", "192.0.2.7, 10.1.2.3", "192.0.2.7"),  # through two trusted proxies
                ("127.0.0.1", "10.1.2.3", "10.1.2.3"),  # only proxies: the first of them
                ("127.0.0.1", None, "127.0.0.1"),
                ("127.0.0.2", "192.0.2.7", "127.0.0.2")]:  # anyone else may write the header
            with self.subTest(peer=peer, forwarded_for=forwarded_for):
                self.assertEqual(rules.client_address(peer, forwarded_for), client)

    def test_clients_by_certificate(self):
        rules = access.AccessRules()
        rules.add("write", "cert:gw-a.example.org", [GATEWAY], "test")
        rules.add("write", "192.0.2.0/24", [OTHER_GATEWAY], "test")
        rules.add_trusted_proxy("127.0.0.1", "test")
        gw_a = ("gateway a", "gw-a.example.org")
        for peer, forwarded_for, names, point, allowed in [
                ("198.51.100.1", None, gw_a, GATEWAY + "A", True),  # from anywhere, by its certificate
                ("198.51.100.1", None, gw_a, OTHER_GATEWAY + "A", False),
                ("192.0.2.1", None, gw_a, OTHER_GATEWAY + "A", True),  # and by its network
                ("198.51.100.1", None, ("gw-a.example.org.evil",), GATEWAY + "A", False),
                ("198.51.100.1", None, ("GW-A.example.org",), GATEWAY + "A", False),  # names as written
                ("198.51.100.1", None, (), GATEWAY + "A", False),
                # Behind a proxy the names on the connection are the proxy's.
                ("127.0.0.1", "198.51.100.1", gw_a, GATEWAY + "A", False)]:
            with self.subTest(peer=peer, names=names, point=point):
                client = rules.client(peer, forwarded_for, names)
                self.assertEqual(rules.may_write(client, point), allowed)
        # A write from a client whose certificate no rule names is refused from its head.
        self.assertFalse(rules.writes_nothing(rules.client("198.51.100.1", None, gw_a)))
        self.assertTrue(rules.writes_nothing(rules.client("198.51.100.1", None, ("gw-b.example.org",))))

    def test_ipv6_networks_and_proxies(self):
        rules = access.AccessRules()
        rules.add("write", "2001:db8:1::/64", [GATEWAY], "test")
        rules.add("write", "192.0.2.0/24", [OTHER_GATEWAY], "test")
        rules.add_trusted_proxy("::1", "test")
        rules.add_trusted_proxy("2001:db8:ff::/48", "test")
        for peer, forwarded_for, point, allowed in [
                ("2001:db8:1::7", None, GATEWAY + "A", True),
                ("2001:db8:2::7", None, GATEWAY + "A", False),
                ("::ffff:192.0.2.9", None, OTHER_GATEWAY + "A", True),  # IPv4-mapped: its IPv4 address
                ("::1", "2001:db8:1::8", GATEWAY + "A", True),
                ("::1", "[2001:db8:1::8]", GATEWAY + "A", True),
                ("::1", "2001:db8:1::9, 2001:db8:ff::1", GATEWAY + "A", True),  # through two proxies
                ("::1", "2001:db8:1::9, 2001:db8:3::1", GATEWAY + "A", False),
                ("::2", "2001:db8:1::8", GATEWAY + "A", False)]:  # not a trusted proxy
            with self.subTest(peer=peer, forwarded_for=forwarded_for):
                client = rules.client(peer, forwarded_for)
                self.assertEqual(rules.may_write(client, point), allowed)


    def test_open_writes_warning(self):
        guarded = access.AccessRules()
        guarded.add("write", "192.0.2.0/24", ["*"], "test")
        only_reads = access.AccessRules()
        only_reads.add("read", "192.0.2.0/24", ["*"], "test")
        for host, rules, warned in [("127.0.0.1", access.AccessRules(), False),
                                    ("127.0.0.5", access.AccessRules(), False),
                                    ("0.0.0.0", access.AccessRules(), True),
                                    ("192.0.2.10", only_reads, True),
                                    ("0.0.0.0", guarded, False)]:
            with self.subTest(host=host):
                self.assertEqual(access.open_writes_warning(host, rules) is not None, warned)

    def test_shared_proxy_warning(self):
        # A trusted proxy that every local user's connections come from.
        for proxies, warned in [(["127.0.0.1"], ["127.0.0.1"]), (["127.0.0.0/8"], ["127.0.0.1"]),
                                (["::1"], ["::1"]), (["::/0", "0.0.0.0/0"], ["::1", "127.0.0.1"]),
                                (["127.0.0.2"], []), (["127.0.0.2/31"], []), (["10.0.0.1", "::2"], []),
                                ([], [])]:
            with self.subTest(proxies=proxies):
                rules = access.AccessRules()
                for proxy in proxies:
                    rules.add_trusted_proxy(proxy, "test")
                warnings = access.shared_proxy_warnings(rules)
                self.assertEqual([w.split(" holds ")[1].split(",")[0] for w in warnings], warned)
                self.assertTrue(all("X-Forwarded-For" in w for w in warnings))



class RulesFileTest(unittest.TestCase):
    """A rules file that cannot mean what it says stops the start, rather
    than leaving points open."""

    BAD_FILES = [
        ("misspelt table", '[[writes]]\nclients = ["192.0.2.0/24"]\npoints = ["*"]\n', "writes"),
        ("misspelt key", '[[write]]\nclient = ["192.0.2.0/24"]\npoints = ["*"]\n', "clients"),
        ("network with host bits", '[[write]]\nclients = ["192.0.2.1/24"]\npoints = ["*"]\n', "192.0.2.1/24"),
        ("IPv6 network with host bits", '[[write]]\nclients = ["2001:db8::1/32"]\npoints = ["*"]\n', "2001:db8::1/32"),
        ("certificate without a name", '[[write]]\nclients = ["cert:"]\npoints = ["*"]\n', "cert:NAME"),
        ("proxy by certificate", 'trusted_proxies = ["cert:proxy.example.org"]\n', "cert:proxy.example.org"),
        ("empty prefix", '[[write]]\nclients = ["192.0.2.0/24"]\npoints = [""]\n', "*"),
        ("no clients", '[[write]]\nclients = []\npoints = ["*"]\n', "clients"),
        ("points not a list", '[[write]]\nclients = ["192.0.2.0/24"]\npoints = "*"\n', "lists"),
        ("not TOML", '[[write]\n', "TOML"),
        ("proxy not an address", 'trusted_proxies = ["proxy.example.org"]\n', "proxy.example.org"),
    ]

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def test_refused(self):
        path = self.folder / "rules.toml"
        for case, text, named in self.BAD_FILES:
            with self.subTest(case):
                path.write_text(text)
                with self.assertRaises(access.RulesError) as caught:
                    access.AccessRules().add_file(str(path))
                self.assertIn(named, str(caught.exception))

    def test_service_does_not_start(self):
        path = self.folder / "rules.toml"
        path.write_text(self.BAD_FILES[0][1])
        db = self.folder / "readings.sqlite3"
        result = subprocess.run([sys.executable, str(LAUNCHER), "--port", "0", "--db", str(db),
                                 "--rules", str(path)], capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("writes", result.stderr)
        self.assertEqual(result.stdout, "")


class WriteAndReadRulesTest(ServiceTestCase):
    """127.0.0.2 may write the gateway's points and 127.0.0.3 may read
    Temperature; 127.0.0.1 may do neither."""

    def prepare_database(self):
        rules = self.db_path.with_name("rules.toml")
        rules.write_text('[[write]]\nclients = ["127.0.0.2"]\npoints = ["%s"]\n\n'
                         '[[read]]\nclients = ["127.0.0.3/32"]\npoints = ["%s"]\n' % (GATEWAY, TEMPERATURE))
        self.OPTIONS = ("--rules", str(rules))

    def assert_forbidden(self, answer, text):
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertNotIn(b"<OK/>", answer.body)
        kind, error_text = answer.error()
        self.assertEqual(kind, "FORBIDDEN")
        self.assertIn(text, error_text)

    def test_writes(self):
        port = self.service.port
        # No write rule names 127.0.0.1: it is refused from the head, before its body.
        self.assert_forbidden(exchange_from("127.0.0.1", port, write_request([(TEMPERATURE, TIME, "hostile")])),
                              "client 127.0.0.1 may not write any point")
        # One point outside the client's prefix refuses the whole write, also
        # one of a large write, whose readings reach the store in batches.
        door = (OTHER_GATEWAY + "Door", TIME, "open")
        many = [(TEMPERATURE, "2012-03-31T07:26:07.%04d+09:00" % n, str(n)) for n in range(5000)]
        for readings in ([(TEMPERATURE, TIME, "1"), door], [door] + many, many + [door]):
            self.assert_forbidden(exchange_from("127.0.0.2", port, write_request(readings)), door[0])
        self.assertEqual(self.stored(), [])
        self.assert_ok(exchange_from("127.0.0.2", port, write_request([(TEMPERATURE, TIME, "-5.87"),
                                                                       (DIPSW, TIME, "-23.45")])))
        self.assertEqual([(point, value) for point, _, _, value in self.stored()],
                         [(DIPSW, "-23.45"), (TEMPERATURE, "-5.87")])
        # A refused write of a stored instant leaves the reading as it was.
        self.assert_forbidden(exchange_from("127.0.0.1", port, write_request([(TEMPERATURE, TIME, "hostile")])),
                              "may not write")
        self.assertEqual(self.stored()[1][3], "-5.87")
        self.assertEqual(self.service.stop(), 0)
        self.assertRegex(self.log_path.read_text(), r"127\.0\.0\.1 POST \S+ action=\S+ points=- status=200 "
                         r"\(FORBIDDEN: client 127\.0\.0\.1 may not write any point\)")

    def test_queries(self):
        port = self.service.port
        self.assert_ok(exchange_from("127.0.0.2", port, write_request([(TEMPERATURE, TIME, "-5.87"),
                                                                       (DIPSW, TIME, "-23.45")])))
        temperature = queryrq_query('id="%s" attrName="time"' % TEMPERATURE)
        answer = exchange_from("127.0.0.3", port, temperature)
        self.assert_ok(answer)
        self.assertEqual(answer.points(), [(TEMPERATURE, [("2012-03-31T07:26:07.000+09:00", "-5.87")])])
        # A query head with no body, as the second review sent 1,100 of from
        # 35 addresses: a client that no read rule names is refused from the
        # head, before its body is waited for or any room is taken for it.
        head = http_head("query", extra=["Content-Length: 4000000"])
        for source, request, text in [
                ("127.0.0.1", temperature, "client 127.0.0.1 may not read any point"),
                ("127.0.0.1", head, "client 127.0.0.1 may not read any point"),
                ("127.0.0.3", queryrq_query('id="%s" attrName="time"' % TEMPERATURE,
                                            'id="%s" attrName="time"' % DIPSW), "may not read point %s" % DIPSW),
                # Refused before the store is asked: no word on whether it exists.
                ("127.0.0.3", queryrq_query('id="%sHumidity" attrName="time"' % GATEWAY), "may not read")]:
            with self.subTest(source=source, text=text, head_only=request is head):
                answer = exchange_from(source, port, request)
                self.assert_forbidden(answer, text)
                self.assertNotIn(b"<value", answer.body)


class TrustedProxyTest(ServiceTestCase):
    """A reverse proxy on 127.0.0.1 passes on gateways of 192.0.2.0/24."""
    OPTIONS = ("--trusted-proxy", "127.0.0.1", "--allow-write", "192.0.2.0/24", GATEWAY)

    def test_client_named_by_the_proxy(self):
        # (peer, X-Forwarded-For, whether the write is stored)
        cases = [
            ("127.0.0.1", "192.0.2.7", True),
            ("127.0.0.1", "198.51.100.1, 192.0.2.8", True),  # what a client wrote before the proxy's own
            ("127.0.0.1", "192.0.2.9, 198.51.100.1", False),  # a client that names a gateway
            ("127.0.0.1", "192.0.2.10, 127.0.0.1", True),  # through the proxy twice
            ("127.0.0.2", "192.0.2.11", False),  # not a trusted proxy: the header is not believed
            ("127.0.0.1", None, False),  # the proxy itself is no gateway
            ("127.0.0.1", "unknown", False),
        ]
        stored = []
        for number, (peer, forwarded_for, allowed) in enumerate(cases):
            with self.subTest(peer=peer, forwarded_for=forwarded_for):
                answer = exchange_from(peer, self.service.port,
                                       write_request([(TEMPERATURE, TIME, str(number))]), forwarded_for)
                if allowed:
                    self.assert_ok(answer)
                    stored.append(str(number))
                else:
                    self.assertEqual(answer.error()[0], "FORBIDDEN", answer.body)
                self.assertEqual([row[3] for row in self.stored()], stored[-1:])
        self.assertEqual(self.service.stop(), 0)
        log = self.log_path.read_text()
        self.assertIn("127.0.0.1 POST", log)
        self.assertRegex(log, r"client=192\.0\.2\.7 status=200\n")
        self.assertRegex(log, r"client=198\.51\.100\.1 status=200 \(FORBIDDEN: client 198\.51\.100\.1 may not")
        # Any local user could have sent the third case: said at start.
        self.assertIn("warning: trusted proxy 127.0.0.1/32 holds 127.0.0.1, which every local user's", log)



# The trusted proxy before the service, on `port`.
NGINX_SERVER = """\
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            proxy_pass http://127.0.0.1:%(service_port)d;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class NginxProxyTest(ServiceTestCase):
    """nginx (Debian's nginx package) in front of the service, as the README
    sets it up: gateways reach the service through it, by their own address."""
    OPTIONS = ("--trusted-proxy", "127.0.0.1", "--allow-write", "127.0.0.2", GATEWAY)

    def start_nginx(self):
        folder = self.db_path.with_name("nginx")
        folder.mkdir()
        port = free_port()
        (folder / "nginx.conf").write_text(nginx_conf(folder, NGINX_SERVER % {
            "port": port, "service_port": self.service.port}))
        start_nginx(self, folder, port)
        return port

    def test_gateways_through_nginx(self):
        port = self.start_nginx()
        # (client, X-Forwarded-For it sends itself, whether its write is stored)
        for number, (client, forwarded_for, allowed) in enumerate([
                ("127.0.0.2", None, True),
                ("127.0.0.3", None, False),
                ("127.0.0.3", "127.0.0.2", False)]):  # nginx appends the address it saw
            with self.subTest(client=client, forwarded_for=forwarded_for):
                answer = exchange_from(client, port, write_request([(TEMPERATURE, TIME, str(number))]),
                                       forwarded_for)
                self.assertEqual(answer.status, 200, answer.raw)
                if allowed:
                    self.assertIsNone(answer.error())
                else:
                    self.assertEqual(answer.error(), ("FORBIDDEN", "client 127.0.0.3 may not write any point"))
        self.assertEqual([row[3] for row in self.stored()], ["0"])


if __name__ == "__main__":
    unittest.main()
