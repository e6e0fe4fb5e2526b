#include "fiap/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "fiap_protocol.h"
#include "http_transport.h"

namespace fiap {

const char kServicePath[] = FIAP_SERVICE_PATH;

namespace {

using Clock = std::chrono::steady_clock;

// The pause before the next try after a failure grows from this to the
// cap, so a storage that comes back is found soon and one that stays away
// is not asked in a tight loop.
const double kFirstPauseSeconds = 0.25;
const double kPauseCapSeconds = 5;
// See ClientSettings::maxTimeMs.
const long kMaxTimeSlackMs = 50;
// An error answer's body is read this far at most.
const std::size_t kMaxIgnoredBody = 64 * 1024;
// A query stops after this many pages in a row that bring no reading.
const unsigned kMaxEmptyPages = 100;

std::string describe(const http::Answer &answer) {
  return answer.message.empty() ? "no answer" : answer.message;
}

std::pair<std::size_t, std::uint64_t> cursorKey(const std::string &cursor) {
  std::uint64_t fnv = 14695981039346656037ULL;  // FNV-1a
  for (char c : cursor) fnv = (fnv ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::make_pair(std::hash<std::string>()(cursor), fnv);
}

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

}  // namespace

namespace {

http::Settings transportSettings(const ClientSettings &settings) {
  http::Settings transport;
  transport.connectTimeoutMs = settings.connectTimeoutMs;
  transport.caFile = settings.caFile;
  transport.certFile = settings.certFile;
  transport.keyFile = settings.keyFile;
  transport.proxySet = settings.proxySet;
  transport.proxy = settings.proxy;
  transport.noProxySet = settings.noProxySet;
  transport.noProxy = settings.noProxy;
  transport.details = static_cast<bool>(settings.trace);
  return transport;
}

std::string lowered(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Where the authority of a URL begins and ends (after "://", before the
// path), or npos when it has no "://".
std::size_t authorityStart(const std::string &url) {
  std::size_t scheme = url.find("://");
  return scheme == std::string::npos ? std::string::npos : scheme + 3;
}

// `url` without a user name and password, for a person's eyes.
std::string shownUrl(const std::string &url) {
  std::size_t start = authorityStart(url);
  if (start == std::string::npos) return url;
  std::size_t end = url.find_first_of("/?#", start);
  std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// The path (and query) of a URL, "/" when it has none.
std::string pathOf(const std::string &url) {
  std::size_t start = authorityStart(url);
  std::size_t path = url.find_first_of("/?#", start == std::string::npos ? 0 : start);
  return path == std::string::npos ? std::string("/") : url.substr(path);
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string whole(long milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", milliseconds / 1000.0);
  return text;
}

// What a status means, for the statuses a storage or a proxy gives most.
std::string statusText(int status) {
  switch (status) {
    case 400: return " (Bad Request)";
    case 401: return " (Unauthorized)";
    case 403: return " (Forbidden)";
    case 404: return " (Not Found)";
    case 405: return " (Method Not Allowed)";
    case 407: return " (Proxy Authentication Required)";
    case 413: return " (Content Too Large)";
    case 500: return " (Internal Server Error)";
    case 502: return " (Bad Gateway)";
    case 503: return " (Service Unavailable)";
    case 504: return " (Gateway Timeout)";
    default: return std::string();
  }
}

}  // namespace

std::string unsupportedSettings(const ClientSettings &settings) {
  return http::unsupported(transportSettings(settings));
}

std::string storageUrlProblem(const std::string &url) {
  std::size_t start = authorityStart(url);
  if (start == std::string::npos) {
    return "the storage URL \"" + shownUrl(url) + "\" has no scheme: give http://" + url + " or https://" + url;
  }
  std::string scheme = lowered(url.substr(0, start - 3));
  if (scheme != "http" && scheme != "https") {
    return "the storage URL \"" + shownUrl(url) + "\" is " + scheme +
           "://, which fiap does not speak: a storage is reached by http:// or https://";
  }
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || authority[0] == ':') return "the storage URL \"" + shownUrl(url) + "\" names no host";
  return std::string();
}

std::string serviceUrl(const std::string &url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t path = url.find_first_of("/?#", start);
  if (path == std::string::npos) return url + kServicePath;
  if (url.compare(path, std::string::npos, "/") == 0) return url.substr(0, path) + kServicePath;
  return url;
}

class Client::Impl {
 public:
  explicit Impl(const ClientSettings &settings) : settings_(settings), url_(serviceUrl(settings.url)) {
    transport_ = http::makeTransport(transportSettings(settings));
  }

  // One exchange with the storage's answer read by `firstReader`, tried
  // again as the settings allow, each time into `freshReader()`.
  Outcome exchange(const char *action, const std::string &body, AnswerReader &firstReader,
                   const std::function<AnswerReader &()> &freshReader) {
    int busyTries = 0;
    bool waiting = false;
    Clock::time_point firstFailure;
    double nextPause = kFirstPauseSeconds;
    AnswerReader *reader = &firstReader;
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
    }
    for (;;) {
      long timeoutMs = settings_.exchangeTimeoutMs;
      if (settings_.maxTimeMs > 0) timeoutMs = std::max(1L, settings_.maxTimeMs - spentMs());
      std::size_t ignored = 0;
      http::Answer answer = transport_->post(
          url_, action, body, timeoutMs, [&](int status, const char *data, std::size_t size) {
            if (status != 200) return (ignored += size) <= kMaxIgnoredBody;
            AnswerReader::State state = reader->feed(data, size, false);
            return state == AnswerReader::kReading;
          });
      if (settings_.trace) trace(answer);
      Outcome outcome;
      double wait = -1;  // seconds to wait before trying again; -1: do not
      bool retryable = false;
      bool hasStatus = answer.kind == http::Answer::kAnswered || answer.kind == http::Answer::kAborted;
      std::string status = hasStatus ? "HTTP " + std::to_string(answer.status) + statusText(answer.status) : "";
      if (hasStatus && answer.fromProxy) {
        // The proxy's own answer: one that could not reach the storage may
        // heal; a refusal (403, 407) does not.
        std::string what = "the proxy " + answer.proxy + " answered " + status + " instead of the storage";
        if (answer.status == 502 || answer.status == 503 || answer.status == 504) {
          outcome.kind = Outcome::kUnreachable;
          outcome.message = what + ": it could not reach the storage";
          retryable = true;
        } else {
          outcome.kind = Outcome::kRefused;
          outcome.errorType = "proxy HTTP " + std::to_string(answer.status);
          outcome.message = what + (answer.status == 407 ? ": it asks for credentials (give them in the proxy's "
                                                           "URL: http://user:password@host:port)"
                                                         : ": it refused the request");
        }
      } else if (answer.kind == http::Answer::kAnswered && answer.status == 200) {
        AnswerReader::State state = reader->feed("", 0, true);
        outcome = fromReader(*reader, state);
      } else if (answer.kind == http::Answer::kAborted && answer.status == 200) {
        outcome = fromReader(*reader, reader->state());
      } else if (hasStatus && answer.status == 503) {
        // A busy storage is one that cannot be reached for now.
        outcome.kind = Outcome::kUnreachable;
        outcome.message = "the storage is busy (HTTP 503)";
        if (answer.retryAfterSeconds >= 0 && busyTries < settings_.busyRetries) {
          ++busyTries;
          wait = std::min<double>(answer.retryAfterSeconds, settings_.maxBusyWaitSeconds);
        }
        retryable = true;
      } else if (hasStatus) {
        outcome.kind = Outcome::kRefused;
        outcome.errorType = "HTTP " + std::to_string(answer.status);
        outcome.message = "the storage answered " + status;
        if (answer.status == 404) {
          outcome.message += " for the path " + pathOf(url_) + ": no FIAP service is there (the service's default path is " +
                             kServicePath + ")";
        }
      } else if (answer.kind == http::Answer::kRefused) {
        outcome.kind = Outcome::kRefused;
        outcome.errorType = answer.fromProxy ? "proxy HTTP " + std::to_string(answer.status) : "TLS";
        outcome.message = answer.message;
      } else {
        outcome.kind = answer.kind == http::Answer::kLost ? Outcome::kLost : Outcome::kUnreachable;
        if (answer.fromProxy) {
          outcome.message = answer.message;
        } else {
          outcome.message = (answer.kind == http::Answer::kLost ? "the connection to the storage was lost: "
                                                                 : "the storage could not be reached: ") +
                            describe(answer);
        }
        retryable = !answer.permanent;
      }
      // Within kMaxTimeSlackMs of the end: the transport's clock and this
      // one differ by a little, and a try with so little time left is none.
      if (settings_.maxTimeMs > 0 && !outcome.ok() && outcome.kind != Outcome::kStopped &&
          spentMs() + kMaxTimeSlackMs >= settings_.maxTimeMs) {
        outcome.message = "--max-time " + whole(settings_.maxTimeMs) + " s reached: " + outcome.message;
        return outcome;
      }
      if (!retryable) {
        if (waiting && outcome.ok()) say("the storage answers again");
        return outcome;
      }
      if (settings_.retrySeconds > 0) {
        Clock::time_point now = Clock::now();
        if (!waiting) firstFailure = now;
        double left = settings_.retrySeconds - std::chrono::duration<double>(now - firstFailure).count();
        if (left > 0) {
          double planned = wait >= 0 ? std::max(wait, nextPause) : nextPause;
          wait = std::min(planned, left);
          nextPause = std::min(nextPause * 2, kPauseCapSeconds);
        } else {
          wait = -1;
        }
      }
      if (wait < 0) return outcome;
      if (settings_.maxTimeMs > 0) wait = std::min(wait, (settings_.maxTimeMs - spentMs()) / 1000.0);
      if (!waiting) {
        say(outcome.message + "; trying again" +
            (settings_.retrySeconds > 0 ? " for up to " + std::to_string(static_cast<long>(settings_.retrySeconds)) + " s"
                                        : std::string()));
        waiting = true;
      }
      pause(wait);
      reader = &freshReader();
    }
  }

  long spentMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }

  // One line on the exchange just made, for -v.
  void trace(const http::Answer &answer) {
    const http::Details &details = answer.details;
    std::string line = "POST " + shownUrl(url_) + ": ";
    line += details.proxy.empty() ? "no proxy" : "proxy " + details.proxy;
    line += details.connection == http::Details::kNew         ? ", new connection"
            : details.connection == http::Details::kKeptAlive ? ", kept-alive connection"
                                                               : ", no connection";
    if (!details.tlsVersion.empty()) line += ", " + details.tlsVersion;
    if (!details.peerSubject.empty()) line += ", storage's certificate " + details.peerSubject;
    if (answer.kind == http::Answer::kAnswered || answer.kind == http::Answer::kAborted) {
      line += "; HTTP " + std::to_string(answer.status) + (answer.fromProxy ? " (the proxy's)" : "");
    } else {
      line += "; no answer";
    }
    line += "; sent " + std::to_string(details.sentBytes) + " bytes, received " +
            std::to_string(details.receivedBytes) + " bytes in " + seconds(details.seconds) + " s";
    settings_.trace(line);
  }

  static Outcome fromReader(const AnswerReader &reader, AnswerReader::State state) {
    Outcome outcome;
    switch (state) {
      case AnswerReader::kOk:
        break;
      case AnswerReader::kError:
        outcome.kind = Outcome::kRefused;
        outcome.errorType = reader.errorType();
        outcome.message = "the storage refused the request: " + reader.errorType() +
                          (reader.errorText().empty() ? std::string() : ": " + reader.errorText());
        break;
      case AnswerReader::kStopped:
        outcome.kind = Outcome::kStopped;
        outcome.message = "stopped";
        break;
      case AnswerReader::kMalformed:
      case AnswerReader::kReading:
        outcome.kind = Outcome::kBadAnswer;
        outcome.message = "the storage's answer cannot be read: " +
                          (reader.problem().empty() ? std::string("it ends too soon") : reader.problem());
        break;
    }
    return outcome;
  }

  void say(const std::string &line) {
    if (settings_.notice) settings_.notice(line);
  }

  ClientSettings settings_;
  std::string url_;
  std::unique_ptr<http::Transport> transport_;
  bool started_ = false;
  Clock::time_point start_;
};

Client::Client(const ClientSettings &settings) : impl_(new Impl(settings)) {}
Client::~Client() = default;

Outcome Client::write(const std::string &body) {
  std::unique_ptr<AnswerReader> reader(new AnswerReader());
  return impl_->exchange(kDataAction, body, *reader, [&]() -> AnswerReader & {
    reader.reset(new AnswerReader());
    return *reader;
  });
}

Outcome Client::query(const Query &query, const ReadingSink &sink) {
  const std::string id = newQueryId();
  std::string cursor;
  // The cursors given so far, as two hashes each: a few dozen bytes a
  // page, however long a storage makes its cursors.
  std::set<std::pair<std::size_t, std::uint64_t>> cursors;
  unsigned emptyPages = 0;
  for (;;) {
    // Readings of this page handed on so far: a page asked again after a
    // lost connection passes over that many.
    unsigned long handed = 0, seen = 0;
    ReadingSink pageSink = [&](const Reading &reading) {
      if (seen++ < handed) return true;
      ++handed;
      return sink(reading);
    };
    std::unique_ptr<AnswerReader> reader(new AnswerReader(pageSink));
    std::string body = queryRequest(query, id, cursor);
    Outcome outcome = impl_->exchange(kQueryAction, body, *reader, [&]() -> AnswerReader & {
      seen = 0;
      reader.reset(new AnswerReader(pageSink));
      return *reader;
    });
    if (!outcome.ok()) return outcome;
    if (reader->cursor().empty()) return outcome;
    // A storage that leads back to a page already asked for, or on from
    // page to page with nothing on them, would be followed forever.
    emptyPages = seen == 0 ? emptyPages + 1 : 0;
    bool again = !cursors.insert(cursorKey(reader->cursor())).second;
    if (again || emptyPages >= kMaxEmptyPages) {
      outcome.kind = Outcome::kRefused;
      outcome.message = again ? "the storage gives a cursor again that it gave before in this query, after " +
                                    std::to_string(cursors.size() + 1) + " pages: it would be followed forever"
                              : "the storage gives page after page with no reading on them (" +
                                    std::to_string(emptyPages) + " in a row): it would be followed forever";
      return outcome;
    }
    cursor = reader->cursor();
  }
}

}  // namespace fiap
