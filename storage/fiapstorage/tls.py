"""TLS for the storage service, from Python's ssl module: the server's
context (TLS 1.2 and 1.3 only, the library's defaults otherwise), the
names of a client's checked certificate, and a handshake's refusal in
words for the log.

A context is made whole or not at all: the service keeps serving with the
one it has until a new one loads (see Tls.reload, on SIGHUP), so a renewal
that went wrong leaves the old certificate in place. The key's contents
never reach the log; its path does, in what went wrong.

A refused handshake ends with the TLS alert that says why (unknown CA,
certificate required, certificate expired), so that the client can tell
its user. asyncio's TLS layer drops what the handshake left to send when
it fails; the context here sends it on the connection's socket (named by
`handshake_socket` while the handshake runs) before the socket closes.
"""

import contextvars
import os
import socket
import ssl
import stat

# The socket whose TLS handshake is under way in this task (see
# ServerContext).
handshake_socket = contextvars.ContextVar("handshake_socket", default=None)
# Reads of what a refused client sent, at most, before its socket closes.
DRAIN_READS = 16


class _AlertingObject(ssl.SSLObject):
    """An SSLObject whose failed handshake sends its alert at once."""

    def do_handshake(self):
        try:
            super().do_handshake()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            raise
        except ssl.SSLError:
            self._send_alert()
            raise

    def _send_alert(self):
        outgoing, sock = getattr(self, "alert_bio", None), getattr(self, "alert_socket", None)
        if outgoing is None or sock is None:
            return
        alert = outgoing.read()
        try:
            # A few dozen bytes on a connection that has sent little: one
            # send takes them. What the client sent after its handshake
            # (under TLS 1.3, its first request) is read past, up to a
            # bound, so that closing does not reset the connection before
            # the client reads the alert.
            sock.send(alert)
            sock.shutdown(socket.SHUT_WR)
            for _ in range(DRAIN_READS):
                if not sock.recv(65536):
                    break
        except OSError:
            pass


class ServerContext(ssl.SSLContext):
    """A server context whose refused handshakes send their alert."""

    sslobject_class = _AlertingObject

    def wrap_bio(self, incoming, outgoing, server_side=False, server_hostname=None, session=None):
        sslobject = super().wrap_bio(incoming, outgoing, server_side, server_hostname, session)
        sslobject.alert_bio = outgoing
        sslobject.alert_socket = handshake_socket.get()
        return sslobject


class TlsError(Exception):
    """A certificate, key or CA file that does not load."""


def make_context(cert, key, client_ca=None, client_cert="required"):
    """A server context with the certificate chain `cert` and its key
    `key` (PEM files); with `client_ca`, clients are asked for a
    certificate signed by that CA: "required" refuses a client without
    one at the handshake, "optional" lets it on (the rules see it by its
    address only). A certificate that is sent and does not pass is refused
    at the handshake either way."""
    context = ServerContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(cert, key)
    except ssl.SSLError as exc:
        raise TlsError("certificate %s with key %s does not load (a PEM chain and its own key are "
                       "expected): %s" % (cert, key, reason(exc))) from None
    except OSError as exc:
        raise TlsError("cannot read certificate %s or key %s: %s" % (cert, key, exc.strerror or exc)) from None
    if client_ca:
        try:
            context.load_verify_locations(cafile=client_ca)
        except ssl.SSLError as exc:
            raise TlsError("client CA %s does not load: %s" % (client_ca, reason(exc))) from None
        except OSError as exc:
            raise TlsError("cannot read client CA %s: %s" % (client_ca, exc.strerror or exc)) from None
        context.verify_mode = ssl.CERT_REQUIRED if client_cert == "required" else ssl.CERT_OPTIONAL
    return context


def key_warning(key):
    """A warning when other users may read the key file, or None."""
    try:
        mode = os.stat(key).st_mode
    except OSError:
        return None
    if mode & stat.S_IROTH:
        return ("warning: the TLS key %s may be read by every user of this machine; "
                "make it readable by the service alone (chmod 600)" % key)
    return None


def reason(exc):
    """What an ssl error says, in words: the library's reason, and for a
    certificate that did not pass, why."""
    if isinstance(exc, ssl.SSLCertVerificationError) and exc.verify_message:
        return "certificate not accepted: %s" % exc.verify_message
    if isinstance(exc, ssl.SSLError) and exc.reason:
        return exc.reason.lower().replace("_", " ")
    return str(exc) or type(exc).__name__


def certificate_names(peercert):
    """The names a checked certificate is known by (ssl's getpeercert()
    form): its subject's common name, then its DNS and URI alternative
    names.

    The common name counts only when the subject holds exactly one, in a
    part of its own: a CA that signs a request as it comes copies its
    subject whole, and of "/CN=gw-b.example.org/CN=gw-a.example.org" (or
    "/CN=gw-b.example.org+CN=gw-a.example.org", or a common name beside
    other attributes in one part) nobody can tell which name the CA
    checked; such a subject gives no name, and the certificate is known by
    its alternative names alone. A name that is not printable text (a
    NUL, a control character, one that XML forbids) is not read at all: no
    rule can name it, and the names read are written into answers."""
    if not peercert:
        return ()
    common = [part for part in peercert.get("subject", ()) if any(key == "commonName" for key, _ in part)]
    names = [common[0][0][1]] if len(common) == 1 and len(common[0]) == 1 else []
    names.extend(value for kind, value in peercert.get("subjectAltName", ()) if kind in ("DNS", "URI"))
    return tuple(dict.fromkeys(name for name in names if name and name.isprintable()))


class Tls:
    """The service's TLS settings and its context in use."""

    def __init__(self, cert, key, client_ca=None, client_cert="required"):
        self.cert = cert
        self.key = key
        self.client_ca = client_ca
        self.client_cert = client_cert
        self.context = make_context(cert, key, client_ca, client_cert)

    def reload(self):
        """Reads the files again; new connections get the new context,
        those in hand keep theirs. Returns the line for the log."""
        try:
            self.context = make_context(self.cert, self.key, self.client_ca, self.client_cert)
        except TlsError as exc:
            return "TLS certificate not reloaded, the one in use stays: %s" % exc
        warning = key_warning(self.key)
        return "TLS certificate reloaded from %s" % self.cert + ("; " + warning if warning else "")
