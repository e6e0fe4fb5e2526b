// SPDX-License-Identifier: Apache-2.0
// A FIAP storage's client: writes and queries over one kept-alive
// connection, with bounded waits and a bounded patience for a busy or
// unreachable storage.
#ifndef FIAP_CLIENT_H
#define FIAP_CLIENT_H

#include <functional>
#include <memory>
#include <string>

#include "fiap/answer.h"
#include "fiap/messages.h"

namespace fiap {

extern const char kServicePath[];  // added to a storage URL that has no path

struct ClientSettings {
  std::string url;  // http:// or https://, with or without the service's path
  long connectTimeoutMs = 10000;
  long exchangeTimeoutMs = 60000;
  // Above 0: the most time that all the exchanges of this client take
  // together, from the start of the first (waits between tries included);
  // each exchange may then take what is left, past exchangeTimeoutMs.
  long maxTimeMs = 0;
  // A 503 answer with Retry-After is waited out this many times in a row
  // (each wait at most maxBusyWaitSeconds) before it counts as a failure.
  int busyRetries = 3;
  long maxBusyWaitSeconds = 30;
  // Above 0: a storage that cannot be reached, a lost connection or a 503
  // is tried again, with a growing pause, for up to this many seconds.
  double retrySeconds = 0;
  // https:// only: the CA certificates (PEM) the storage's certificate is
  // checked against instead of the system's trust store, and a client
  // certificate and its key (PEM; the key may be in the certificate's
  // file). The storage's certificate and name are always checked.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // The proxy (http://[user:password@]host:port, as curl's --proxy takes
  // it); with proxySet false, the system's choice (on Linux http_proxy,
  // https_proxy as libcurl reads them). Set and empty: no proxy.
  bool proxySet = false;
  std::string proxy;
  // Hosts reached without a proxy, as curl's --noproxy takes them; with
  // noProxySet false, the system's choice (no_proxy on Linux).
  bool noProxySet = false;
  std::string noProxy;
  // Told, one line at a time, when the client starts waiting for the
  // storage and when it answers again.
  std::function<void(const std::string &)> notice;
  // When set, told one line for each exchange: the URL, the proxy, the TLS
  // version and the storage's certificate, the HTTP status, the bytes sent
  // and received and the time taken; never a reading.
  std::function<void(const std::string &)> trace;
};

struct Outcome {
  enum Kind {
    kOk,
    kUnreachable,  // no connection to the storage
    kLost,         // the connection failed during an exchange
    kRefused,      // the storage refused: a FIAP error or an HTTP status
    kBadAnswer,    // an answer that is not a FIAP answer
    kStopped,      // the reading sink asked to stop
  };
  Kind kind = kOk;
  std::string errorType;  // for kRefused: the FIAP error type, or "HTTP 413"
  std::string message;    // what happened, for a person
  bool ok() const { return kind == kOk; }
};

class Client {
 public:
  explicit Client(const ClientSettings &settings);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Sends one write request (WriteRequest::body()).
  Outcome write(const std::string &body);

  // Runs `query` to its last page, handing each reading to `sink` in the
  // storage's order. After a lost connection retried under retrySeconds,
  // the page is asked again and the readings already handed on are passed
  // over, so none comes twice. A storage that gives a cursor again that it
  // gave before in the query, or 100 pages in a row with no reading, is
  // refused (kRefused): its cursors would be followed forever.
  Outcome query(const Query &query, const ReadingSink &sink);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL that `url` means: the service's path added where it has none.
std::string serviceUrl(const std::string &url);

// Why `url` cannot name a storage (no http:// or https://, no host), in a
// person's words; empty when it can.
std::string storageUrlProblem(const std::string &url);

// Why this build cannot connect as `settings` ask (TLS files where the
// system's HTTP library does not take them); empty when it can.
std::string unsupportedSettings(const ClientSettings &settings);

}  // namespace fiap

#endif
