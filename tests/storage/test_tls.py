#!/usr/bin/env python3
"""Tests of the storage service over TLS and IPv6: gateways known by the
certificates of a CA that the test makes (openssl, Debian's openssl
package), the certificate renewed by SIGHUP, old protocol versions
refused, and clients on ::1 and on a dual-stack socket under IPv6 rules.
"""

import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from fiaptest.cases import ServiceTestCase
from fiaptest.certs import OPENSSL, CertificateAuthority
from fiaptest.service import WAIT_SECONDS, Service
from fiaptest.wire import GATEWAY, TEMPERATURE, closed_by_now, queryrq_query, receive_answer, write_request

OTHER_GATEWAY = "http://fiap.example.com/other/"
TIME = "2012-03-31T07:26:07+09:00"


def certificates(folder):
    """The test's CA and what it issued; the same for every test of a
    class, which makes them once."""
    ca = CertificateAuthority(folder / "ca")
    issued = {
        "server": ca.issue("server", "storage.test", dns=["localhost"], ips=["127.0.0.1", "::1"]),
        "renewed": ca.issue("renewed", "storage-renewed.test", dns=["localhost"], ips=["127.0.0.1"]),
        "gw-a": ca.issue("gw-a", "gw-a.example.org", client=True),
        "gw-b": ca.issue("gw-b", "gateway-b", dns=["gw-b.example.org"], client=True),
        "gw-uri": ca.issue("gw-uri", "gateway-c", uris=["urn:example:gw-c"], client=True),
        "expired": ca.issue("expired", "gw-a.example.org", expired=True, client=True),
        # Subjects that a CA signing requests as they come would copy whole.
        "two-cn": ca.issue("two-cn", None, subject="/CN=gw-b.example.org/CN=gw-a.example.org", client=True),
        "cn-pair": ca.issue("cn-pair", None, subject="/CN=gw-b.example.org+CN=gw-a.example.org", client=True),
        "cn-and-o": ca.issue("cn-and-o", None, subject="/CN=gw-a.example.org+O=Example", client=True),
        "o-then-cn": ca.issue("o-then-cn", None, subject="/O=Example/CN=gw-a.example.org", client=True),
        "nul-dns": ca.issue("nul-dns", "gateway-n", raw_dns=[b"gw-a.example.org\0.evil.example", b"gw-n\x01"],
                            client=True),
    }
    unknown = CertificateAuthority(folder / "unknown", "Unknown CA")
    issued["unknown-ca"] = unknown.issue("gw-a", "gw-a.example.org", client=True)
    return ca, issued


def client_context(ca, certificate=None):
    context = ssl.create_default_context(cafile=str(ca.root))
    if certificate is not None:
        context.load_cert_chain(*certificate)
    return context


def tls_connect(port, context, host="127.0.0.1", name="localhost"):
    sock = socket.create_connection((host, port), timeout=WAIT_SECONDS)
    try:
        return context.wrap_socket(sock, server_hostname=name)
    except BaseException:
        sock.close()
        raise


def tls_exchange(port, context, request):
    """One request over TLS: its answer, or the ssl or connection error
    that ended it (a client certificate refused under TLS 1.3 shows once
    the client reads)."""
    try:
        with tls_connect(port, context) as sock:
            sock.sendall(request)
            return receive_answer(sock)
    except (ssl.SSLError, ConnectionError) as exc:
        return exc


def get(path):
    return b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode()


