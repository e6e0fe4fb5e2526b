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
  // Bound on one whole exchange, from the start of the request to the end
  // of the answer.
  long exchangeTimeoutMs = 60000;
  // TLS: the CA certificates (PEM) that the server's certificate is checked
  // against instead of the system's trust store, and a client certificate
  // with its key (PEM; the key may be in the certificate's file). Empty:
  // none. The server's certificate and name are always checked.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

struct Answer {
  enum Kind {
    kAnswered,     // a whole answer came; status holds its HTTP status
    kUnreachable,  // no connection (refused, name unknown, TLS, timed out)
    kLost,         // connected, then the connection failed or timed out
    kAborted,      // the body sink asked to stop
  };
  Kind kind = kUnreachable;
  int status = 0;
  // Whole seconds from a Retry-After header; -1 when there is none or it
  // is not a number of seconds.
  long retryAfterSeconds = -1;
  // Why, for kUnreachable and kLost: the client library's own words.
  std::string message;
};

// Takes the final answer's body piece by piece as it arrives, after its
// status is known; returns false to stop the exchange.
using BodySink = std::function<bool(int status, const char *data, std::size_t size)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs `body` as text/xml with the given SOAPAction to `url`.
  virtual Answer post(const std::string &url, const std::string &soapAction,
                      const std::string &body, const BodySink &sink) = 0;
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
