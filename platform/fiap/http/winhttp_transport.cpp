// The transport over WinHTTP, part of Windows: one session, whose pool keeps
// the connection alive from one exchange to the next; TLS with the system's
// trust store; proxies as the system's WinHTTP settings name them.
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "http_transport.h"

namespace fiap {
namespace http {
namespace {

const DWORD kReadBytes = 64 * 1024;

std::wstring wide(const std::string &text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
  return out;
}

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
    case ERROR_WINHTTP_INVALID_URL: return "the URL is not valid";
    default: return "WinHTTP error " + std::to_string(error);
  }
}

// Errors that mean no connection was made.
bool beforeConnection(DWORD error) {
  return error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
         error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_INVALID_CA ||
         error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID || error == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
         error == ERROR_WINHTTP_SECURE_INVALID_CERT || error == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
         error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ||
         error == ERROR_WINHTTP_INVALID_URL || error == ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN;
}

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
  explicit WinHttpTransport(const Settings &settings) : settings_(settings) {
    session_.reset(WinHttpOpen(L"fiap/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  }

  Answer post(const std::string &url, const std::string &soapAction, const std::string &body,
              const BodySink &sink) override {
    Answer answer;
    if (session_.get() == nullptr) return fail(answer, GetLastError());
    ULONGLONG start = GetTickCount64();
    std::wstring wideUrl = wide(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return fail(answer, GetLastError());
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    Handle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return fail(answer, GetLastError());
    Handle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (request.get() == nullptr) return fail(answer, GetLastError());
    int whole = static_cast<int>(settings_.exchangeTimeoutMs);
    WinHttpSetTimeouts(request.get(), static_cast<int>(settings_.connectTimeoutMs),
                       static_cast<int>(settings_.connectTimeoutMs), whole, whole);
    std::wstring headers = L"Content-Type: text/xml; charset=UTF-8\r\nSOAPAction: \"" + wide(soapAction) + L"\"";
    if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char *>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0)) {
      return fail(answer, GetLastError());
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return lost(answer, GetLastError());

    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    answer.status = static_cast<int>(status);
    wchar_t retry[64];
    size = sizeof retry;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, retry, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      answer.retryAfterSeconds = seconds(retry, size / sizeof(wchar_t));
    }
    // Wine's WinHTTP ends the body without an error when the connection
    // closes before Content-Length bytes came; the count tells.
    wchar_t lengthText[32];
    size = sizeof lengthText;
    long long declared = -1, received = 0;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                            &size, WINHTTP_NO_HEADER_INDEX)) {
      declared = _wtoi64(lengthText);
    }
    std::string piece(kReadBytes, '\0');
    for (;;) {
      // The whole answer's bound: each read may wait only for what is left.
      ULONGLONG spent = GetTickCount64() - start;
      if (spent >= static_cast<ULONGLONG>(settings_.exchangeTimeoutMs)) return lost(answer, ERROR_WINHTTP_TIMEOUT);
      int left = static_cast<int>(settings_.exchangeTimeoutMs - static_cast<long>(spent));
      WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), &piece[0], kReadBytes, &got)) return lost(answer, GetLastError());
      if (got == 0) break;
      received += got;
      if (!sink(answer.status, piece.data(), got)) {
        answer.kind = Answer::kAborted;
        return answer;
      }
    }
    if (declared >= 0 && received < declared) return lost(answer, ERROR_WINHTTP_CONNECTION_ERROR);
    answer.kind = Answer::kAnswered;
    return answer;
  }

 private:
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
    answer.kind = beforeConnection(error) ? Answer::kUnreachable : Answer::kLost;
    // A timeout before any answer is taken as no connection when it came
    // while connecting; WinHTTP does not say which, so it counts as lost.
    answer.message = describe(error);
    return answer;
  }

  static Answer &lost(Answer &answer, DWORD error) {
    answer.kind = Answer::kLost;
    answer.message = describe(error);
    return answer;
  }

  Settings settings_;
  Handle session_;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const Settings &settings) {
  return std::unique_ptr<Transport>(new WinHttpTransport(settings));
}

// WinHTTP checks a server against Windows' certificate stores only, and
// takes a client certificate only from a store, not from PEM files.
std::string unsupported(const Settings &settings) {
  if (!settings.caFile.empty())
    return "a CA file is not taken on Windows: add the CA's certificate to Windows' trusted roots "
           "(certutil -addstore Root FILE) and leave the CA file out";
  if (!settings.certFile.empty() || !settings.keyFile.empty())
    return "a client certificate from files is not taken on Windows";
  return std::string();
}

std::string transportName() { return "WinHTTP"; }

}  // namespace http
}  // namespace fiap
