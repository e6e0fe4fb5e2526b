// The transport over libcurl: one easy handle, so one kept-alive connection
// for every exchange; proxies from the usual environment variables, TLS
// with the system's trust store (or a CA file), as libcurl does by default:
// the server's certificate and name are checked in the handshake, before a
// byte of the request is sent.
#include <curl/curl.h>

#include <cstdlib>
#include <strings.h>

#include <cstring>
#include <mutex>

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

  Answer post(const std::string &url, const std::string &soapAction, const std::string &body,
              const BodySink &sink) override {
    Answer answer;
    if (curl_ == nullptr) {
      answer.message = "libcurl could not start";
      return answer;
    }
    std::string action = "SOAPAction: \"" + soapAction + "\"";
    curl_slist *headers = curl_slist_append(nullptr, action.c_str());
    for (curl_slist *h = headers_; h != nullptr; h = h->next) headers = curl_slist_append(headers, h->data);

    Exchange exchange{&sink, &answer, curl_};
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, settings_.connectTimeoutMs);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, settings_.exchangeTimeoutMs);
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
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    if (code == CURLE_OK) {
      answer.kind = Answer::kAnswered;
      return answer;
    }
    if (code == CURLE_WRITE_ERROR && exchange.aborted) {
      answer.kind = Answer::kAborted;
      return answer;
    }
    answer.message = error[0] != '\0' ? error : curl_easy_strerror(code);
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      long result = 0;
      curl_easy_getinfo(curl_, CURLINFO_SSL_VERIFYRESULT, &result);
      answer.message = "the storage's TLS certificate is not accepted, " + verifyReason(result) + " (" +
                       answer.message + ")";
    } else if (code == CURLE_SSL_CERTPROBLEM) {
      answer.message = "the client certificate or its key cannot be used (" + answer.message + ")";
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
  };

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
      case CURLE_OPERATION_TIMEDOUT: {
        // A kept-alive connection counts no new connect; a new one that
        // timed out before it was made has no connect time.
        long connects = 0;
        curl_off_t connected = 0;
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
        curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME_T, &connected);
        return connects == 0 || connected > 0;
      }
      default:
        return true;
    }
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
    } else if (size > nameSize && strncasecmp(data, kName, nameSize) == 0) {
      exchange->answer->retryAfterSeconds = parseRetryAfter(data + nameSize, size - nameSize);
    }
    return size;
  }

  Settings settings_;
  CURL *curl_ = nullptr;
  curl_slist *headers_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const Settings &settings) {
  return std::unique_ptr<Transport>(new CurlTransport(settings));
}

std::string transportName() { return curl_version(); }

std::string unsupported(const Settings &) { return std::string(); }

}  // namespace http
}  // namespace fiap
