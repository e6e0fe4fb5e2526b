// The transport over libcurl: one easy handle, so one kept-alive connection
// for every exchange; proxies from the usual environment variables (or as
// given), TLS with the system's trust store (or a CA file), as libcurl does
// by default: the server's certificate and name are checked in the
// handshake, before a byte of the request is sent.
//
// The proxy is chosen here, as libcurl would choose it, and handed to
// libcurl explicitly, so that a failure can name the proxy it went through.
#include <curl/curl.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "http_transport.h"

namespace fiap {
namespace http {
namespace {

std::once_flag globalInit;

const long kReceiveBufferBytes = 128 * 1024;

long parseRetryAfter(const char *text, std::size_t size) {
  std::size_t i = 0;
  while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
  long seconds = 0;
  std::size_t digits = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (seconds > 86400) return 86400;
    seconds = seconds * 10 + (text[i] - '0');
  }
  while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  // An HTTP date is a wait too, but one this client does not try to read.
  return digits > 0 && i == size ? seconds : -1;
}

// Why the server's certificate did not pass, from OpenSSL's verify result.
// libcurl checks the host name itself, after OpenSSL's checks of the
// chain: a failure that OpenSSL does not name (0, or 1, "unspecified",
// which libcurl 7.88 leaves) is a certificate for another name.
std::string verifyReason(long result) {
  switch (result) {
    case 0: case 1: case 62: return "name mismatch: the certificate is not for this host";
    case 2: case 18: case 19: case 20: case 21: case 27:
      return "unknown issuer: the certificate is not signed by a trusted CA";
    case 9: return "not yet valid";
    case 10: return "expired";
    case 23: return "revoked";
    default: return "X509 verify result " + std::to_string(result);
  }
}


std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char *environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A URL's part by curl's URL parser; empty when it has none.
std::string urlPart(const std::string &url, CURLUPart what) {
  std::string out;
  CURLU *parsed = curl_url();
  if (parsed == nullptr) return out;
  char *part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, what, &part, what == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
    out = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return out;
}

// A proxy as a person may see it: scheme, host and port, never its
// user name or password.
std::string shownProxy(const std::string &proxy) {
  std::string scheme = urlPart(proxy, CURLUPART_SCHEME), host = urlPart(proxy, CURLUPART_HOST);
  if (host.empty()) return "(a proxy URL that cannot be read)";
  std::string port = urlPart(proxy, CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? std::string() : ":" + port);
}

// Whether an IPv4 or IPv6 address lies in "address/bits".
bool inNetwork(const std::string &host, const std::string &entry) {
  std::size_t slash = entry.find('/');
  std::string network = entry.substr(0, slash);
  unsigned char a[16], b[16];
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(family, host.c_str(), a) != 1 || inet_pton(family, network.c_str(), b) != 1) return false;
  int size = family == AF_INET ? 32 : 128;
  int bits = size;
  if (slash != std::string::npos) {
    char *end = nullptr;
    long n = std::strtol(entry.c_str() + slash + 1, &end, 10);
    if (*end != '\0' || n < 0 || n > size) return false;
    bits = static_cast<int>(n);
  }
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// Whether `host` is one that the list (as curl's --noproxy and no_proxy
// take it) sends past the proxy: "*", a name or a domain (".example.org"
// or "example.org" both take the domain's hosts), an address or a network.
bool bypassed(const std::string &host, const std::string &list) {
  std::string name = lower(host);
  if (!name.empty() && name.front() == '[') name = name.substr(1, name.size() - 2);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lower(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[') entry = entry.substr(1, entry.find(']') - 1);
    if (entry.front() == '.') entry = entry.substr(1);
    if (entry.back() == '.') entry.pop_back();
    if (name == entry) return true;
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
    if (inNetwork(name, entry)) return true;
  }
  return false;
}

// The proxy for `url` as libcurl reads the environment: http_proxy (lower
// case only) for http, https_proxy or HTTPS_PROXY for https, then
// all_proxy or ALL_PROXY; none for hosts in no_proxy or NO_PROXY.
std::string chooseProxy(const Settings &settings, const std::string &url) {
  std::string scheme = lower(urlPart(url, CURLUPART_SCHEME));
  std::string proxy;
  if (settings.proxySet) {
    proxy = settings.proxy;
  } else {
    const char *value = scheme == "http" ? environment("http_proxy") : nullptr;
    if (scheme == "https") value = environment("https_proxy");
    if (scheme == "https" && value == nullptr) value = environment("HTTPS_PROXY");
    if (value == nullptr) value = environment("all_proxy");
    if (value == nullptr) value = environment("ALL_PROXY");
    if (value != nullptr) proxy = value;
  }
  if (proxy.empty()) return proxy;
  std::string list;
  if (settings.noProxySet) {
    list = settings.noProxy;
  } else {
    const char *value = environment("no_proxy");
    if (value == nullptr) value = environment("NO_PROXY");
    if (value != nullptr) list = value;
  }
  return bypassed(urlPart(url, CURLUPART_HOST), list) ? std::string() : proxy;
}

// Why the server refused this client in the TLS handshake, from the alert
// it sent as OpenSSL names it ("tlsv1 alert unknown ca"); empty when the
// failure is no such alert.
std::string refusal(const std::string &message, bool certificateGiven) {
  static const struct {
    const char *alert;
    const char *why;
  } kAlerts[] = {
      {"alert unknown ca", "unknown CA: the storage does not trust the CA that signed it"},
      {"alert certificate required", "none was sent, and the storage requires one (give --cert and --key)"},
      {"alert certificate expired", "expired (or not yet valid)"},
      {"alert certificate revoked", "revoked"},
      {"alert bad certificate", "bad certificate: the storage could not check it"},
      {"alert unsupported certificate", "unsupported certificate: it is not one for a TLS client"},
      {"alert certificate unknown", "the storage does not accept it"},
      {"alert access denied", "access denied"},
  };
  for (const auto &known : kAlerts) {
    if (message.find(known.alert) != std::string::npos) {
      return std::string("the storage refused this client's certificate: ") + known.why + " (TLS " +
             (known.alert + 6) + ")";
    }
  }
  if (message.find("alert handshake failure") != std::string::npos) {
    // Under TLS 1.2 a storage that requires a certificate refuses a
    // client that sent none with this alert.
    return certificateGiven
               ? "the storage refused the TLS handshake (TLS alert handshake failure)"
               : "the storage refused the TLS handshake (TLS alert handshake failure): it may require a client "
                 "certificate, and none was sent (give --cert and --key)";
  }
  return std::string();
}

// Whether a TLS handshake failed because the server answered in plain
// text: a port that does not speak TLS.
bool plainTextPort(const std::string &message) {
  return message.find("wrong version number") != std::string::npos ||
         message.find("packet length too long") != std::string::npos;
}

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(const Settings &settings) : settings_(settings) {
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    // An empty Expect drops libcurl's 100-continue wait for large bodies:
    // the storage reads the body whether or not it was asked to.
    headers_ = curl_slist_append(headers_, "Content-Type: text/xml; charset=UTF-8");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~CurlTransport() override {
    curl_slist_free_all(headers_);
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  Answer post(const std::string &url, const std::string &soapAction, const std::string &body, long timeoutMs,
              const BodySink &sink) override {
    Answer answer;
    if (curl_ == nullptr) {
      answer.message = "libcurl could not start";
      return answer;
    }
    std::string action = "SOAPAction: \"" + soapAction + "\"";
    curl_slist *headers = curl_slist_append(nullptr, action.c_str());
    for (curl_slist *h = headers_; h != nullptr; h = h->next) headers = curl_slist_append(headers, h->data);

    std::string proxy = chooseProxy(settings_, url);
    if (!proxy.empty()) answer.proxy = shownProxy(proxy);
    Exchange exchange{&sink, &answer, curl_};
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // An empty proxy is none, whatever the environment says.
    curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMs);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // Long answers (a page of readings is about a megabyte) are taken in
    // large reads, as the curl program takes them, rather than libcurl's
    // default 16 KiB: fewer wake-ups on a busy machine.
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (!settings_.caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, settings_.caFile.c_str());
    if (!settings_.certFile.empty()) curl_easy_setopt(curl_, CURLOPT_SSLCERT, settings_.certFile.c_str());
    if (!settings_.keyFile.empty()) curl_easy_setopt(curl_, CURLOPT_SSLKEY, settings_.keyFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlTransport::onBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlTransport::onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &exchange);
    if (settings_.details) {
      // libcurl's own account of the connection, read for the TLS version
      // and the server's certificate only (see onDebug).
      curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &CurlTransport::onDebug);
      curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
      curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    }
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    if (settings_.details) fillDetails(answer);
    // Through a proxy, an answer that the proxy made itself: a 407, or one
    // that no Via header marks as passed on (proxies add one to what they
    // pass on; squid marks its own pages with X-Squid-Error).
    // Through a tunnel (https://), the answer is the server's own.
    long tunnel = 0;
    curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    answer.fromProxy = !answer.proxy.empty() && tunnel == 0 && status != 0 &&
                       (status == 407 || exchange.squidError || !exchange.via);
    if (code == CURLE_OK) {
      answer.kind = Answer::kAnswered;
      return answer;
    }
    if (code == CURLE_WRITE_ERROR && exchange.aborted) {
      answer.kind = Answer::kAborted;
      return answer;
    }
    if (answer.fromProxy && status != 200) {
      // The proxy's refusal came whole in its head; a proxy that closes
      // without reading the request's body may reset the connection after.
      answer.kind = Answer::kAnswered;
      return answer;
    }
    answer.message = error[0] != '\0' ? error : curl_easy_strerror(code);
    std::string refused = refusal(answer.message, !settings_.certFile.empty());
    if (!answer.proxy.empty() && tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
      // The proxy answered CONNECT with a failure: a 502, 503 or 504 is
      // one that could not reach the server, which may heal.
      answer.fromProxy = true;
      answer.status = static_cast<int>(tunnel);
      std::string what = "the proxy " + answer.proxy + " refused to open a tunnel to " +
                         urlPart(url, CURLUPART_HOST) + ":" + urlPart(url, CURLUPART_PORT) + " (CONNECT answered HTTP " +
                         std::to_string(tunnel) + ")";
      if (tunnel == 502 || tunnel == 503 || tunnel == 504) {
        answer.kind = Answer::kUnreachable;
        answer.message = what + ": it could not reach the storage";
      } else {
        answer.kind = Answer::kRefused;
        answer.message = what + (tunnel == 407 ? ": it asks for credentials (give them in the proxy's URL)" : "");
      }
      return answer;
    }
    if (!refused.empty()) {
      answer.kind = Answer::kRefused;
      answer.message = refused;
      return answer;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      long result = 0;
      curl_easy_getinfo(curl_, CURLINFO_SSL_VERIFYRESULT, &result);
      answer.message = "the storage's TLS certificate is not accepted, " + verifyReason(result) + " (" +
                       answer.message + ")";
    } else if (code == CURLE_SSL_CERTPROBLEM) {
      answer.message = "the client certificate or its key cannot be used (" + answer.message + ")";
    } else if (code == CURLE_SSL_CONNECT_ERROR && plainTextPort(answer.message)) {
      answer.message = "the port does not speak TLS: it answered in plain text (for a plain HTTP port, use "
                       "http://) (" + answer.message + ")";
      answer.permanent = true;
    } else if (!answer.proxy.empty() && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY ||
                                         (code == CURLE_OPERATION_TIMEDOUT && !connected()))) {
      // libcurl connects to the proxy first: a connection that was never
      // made is the proxy's.
      answer.fromProxy = true;
      answer.message = "the proxy " + answer.proxy + " could not be reached: " + answer.message;
    }
    answer.kind = reachedServer(code) ? Answer::kLost : Answer::kUnreachable;
    return answer;
  }