class TlsTestCase(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.ca, cls.issued = certificates(Path(tmp.name))

    def tls_options(self, server="server"):
        cert, key = self.issued[server]
        return ("--tls-port", "0", "--tls-cert", str(cert), "--tls-key", str(key))

    def wait_for_log(self, text):
        """Waits for `text` in the service's log (lines reach it in
        batches, within a twentieth of a second)."""
        deadline = time.monotonic() + WAIT_SECONDS
        while text not in self.log_path.read_text():
            self.assertLess(time.monotonic(), deadline, "no %r in the log" % text)
            time.sleep(0.05)


class ClientCertificateTest(TlsTestCase):
    """HTTPS with client certificates beside plain HTTP: gw-a (by its
    common name) writes the gateway's points, gw-b (by a DNS name) the
    other gateway's, 127.0.0.2 (by network) the gateway's over plain HTTP;
    gw-a and the URI one read the gateway's points."""
    LISTENERS = 2

    def prepare_database(self):
        rules = self.db_path.with_name("rules.toml")
        rules.write_text('[[write]]\nclients = ["cert:gw-a.example.org", "127.0.0.2"]\npoints = ["%s"]\n\n'
                         '[[write]]\nclients = ["cert:gw-b.example.org"]\npoints = ["%s"]\n\n'
                         '[[read]]\nclients = ["cert:gw-a.example.org", "cert:urn:example:gw-c"]\n'
                         'points = ["%s"]\n' % (GATEWAY, OTHER_GATEWAY, GATEWAY))
        self.OPTIONS = self.tls_options() + ("--tls-client-ca", str(self.ca.root), "--rules", str(rules))

    def test_writes_by_certificate(self):
        port = self.service.tls_port
        # (client certificate, what the log says of it, whether its write is stored)
        cases = [
            ("gw-a", "cert=gw-a.example.org status=200\n", True),
            ("gw-b", "FORBIDDEN: client 127.0.0.1 (certificate gateway-b, gw-b.example.org) may not write point "
             + TEMPERATURE, False),
            ("gw-uri", "FORBIDDEN: client 127.0.0.1 (certificate gateway-c, urn:example:gw-c) may not write any "
             "point", False),
            ("unknown-ca", "tls=refused (certificate not accepted: unable to get local issuer certificate)", False),
            ("expired", "tls=refused (certificate not accepted: certificate has expired)", False),
            (None, "tls=refused (peer did not return a certificate)", False),
        ]
        stored = []
        for number, (name, logged, allowed) in enumerate(cases):
            with self.subTest(certificate=name):
                context = client_context(self.ca, self.issued[name] if name else None)
                answer = tls_exchange(port, context, write_request([(TEMPERATURE, TIME, str(number))]))
                if allowed:
                    self.assert_ok(answer)
                    stored.append(str(number))
                elif "FORBIDDEN" in logged:
                    self.assertEqual(answer.error()[0], "FORBIDDEN", answer.raw)
                else:
                    self.assertIsInstance(answer, (ssl.SSLError, ConnectionError))
                self.assertEqual([row[3] for row in self.stored()], stored)
                self.wait_for_log(logged)
        # The plain port goes on serving by network.
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=WAIT_SECONDS,
                                      source_address=("127.0.0.2", 0)) as sock:
            sock.sendall(write_request([(TEMPERATURE, TIME, "plain")]))
            self.assert_ok(receive_answer(sock))

    def test_refusal_sends_its_alert(self):
        """A refused client hears why: the TLS alert reaches openssl's
        client, under TLS 1.3 on its first read after the request."""
        port = self.service.tls_port
        # (client certificate, TLS version, the alert openssl names)
        cases = [(None, "-tls1_2", "alert handshake failure"), (None, "-tls1_3", "alert certificate required"),
                 ("unknown-ca", "-tls1_2", "alert unknown ca"), ("unknown-ca", "-tls1_3", "alert unknown ca"),
                 ("expired", "-tls1_2", "alert certificate expired"),
                 ("expired", "-tls1_3", "alert certificate expired")]
        for name, version, alert in cases:
            with self.subTest(certificate=name, version=version):
                command = [OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, version, "-CAfile",
                           str(self.ca.root), "-servername", "localhost", "-ign_eof"]
                if name:
                    cert, key = self.issued[name]
                    command += ["-cert", str(cert), "-key", str(key), "-cert_chain", str(cert)]
                result = subprocess.run(command, input=get("/health"), capture_output=True,
                                        timeout=WAIT_SECONDS)
                self.assertIn(alert, result.stderr.decode(), result.stderr.decode())

    def test_names_a_ca_may_not_have_checked(self):
        # A request for /CN=gw-b.example.org/CN=gw-a.example.org, signed with
        # openssl x509 -req as it came, wrote gw-a's points: only a subject
        # of one common name, in a part of its own, names its client. A
        # name holding a NUL put the NUL into the FORBIDDEN answer, which
        # was then not XML: such a name is not read.
        port = self.service.tls_port
        refused = "client 127.0.0.1 may not write any point"
        cases = [("two-cn", refused), ("cn-pair", refused), ("cn-and-o", refused), ("o-then-cn", None),
                 ("nul-dns", "client 127.0.0.1 (certificate gateway-n) may not write any point")]
        stored = []
        for name, error in cases:
            with self.subTest(certificate=name):
                answer = tls_exchange(port, client_context(self.ca, self.issued[name]),
                                      write_request([(TEMPERATURE, TIME, name)]))
                self.assertNotIn(b"\0", answer.raw)
                ET.fromstring(answer.body)  # well-formed
                if error is None:
                    self.assert_ok(answer)
                    stored.append(name)
                else:
                    self.assertEqual(answer.error(), ("FORBIDDEN", error), answer.raw)
                self.assertEqual([row[3] for row in self.stored()], stored)

    def test_reads_and_pages_by_certificate(self):
        self.assert_ok(tls_exchange(self.service.tls_port, client_context(self.ca, self.issued["gw-a"]),
                                    write_request([(TEMPERATURE, TIME, "-5.87")])))
        query = queryrq_query('id="%s" attrName="time"' % TEMPERATURE)
        page = get("/point?id=" + TEMPERATURE)
        for name, allowed in [("gw-a", True), ("gw-uri", True), ("gw-b", False)]:
            with self.subTest(certificate=name):
                context = client_context(self.ca, self.issued[name])
                answer = tls_exchange(self.service.tls_port, context, query)
                self.assertEqual(answer.error() is None, allowed, answer.raw)
                self.assertEqual(b"-5.87" in answer.body, allowed)
                answer = tls_exchange(self.service.tls_port, context, page)
                self.assertEqual(answer.status, 200 if allowed else 403, answer.raw)
                self.assertEqual(tls_exchange(self.service.tls_port, context, get("/health")).body, b"ok\n")


