// The transport over WinHTTP, part of Windows: one session, whose pool keeps
// the connection alive from one exchange to the next; TLS with the system's
// trust store; proxies as the system's WinHTTP settings name them, or the
// one given (a named proxy, with its bypass list).
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "http_transport.h"

namespace fiap {
namespace http {
namespace {

// Each WinHttpReadData call asks for at most this many bytes, and the read loop reuses one buffer
// of this size for the whole body.
const DWORD kReadBytes = 64 * 1024;

// Converts UTF-8 to UTF-16 in two passes: the first asks only for the length in wide characters,
// and the second fills a string of that length. Empty text, or a conversion that reports no
// length, gives an empty string.
std::wstring wide(const std::string &text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

// Turns a WinHTTP error code into the sentence that becomes Answer::message; a code not listed
// keeps its number after "WinHTTP error".
std::string describe(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved";
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the TLS handshake failed (certificate not trusted?)";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the storage's TLS certificate is not accepted, unknown issuer: not signed by a trusted CA";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the storage's TLS certificate is not accepted, expired (or not yet valid)";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the storage's TLS certificate is not accepted, name mismatch: it is not for this host";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the storage's TLS certificate is not valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the storage's TLS certificate is revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS connection could not be made (the storage's certificate not trusted, or no "
             "protocol in common)";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is neither http nor https";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the storage refused this client's certificate: none was sent, and the storage requires one "
             "(fiap.exe cannot send one)";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is not valid";
    default: return "WinHTTP error " + std::to_string(error);
  }
}

// Errors that mean no connection was made.
bool beforeConnection(DWORD error) {
  // fail() uses this to choose kUnreachable over kLost. ERROR_WINHTTP_TIMEOUT is not listed, so a
  // timeout that goes through fail() counts as lost unless the caller overrides it.
  return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
         error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_INVALID_CA ||
         error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID || error == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
         error == ERROR_WINHTTP_SECURE_INVALID_CERT || error == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
         error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ||
         error == ERROR_WINHTTP_INVALID_URL || error == ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN ||
         error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
}

// A proxy as WinHTTP names it, host:port, from a URL as curl's --proxy
// takes it (http://host:port, or host:port); user names and passwords
// are not taken.
std::string proxyHost(const std::string &proxy) {
  std::size_t start = proxy.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = proxy.find('/', start);
  std::string host = proxy.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  return host;
}

// curl's --noproxy list (commas) as WinHTTP's bypass list (semicolons);
// "*" is every host.
std::string bypassList(const std::string &list) {
  // Commas become semicolons and spaces are dropped, so "localhost, .lan" becomes
  // "localhost;.lan". An empty list stays empty, and the constructor then passes
  // WINHTTP_NO_PROXY_BYPASS.
  std::string out;
  for (char c : list) {
    if (c == ',') {
      out += ';';
    } else if (c != ' ') {
      out += c;
    }
  }
  return out;
}

// Owns one WinHTTP handle and closes it with WinHttpCloseHandle on reset or destruction; copying
// is deleted so no handle is closed twice. In exchange() the request is declared after the
// connection, so the request is closed first.
class Handle {
 public:
  explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(nullptr); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  void reset(HINTERNET handle) {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = handle;
  }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

class WinHttpTransport : public Transport {
 public:
  // Opens the one session for the transport's lifetime in one of three proxy modes: a named proxy
  // with its bypass list, no proxy when proxySet is true and the proxy empty, or WinHTTP's default
  // configuration otherwise. A failed WinHttpOpen leaves session_ null, which post() then reports
  // on every call.
  explicit WinHttpTransport(const Settings &settings) : settings_(settings) {
    if (settings.proxySet && !settings.proxy.empty()) {
      proxy_ = proxyHost(settings.proxy);
      std::wstring name = wide(proxy_);
      std::wstring bypass = wide(bypassList(settings.noProxy));
      session_.reset(WinHttpOpen(L"fiap/1.0", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                 bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0));
      // The scheme is added only for Answer::proxy and messages; WinHTTP was given the bare
      // host:port. Only this branch fills proxy_, so with the default configuration no answer is
      // marked fromProxy.
      proxy_ = "http://" + proxy_;
    } else if (settings.proxySet) {
      session_.reset(WinHttpOpen(L"fiap/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
      session_.reset(WinHttpOpen(L"fiap/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    }
  }

  Answer post(const std::string &url, const std::string &soapAction, const std::string &body, long timeoutMs,
              const BodySink &sink) override {
    Answer answer;
    // Set before anything can fail, so classify() sees the proxy and can name it.
    answer.proxy = proxy_;
    if (session_.get() == nullptr) return fail(answer, GetLastError());
    // Taken before the exchange, so both the details' seconds and the read loop's remaining time
    // include connecting and sending.
    ULONGLONG start = GetTickCount64();
    Answer &result = exchange(answer, url, soapAction, body, timeoutMs, sink, start);
    if (settings_.details) {
      result.details.proxy = result.proxy;
      // Counts the body only, not the headers.
      result.details.sentBytes = static_cast<long long>(body.size());
      result.details.receivedBytes = received_;
      result.details.seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
      // WinHTTP is not asked: kKeptAlive is chosen when the previous exchange on this transport
      // ended kAnswered (connected_), kNew otherwise, and kNone when no connection was made.
      result.details.connection = result.kind == Answer::kUnreachable ? Details::kNone
                                  : connected_                        ? Details::kKeptAlive
                                                                      : Details::kNew;
      result.details.peerSubject = peerSubject_;
    }
    // Updated after the details, so they describe the connection as the previous exchange left it.
    connected_ = result.kind == Answer::kAnswered;
    return result;
  }

 private:
  Answer &exchange(Answer &answer, const std::string &url, const std::string &soapAction, const std::string &body,
                   long timeoutMs, const BodySink &sink, ULONGLONG start) {
    // Reset first, so a failure before any read reports zero received bytes.
    received_ = 0;
    std::wstring wideUrl = wide(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    // With null pointers and a length of -1, WinHttpCrackUrl points into wideUrl instead of
    // copying. That is why host and path are built from pointer and length while wideUrl is still
    // alive.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return fail(answer, GetLastError());
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra info (the query) is appended so that it reaches the server as part of the request
    // path.
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    // Each exchange makes a new connection handle and a new request handle; the session is what
    // lets the socket be reused.
    Handle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return fail(answer, GetLastError());
    Handle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (request.get() == nullptr) return fail(answer, GetLastError());
    // Name resolution and connecting get connectTimeoutMs, and sending and receiving get the whole
    // timeoutMs, which the read loop below narrows to what is left.
    int whole = static_cast<int>(timeoutMs);
    WinHttpSetTimeouts(request.get(), static_cast<int>(settings_.connectTimeoutMs),
                       static_cast<int>(settings_.connectTimeoutMs), whole, whole);
    // The wait for the answer's head has a bound of its own (Wine's
    // WinHTTP waits without end otherwise).
    DWORD headWait = static_cast<DWORD>(whole);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);
    std::wstring headers = L"Content-Type: text/xml; charset=UTF-8\r\nSOAPAction: \"" + wide(soapAction) + L"\"";
    // The whole body goes as the request's optional data, with a total length equal to its size,
    // so no WinHttpWriteData call follows.
    if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char *>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0)) {
      // A request that did not go out whole was not taken, whatever
      // stopped it (a timeout while connecting among them).
      DWORD error = GetLastError();
      fail(answer, error);
      if (error == ERROR_WINHTTP_TIMEOUT) answer.kind = Answer::kUnreachable;
      return answer;
    }
    // A failure here, after the request went out, is lost; classify() can still turn a demand for
    // a client certificate into kRefused.
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return lost(answer, GetLastError());

    DWORD status = 0, size = sizeof status;
    // If the query fails, status stays 0.
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    answer.status = static_cast<int>(status);
    // The proxy's own answer: a 407, or one without the Via header that a
    // proxy adds to what it passes on (a tunnel's answers are the server's).
    if (!proxy_.empty() && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      // Only the header's presence matters: a value longer than 8 characters fails with
      // ERROR_INSUFFICIENT_BUFFER and still counts as passed on. For example, a 502 without Via is
      // the proxy's, while a 200 without Via is taken as the server's.
      wchar_t via[8];
      DWORD viaSize = sizeof via;
      bool passedOn = WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_VIA, WINHTTP_HEADER_NAME_BY_INDEX, via,
                                          &viaSize, WINHTTP_NO_HEADER_INDEX) ||
                      GetLastError() == ERROR_INSUFFICIENT_BUFFER;
      answer.fromProxy = status == 407 || (!passedOn && status != 200);
    } else if (!proxy_.empty() && status == 407) {
      // Through a tunnel, only a 407 is the proxy's own answer.
      answer.fromProxy = true;
    }
    if (settings_.details && parts.nScheme == INTERNET_SCHEME_HTTPS) {
      WINHTTP_CERTIFICATE_INFO info = {};
      DWORD infoSize = sizeof info;
      // WinHTTP allocates the structure's strings, and the caller frees them with LocalFree, so
      // each one is freed whether it is used or not. peerSubject_ keeps the last subject read
      // until a later HTTPS exchange with details replaces it.
      if (WinHttpQueryOption(request.get(), WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &infoSize)) {
        if (info.lpszSubjectInfo != nullptr) {
          peerSubject_ = narrow(info.lpszSubjectInfo);
          LocalFree(info.lpszSubjectInfo);
        }
        if (info.lpszIssuerInfo != nullptr) LocalFree(info.lpszIssuerInfo);
        if (info.lpszProtocolName != nullptr) LocalFree(info.lpszProtocolName);
        if (info.lpszSignatureAlgName != nullptr) LocalFree(info.lpszSignatureAlgName);
        if (info.lpszEncryptionAlgName != nullptr) LocalFree(info.lpszEncryptionAlgName);
      }
    }
    wchar_t retry[64];
    size = sizeof retry;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, retry, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      // size comes back in bytes without the terminator, hence the division to get characters. A
      // Retry-After given as an HTTP date holds non-digits and leaves -1.
      answer.retryAfterSeconds = seconds(retry, size / sizeof(wchar_t));
    }
    // Wine's WinHTTP ends the body without an error when the connection
    // closes before Content-Length bytes came; the count tells.
    wchar_t lengthText[32];
    size = sizeof lengthText;
    long long declared = -1, received = 0;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                            &size, WINHTTP_NO_HEADER_INDEX)) {
      // Without the header (a chunked body, for one), declared stays -1, which turns off the check
      // after the loop.
      declared = _wtoi64(lengthText);
    }
    std::string piece(kReadBytes, '\0');
    for (;;) {
      // The whole answer's bound: each read may wait only for what is left.
      ULONGLONG spent = GetTickCount64() - start;
      if (spent >= static_cast<ULONGLONG>(timeoutMs)) return lost(answer, ERROR_WINHTTP_TIMEOUT);
      // For example, a timeoutMs of 30000 with 12000 ms already spent since start gives each
      // further read at most 18000 ms.
      int left = static_cast<int>(timeoutMs - static_cast<long>(spent));
      WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), &piece[0], kReadBytes, &got)) return lost(answer, GetLastError());
      // A read of zero bytes is the body's end.
      if (got == 0) break;
      received += got;
      // Updated per piece, so the details count bytes even when the exchange ends aborted or lost.
      received_ = received;
      // The sink sees every status, error statuses included; a false from it leaves kind kAborted
      // with an empty message.
      if (!sink(answer.status, piece.data(), got)) {
        answer.kind = Answer::kAborted;
        return answer;
      }
    }
    // For example, a Content-Length of 1000 with 600 bytes read before the close is reported as
    // lost with "the connection was reset or closed".
    if (declared >= 0 && received < declared) return lost(answer, ERROR_WINHTTP_CONNECTION_ERROR);
    answer.kind = Answer::kAnswered;
    return answer;
  }

