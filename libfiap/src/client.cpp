#include "fiap/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
  transport.exchangeTimeoutMs = settings.exchangeTimeoutMs;
  transport.caFile = settings.caFile;
  transport.certFile = settings.certFile;
  transport.keyFile = settings.keyFile;
  return transport;
}

}  // namespace

std::string unsupportedSettings(const ClientSettings &settings) {
  return http::unsupported(transportSettings(settings));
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
    for (;;) {
      std::size_t ignored = 0;
      http::Answer answer = transport_->post(
          url_, action, body, [&](int status, const char *data, std::size_t size) {
            if (status != 200) return (ignored += size) <= kMaxIgnoredBody;
            AnswerReader::State state = reader->feed(data, size, false);
            return state == AnswerReader::kReading;
          });
      Outcome outcome;
      double wait = -1;  // seconds to wait before trying again; -1: do not
      bool retryable = false;
      bool hasStatus = answer.kind == http::Answer::kAnswered || answer.kind == http::Answer::kAborted;
      if (answer.kind == http::Answer::kAnswered && answer.status == 200) {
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
        outcome.message = "the storage answered HTTP " + std::to_string(answer.status);
      } else {
        outcome.kind = answer.kind == http::Answer::kLost ? Outcome::kLost : Outcome::kUnreachable;
        outcome.message = (answer.kind == http::Answer::kLost ? "the connection to the storage was lost: "
                                                               : "the storage could not be reached: ") +
                          describe(answer);
        retryable = true;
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