class OptionalClientCertificateTest(TlsTestCase):
    """--tls-client-cert optional: a client without a certificate is let
    on and known by its address alone; one whose certificate does not pass
    is still refused at the handshake."""
    LISTENERS = 2

    def prepare_database(self):
        self.OPTIONS = self.tls_options() + ("--tls-client-ca", str(self.ca.root), "--tls-client-cert", "optional",
                                             "--allow-write", "cert:gw-a.example.org", GATEWAY)

    def test_clients(self):
        port = self.service.tls_port
        # (client certificate, the error of its write, or False where the handshake refuses it)
        for name, error in [("gw-a", None), (None, "FORBIDDEN"), ("unknown-ca", False)]:
            with self.subTest(certificate=name):
                context = client_context(self.ca, self.issued[name] if name else None)
                answer = tls_exchange(port, context, write_request([(TEMPERATURE, TIME, str(name))]))
                if error is False:
                    self.assertIsInstance(answer, (ssl.SSLError, ConnectionError))
                else:
                    self.assertEqual((answer.error() or (None,))[0], error, answer.raw)
        self.assertEqual(tls_exchange(port, client_context(self.ca), get("/health")).body, b"ok\n")
        self.assertEqual([row[3] for row in self.stored()], ["gw-a"])


class RenewalTest(TlsTestCase):
    """SIGHUP reads the certificate and key again: a kept-alive connection
    goes on, new ones get the new certificate, and files that do not load
    leave the one in use."""
    LISTENERS = 2

    def prepare_database(self):
        folder = self.db_path.parent
        self.cert, self.key = folder / "service.pem", folder / "service.key"
        shutil.copy(self.issued["server"][0], self.cert)
        shutil.copy(self.issued["server"][1], self.key)
        self.key.chmod(0o644)  # readable by every user: a warning at start
        self.OPTIONS = ("--tls-port", "0", "--tls-cert", str(self.cert), "--tls-key", str(self.key))

    def common_name(self, sock):
        return dict(rdn[0] for rdn in sock.getpeercert()["subject"])["commonName"]

    def hang_up(self, line):
        self.service.proc.send_signal(signal.SIGHUP)
        self.wait_for_log(line)

    def test_swap_while_a_connection_goes_on(self):
        context = client_context(self.ca)
        port = self.service.tls_port
        with tls_connect(port, context) as kept:
            kept.sendall(write_request([(TEMPERATURE, TIME, "1")]))
            self.assert_ok(receive_answer(kept))
            self.assertEqual(self.common_name(kept), "storage.test")
            shutil.copy(self.issued["renewed"][0], self.cert)
            shutil.copy(self.issued["renewed"][1], self.key)
            self.hang_up("TLS certificate reloaded from %s" % self.cert)
            kept.sendall(write_request([(TEMPERATURE, TIME, "2")]))
            self.assert_ok(receive_answer(kept))
            with tls_connect(port, context) as new:
                self.assertEqual(self.common_name(new), "storage-renewed.test")
            # A certificate with a key that is not its own: the renewed one stays, whole.
            shutil.copy(self.issued["server"][0], self.cert)
            shutil.copy(self.issued["gw-a"][1], self.key)
            self.hang_up("TLS certificate not reloaded, the one in use stays")
            with tls_connect(port, context) as new:
                self.assertEqual(self.common_name(new), "storage-renewed.test")
                new.sendall(get("/health"))
                self.assertEqual(receive_answer(new).body, b"ok\n")
            kept.sendall(write_request([(TEMPERATURE, TIME, "3")]))
            self.assert_ok(receive_answer(kept))
        self.assertEqual([row[3] for row in self.stored()], ["3"])
        self.assertEqual(self.service.stop(), 0)
        log = self.log_path.read_text()
        self.assertIn("warning: the TLS key %s may be read by every user" % self.key, log)
        self.assertNotIn("PRIVATE KEY", log)

    def test_old_protocol_versions_refused(self):
        port = self.service.tls_port
        # The client side allows what it can (security level 0), so that a
        # refusal is the service's.
        for version, accepted in [("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)]:
            with self.subTest(version=version):
                result = subprocess.run([OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, version,
                                         "-cipher", "DEFAULT:@SECLEVEL=0", "-CAfile", str(self.ca.root),
                                         "-verify_return_error", "-servername", "localhost"],
                                        input="", capture_output=True, text=True, timeout=WAIT_SECONDS)
                handshake = result.returncode == 0 and "Cipher is (NONE)" not in result.stdout
                self.assertEqual(handshake, accepted, result.stdout + result.stderr)
                if accepted:
                    self.assertIn("Verify return code: 0 (ok)", result.stdout)
        self.assertEqual(self.service.stop(), 0)
        self.assertIn("tls=refused (unsupported protocol)", self.log_path.read_text())


class SilentHandshakeTest(TlsTestCase):
    """TLS handshakes that never finish, as the second review opened 19,000
    of them (53 KiB each, 887 MiB in all): a handshake in progress counts
    among its address's connections, and past their cap they are closed at
    once."""
    LISTENERS = 2
    CAP = 20

    def prepare_database(self):
        self.OPTIONS = self.tls_options() + ("--max-client-connections", str(self.CAP))

    def test_capped_per_address(self):
        silent = []
        for _ in range(2 * self.CAP):
            sock = socket.create_connection(("127.0.0.1", self.service.tls_port), timeout=WAIT_SECONDS,
                                            source_address=("127.0.0.2", 0))
            self.addCleanup(sock.close)
            silent.append(sock)
        time.sleep(0.5)
        self.assertEqual(closed_by_now(silent), self.CAP)
        # Another address is served, over TLS and plain HTTP alike.
        context = client_context(self.ca)
        answer = tls_exchange(self.service.tls_port, context, write_request([(TEMPERATURE, TIME, "1")]))
        self.assertEqual(answer.status, 200, answer)
        self.assertIn(b"<OK/>", answer.body)
        self.wait_for_log("connection closed at once: the client has its cap of %d connections" % self.CAP)


class StartTest(TlsTestCase):
    """Files that do not load stop the start and say which; the key's
    contents never reach the output."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def test_refused(self):
        cert, key = self.issued["server"]
        other_key = self.issued["gw-a"][1]
        missing = self.folder / "missing.pem"
        for options, named in [
                (("--tls-cert", cert, "--tls-key", other_key), "certificate %s with key %s does not load"
                 % (cert, other_key)),
                (("--tls-cert", key, "--tls-key", key), "does not load"),
                (("--tls-cert", cert, "--tls-key", missing), "cannot read certificate"),
                (("--tls-cert", cert, "--tls-key", key, "--tls-client-ca", key), "client CA %s does not load" % key),
                (("--tls-cert", cert), "--tls-port needs --tls-cert and --tls-key")]:
            with self.subTest(options=options[-1]):
                log = self.folder / "log"
                with self.assertRaises(RuntimeError):
                    Service(self.folder / "db", log, ("--tls-port", "0") + tuple(map(str, options)))
                text = log.read_text()
                self.assertIn(named, text)
                self.assertNotIn("PRIVATE KEY", text)
                log.unlink()


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(has_ipv6_loopback(), "no ::1 on this machine")
class Ipv6Test(unittest.TestCase):
    """Clients on ::1 and, through a dual-stack socket, on 127.0.0.1, under
    rules by IPv6 and IPv4 network; an IPv6 client behind a proxy."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def writes(self, service, hosts):
        """Whether a write from each host is stored."""
        results = []
        for number, host in enumerate(hosts):
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with socket.socket(family) as sock:
                sock.settimeout(WAIT_SECONDS)
                sock.connect((host, service.port))
                sock.sendall(write_request([(GATEWAY + host, TIME, str(number))]))
                answer = receive_answer(sock)
            self.assertEqual(answer.status, 200, answer.raw)
            results.append(answer.error() is None)
        return results

    def test_hosts_and_rules(self):
        # (--host options, the lines it prints, whether ::1 and 127.0.0.1 may write)
        # ::1 may write the gateway's points, 127.0.0.0/8 those under "127."
        # (of an IPv4 client of a dual-stack socket too).
        rules = ["--allow-write", "::1/128", GATEWAY, "--allow-write", "127.0.0.0/8", GATEWAY + "127."]
        dual = socket.has_dualstack_ipv6()
        # (--host options, the hosts it writes from)
        cases = [(["::1", "127.0.0.1"], ["::1", "127.0.0.1"]),
                 (["::1"], ["::1"]),
                 # "::" beside an IPv4 address is IPv6 alone, so that both can listen.
                 (["::", "127.0.0.1"], ["::1", "127.0.0.1"])]
        if dual:
            cases.append((["::"], ["::1", "127.0.0.1"]))
        for number, (hosts, clients) in enumerate(cases):
            with self.subTest(hosts=hosts):
                log = self.folder / ("%d.log" % number)
                options = [option for host in hosts for option in ("--host", host)] + rules
                service = Service(self.folder / ("%d.db" % number), log, options, listeners=len(hosts))
                self.addCleanup(service.stop)
                self.assertEqual([address[1] for address in service.addresses], hosts)
                self.assertEqual(len({address[2] for address in service.addresses}), 1)  # one port on every host
                self.assertEqual(self.writes(service, clients), [True] * len(clients))
                self.assertEqual(service.stop(), 0)
                for client in clients:
                    self.assertRegex(log.read_text(), r"(?m)^%s POST .* status=200$" % client.replace(".", r"\."))

    def test_plain_and_tls_on_hosts_of_their_own(self):
        # Plain HTTP on one network (here 127.0.0.1) only, HTTPS on another (::1).
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        ca, issued = certificates(Path(tmp.name))
        cert, key = issued["server"]
        service = Service(self.folder / "db", self.folder / "log",
                          ["--tls-host", "::1", "--tls-port", "0", "--tls-cert", str(cert), "--tls-key", str(key)],
                          listeners=2)
        self.addCleanup(service.stop)
        self.assertEqual([address[:2] for address in service.addresses], [(False, "127.0.0.1"), (True, "::1")])
        for host, port in [("::1", service.port), ("127.0.0.1", service.tls_port)]:
            with self.subTest(host=host, port=port), self.assertRaises(ConnectionRefusedError):
                socket.create_connection((host, port), timeout=WAIT_SECONDS).close()
        with tls_connect(service.tls_port, client_context(ca), host="::1") as sock:
            sock.sendall(get("/health"))
            self.assertEqual(receive_answer(sock).body, b"ok\n")


if __name__ == "__main__":
    unittest.main()