  static std::string narrow(const wchar_t *text) {
    // A length of -1 makes both calls include the terminator, which the loop below strips; CR and
    // LF become spaces so that the subject stays on one line.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    for (char &c : out) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
  }

  // Only digits are taken; any other character, or no digits at all, gives -1. Once the value
  // reaches 86400, further digits are skipped: "120" gives 120, and "999999999" stops at 99999,
  // which keeps the value well inside a long.
  static long seconds(const wchar_t *text, std::size_t size) {
    long value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < size && text[i] != L'\0'; ++i) {
      if (text[i] < L'0' || text[i] > L'9') return -1;
      if (value < 86400) value = value * 10 + (text[i] - L'0');
      ++digits;
    }
    return digits > 0 ? value : -1;
  }

  static Answer &fail(Answer &answer, DWORD error) {
    // For failures where no answer was read: the error code alone picks the kind, and classify()
    // may then change it.
    answer.kind = beforeConnection(error) ? Answer::kUnreachable : Answer::kLost;
    // A timeout before any answer is taken as no connection when it came
    // while connecting; WinHTTP does not say which, so it counts as lost.
    answer.message = describe(error);
    return classify(answer, error);
  }

  static Answer &lost(Answer &answer, DWORD error) {
    // For failures after the request went out: always kLost before classify(), whatever the code.
    answer.kind = Answer::kLost;
    answer.message = describe(error);
    return classify(answer, error);
  }

  // A certificate the storage asks for and fiap.exe cannot give is a
  // refusal; a connection to a named proxy that was never made is the
  // proxy's failure.
  static Answer &classify(Answer &answer, DWORD error) {
    if (error == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) {
      answer.kind = Answer::kRefused;
    } else if (!answer.proxy.empty() && (error == ERROR_WINHTTP_CANNOT_CONNECT ||
                                         error == ERROR_WINHTTP_NAME_NOT_RESOLVED)) {
      answer.fromProxy = true;
      answer.message = "the proxy " + answer.proxy + " could not be reached: " + answer.message;
    }
    return answer;
  }

  // Held as a copy, so the caller's Settings need not outlive the transport.
  Settings settings_;
  Handle session_;
  std::string proxy_;  // the named proxy, as http://host:port; empty: none named
  std::string peerSubject_;
  long long received_ = 0;
  // Whether the previous exchange ended kAnswered; it is read only for Details::connection.
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const Settings &settings) {
  // Nothing here checks unsupported(); a session that failed to open shows up on the first post().
  return std::unique_ptr<Transport>(new WinHttpTransport(settings));
}

// WinHTTP checks a server against Windows' certificate stores only, and
// takes a client certificate only from a store, not from PEM files.
std::string unsupported(const Settings &settings) {
  // Reasons are checked in order and only the first is returned, so a CA file together with a
  // client certificate gives only the CA message.
  if (!settings.caFile.empty())
    return "a CA file is not taken on Windows: add the CA's certificate to Windows' trusted roots "
           "(certutil -addstore Root FILE) and leave the CA file out";
  if (!settings.certFile.empty() || !settings.keyFile.empty())
    return "a client certificate from files is not taken on Windows";
  return std::string();
}

// A fixed name; no WinHTTP version is asked for.
std::string transportName() { return "WinHTTP"; }

}  // namespace http
}  // namespace fiap