 private:
  struct Exchange {
    const BodySink *sink;
    Answer *answer;
    CURL *curl;
    bool aborted = false;
    bool via = false, squidError = false;  // headers of the last answer's head
  };

  // Whether this exchange's request went out (a part of it at least): an
  // exchange that timed out before is one that never had its connection.
  bool connected() {
    long requestBytes = 0;
    curl_easy_getinfo(curl_, CURLINFO_REQUEST_SIZE, &requestBytes);
    return requestBytes > 0;
  }

  // Whether the failed exchange had a connection: a write whose connection
  // was lost may have been stored, one that never had one was not.
  bool reachedServer(CURLcode code) {
    switch (code) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:  // the client certificate, loaded in the handshake
        return false;
      case CURLE_OPERATION_TIMEDOUT:
        return connected();
      default:
        return true;
    }
  }

  void fillDetails(Answer &answer) {
    Details &details = answer.details;
    details.proxy = answer.proxy;
    long connects = 0;
    curl_off_t sent = 0, received = 0, total = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(curl_, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(curl_, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME_T, &total);
    details.connection = connects > 0 ? Details::kNew : connected() ? Details::kKeptAlive : Details::kNone;
    details.sentBytes = sent;
    details.receivedBytes = received;
    details.seconds = static_cast<double>(total) / 1e6;
    // A kept-alive connection keeps what its handshake said.
    if (details.connection == Details::kNew && !newTls_) tlsVersion_.clear(), peerSubject_.clear();
    newTls_ = false;
    details.tlsVersion = tlsVersion_;
    details.peerSubject = peerSubject_;
  }

  // libcurl's informational lines name the TLS version ("SSL connection
  // using TLSv1.3 / ...") and the server's certificate (" subject: CN=...")
  // when a connection is made; nothing else is read.
  static int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    if (type != CURLINFO_TEXT) return 0;
    CurlTransport *self = static_cast<CurlTransport *>(user);
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static const char kTls[] = "SSL connection using ";
    std::size_t at = line.find(kTls);
    if (at != std::string::npos) {
      std::string rest = line.substr(at + sizeof kTls - 1);
      self->tlsVersion_ = rest.substr(0, rest.find(' '));
      self->peerSubject_.clear();
      self->newTls_ = true;
      return 0;
    }
    static const char kSubject[] = " subject: ";
    at = line.find(kSubject);
    if (at != std::string::npos && at <= 2 && self->peerSubject_.empty()) {
      self->peerSubject_ = line.substr(at + sizeof kSubject - 1);
    }
    return 0;
  }

  static size_t onBody(char *data, size_t, size_t size, void *user) {
    Exchange *exchange = static_cast<Exchange *>(user);
    long status = 0;
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!(*exchange->sink)(static_cast<int>(status), data, size)) {
      exchange->aborted = true;
      return 0;
    }
    return size;
  }

  static size_t onHeader(char *data, size_t, size_t size, void *user) {
    Exchange *exchange = static_cast<Exchange *>(user);
    static const char kName[] = "retry-after:";
    const std::size_t nameSize = sizeof kName - 1;
    if (size > 5 && std::strncmp(data, "HTTP/", 5) == 0) {
      exchange->answer->retryAfterSeconds = -1;  // a new answer's head begins
      exchange->via = exchange->squidError = false;
    } else if (size > nameSize && strncasecmp(data, kName, nameSize) == 0) {
      exchange->answer->retryAfterSeconds = parseRetryAfter(data + nameSize, size - nameSize);
    } else if (size > 4 && strncasecmp(data, "via:", 4) == 0) {
      exchange->via = true;
    } else if (size > 14 && strncasecmp(data, "x-squid-error:", 14) == 0) {
      exchange->squidError = true;
    }
    return size;
  }

  Settings settings_;
  CURL *curl_ = nullptr;
  curl_slist *headers_ = nullptr;
  std::string tlsVersion_, peerSubject_;
  bool newTls_ = false;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const Settings &settings) {
  return std::unique_ptr<Transport>(new CurlTransport(settings));
}

std::string transportName() { return curl_version(); }

std::string unsupported(const Settings &) { return std::string(); }

}  // namespace http
}  // namespace fiap
