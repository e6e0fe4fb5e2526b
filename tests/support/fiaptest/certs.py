"""A throwaway certificate authority for the TLS tests, made with the
openssl command (Debian's openssl package) in a folder of the test's.

CertificateAuthority(folder) is a root CA and an intermediate CA under it;
`issue` makes a certificate and its key signed by the intermediate, with
the names and validity asked for, and writes the certificate followed by
the intermediate's (the chain a server or client sends). A second
CertificateAuthority is one that nobody trusts.
"""

import shutil
import subprocess
from pathlib import Path

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"

# What `openssl ca` needs to sign: its database, its serial numbers, and a
# policy that takes any subject.
CA_CONFIG = """\
[ca]
default_ca = test_ca

[test_ca]
dir = %(dir)s
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any_subject
unique_subject = no
email_in_dn = no

[any_subject]
commonName = supplied
"""


# The key identifiers that strict verification (Python 3.13's default
# client context) asks of every certificate below the root.
KEY_IDS = "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"


def openssl(*args, cwd=None):
    result = subprocess.run([OPENSSL] + [str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                            timeout=60)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr))
    return result.stdout


class CertificateAuthority:
    def __init__(self, folder, name="Test Root CA"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.root, root_key = self.folder / "root.pem", self.folder / "root.key"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", root_key, "-out", self.root, "-days", "3650", "-subj", "/CN=%s" % name,
                "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.intermediate, self.intermediate_key = self.folder / "intermediate.pem", self.folder / "intermediate.key"
        self._sign(self.intermediate, self.intermediate_key, "%s Intermediate" % name,
                   "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n" + KEY_IDS,
                   self.root, root_key, ("-days", "3650"))
        self.issued = 0

    def _sign(self, cert, key, common_name, extensions, ca_cert, ca_key, validity, subject=None):
        work = self.folder / "ca-work"
        work.mkdir(exist_ok=True)
        (work / "index.txt").touch()
        if not (work / "serial").exists():
            (work / "serial").write_text("1000\n")
        (work / "ca.cnf").write_text(CA_CONFIG % {"dir": work})
        (work / "ext.cnf").write_text(extensions)
        request = work / "request.csr"
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", request, "-subj", subject or "/CN=%s" % common_name)
        if subject is not None:
            # As the operators' docs sign a request: `openssl x509 -req`
            # copies its subject as it is (`openssl ca` would rebuild it
            # by its policy).
            self.issued += 1
            openssl("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial",
                    "%d" % (5000 + self.issued), "-extfile", work / "ext.cnf", "-out", cert, *validity)
            return
        openssl("ca", "-batch", "-notext", "-config", work / "ca.cnf", "-cert", ca_cert, "-keyfile", ca_key,
                "-in", request, "-out", cert, "-extfile", work / "ext.cnf", *validity)

    def issue(self, name, common_name, dns=(), ips=(), uris=(), expired=False, client=False, subject=None,
              raw_dns=()):
        """(certificate chain file, key file) of a new certificate for
        `common_name` with these alternative names; `expired` is one whose
        time ended long ago; `client` one for TLS clients, else servers.
        `subject`, in openssl's -subj form, replaces "/CN=common_name"
        ("/CN=a/CN=b", "/CN=a+O=b"); `raw_dns` are DNS names as bytes,
        written into the certificate as they are (a NUL, say), in place of
        the other alternative names."""
        cert, key = self.folder / (name + ".pem"), self.folder / (name + ".key")
        alt = ["DNS:%s" % n for n in dns] + ["IP:%s" % a for a in ips] + ["URI:%s" % u for u in uris]
        extensions = "basicConstraints=CA:false\nextendedKeyUsage=%s\n" % ("clientAuth" if client else "serverAuth")
        extensions += KEY_IDS
        if raw_dns:
            # The extension in DER: a SEQUENCE of dNSName [2] IA5Strings.
            names = b"".join(b"\x82" + bytes([len(n)]) + n for n in raw_dns)
            extensions += "subjectAltName=DER:%s\n" % (b"\x30" + bytes([len(names)]) + names).hex()
        elif alt:
            extensions += "subjectAltName=%s\n" % ",".join(alt)
        validity = (("-startdate", "20200101000000Z", "-enddate", "20200201000000Z") if expired
                    else ("-days", "30"))
        if subject is not None and expired:
            raise ValueError("an expired certificate is made by openssl ca, with the subject /CN=common_name")
        self._sign(cert, key, common_name, extensions, self.intermediate, self.intermediate_key, validity, subject)
        cert.write_text(cert.read_text() + self.intermediate.read_text())
        key.chmod(0o600)
        return cert, key
