// One HTTP exchange at a time over a kept-alive connection: the only thing
// the FIAP library asks of the network. libcurl serves it on Linux and
// WinHTTP on Windows; CMake picks the file, so callers never ask which.
#ifndef FIAP_HTTP_TRANSPORT_H
#define FIAP_HTTP_TRANSPORT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace fiap {
namespace http {

struct Settings {
  // Bound on reaching the server (name lookup, TCP and TLS handshakes).
  long connectTimeoutMs = 10000;
  // TLS: the CA certificates (PEM) that the server's certificate is checked
  // against instead of the system's trust store, and a client certificate
  // with its key (PEM; the key may be in the certificate's file). Empty:
  // none. The server's certificate and name are always checked.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // The proxy, as curl's --proxy takes it (http://[user:password@]host:port);
  // with proxySet false, the system's choice (on Linux http_proxy,
  // https_proxy, all_proxy as libcurl reads them). Set and empty: none.
  bool proxySet = false;
  std::string proxy;
  // Hosts reached without the proxy, as curl's --noproxy takes them
  // (comma-separated names, domains, addresses; "*" for every host); with
  // noProxySet false, the system's choice (no_proxy on Linux).
  bool noProxySet = false;
  std::string noProxy;
  // Whether to collect an exchange's details (see Details).
  bool details = false;
};

// What one exchange went through, for a person watching (-v): never a
// request's or an answer's contents.
struct Details {
  std::string proxy;        // the proxy used, without credentials; empty: none
  enum Connection { kNone, kNew, kKeptAlive };
  Connection connection = kNone;
  std::string tlsVersion;   // empty: plain HTTP, or not known
  std::string peerSubject;  // the server's certificate's subject, where known
  long long sentBytes = 0, receivedBytes = 0;
  double seconds = 0;
};

struct Answer {
  enum Kind {
    kAnswered,     // a whole answer came; status holds its HTTP status
    kUnreachable,  // no connection (refused, name unknown, TLS, timed out)
    kLost,         // connected, then the connection failed or timed out
    kAborted,      // the body sink asked to stop
    kRefused,      // refused before the request was taken: the server
                   // refused this client's certificate (the TLS alert says
                   // why), or the proxy refused to open a tunnel
  };
  Kind kind = kUnreachable;
  int status = 0;
  // The status, failure or refusal is the proxy's, not the server's.
  bool fromProxy = false;
  // A failure that waiting does not heal (a port that does not speak TLS).
  bool permanent = false;
  // The proxy used, without credentials; empty: none.
  std::string proxy;
  // Whole seconds from a Retry-After header; -1 when there is none or it
  // is not a number of seconds.
  long retryAfterSeconds = -1;
  // Why, for kUnreachable and kLost: the client library's own words; for
  // kRefused, the whole sentence.
  std::string message;
  // With Settings::details.
  Details details;
};

// Takes the final answer's body piece by piece as it arrives, after its
// status is known; returns false to stop the exchange.
using BodySink = std::function<bool(int status, const char *data, std::size_t size)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs `body` as text/xml with the given SOAPAction to `url`, giving
  // up after `timeoutMs` (and Settings::connectTimeoutMs for the
  // connection).
  virtual Answer post(const std::string &url, const std::string &soapAction,
                      const std::string &body, long timeoutMs, const BodySink &sink) = 0;
};

std::unique_ptr<Transport> makeTransport(const Settings &settings);

// Why this transport cannot serve `settings`, in a person's words; empty
// when it can.
std::string unsupported(const Settings &settings);

// What the client library's version says, for --version and bug reports.
std::string transportName();

}  // namespace http
}  // namespace fiap

#endif
