// The write command's spool. The folder holds:
//
//   lock                  held for the run: one fiap at a time per spool
//   NNNNNNNNNNNNNNNNNNNN.csv
//                         segments, numbered in the order they were begun:
//                         the header "point_id,time,value" and then one
//                         reading a line in the export's CSV form, appended
//                         whole and flushed to the disk within a second
//   progress              "SEGMENT OFFSET": everything before that byte of
//                         that segment, and every segment before it, is
//                         stored; replaced whole after each batch the storage
//                         took
//
// Readings go from the segments to the storage oldest first, one batch at
// a time; a segment is removed once all of it is stored. A batch the
// storage took just before a crash, whose progress was not yet written, is
// sent again by the next run: a reading written again replaces itself.
#include "spool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include "fiap/client.h"
#include "fiap/csv.h"
#include "fiap/messages.h"
#include "fiap/time.h"
#include "host.h"

namespace fiap {
namespace cli {

bool SpoolSettings::names(const std::string &arg) { return arg == "--spool" || arg == "--spool-max"; }

bool SpoolSettings::parse(const std::vector<std::string> &args, std::size_t &i) {
  const std::string &arg = args[i];
  if (i + 1 >= args.size()) {
    say(arg + " needs a value");
    return false;
  }
  const std::string &value = args[++i];
  if (arg == "--spool") {
    if (value.empty()) {
      say("--spool needs a folder");
      return false;
    }
    folder = value;
    return true;
  }
  char *end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || value[0] == '-' || *end != '\0' || n < 65536 || n > (1ULL << 50)) {
    say("--spool-max takes a number of bytes from 65536 to 1125899906842624, not \"" + value + "\"");
    return false;
  }
  maxBytes = n;
  return true;
}

namespace {

const char kHeader[] = "point_id,time,value\r\n";
const unsigned long long kHeaderBytes = sizeof(kHeader) - 1;
// Appended lines reach the disk at most this long after they were written.
const std::chrono::milliseconds kSyncEvery(500);
// How often a batch being sent is looked at while input is waited for.
const std::chrono::milliseconds kSendPoll(20);
const std::chrono::milliseconds kIdlePoll(1000);
// The pause before sending again after the storage failed grows from the
// first to the cap, as the client's own retries do.
const double kFirstPauseSeconds = 0.25;
const double kPauseCapSeconds = 5;
const std::size_t kReadBytes = 256 * 1024;

struct Position {
  unsigned long long segment = 0, offset = 0;
  bool operator==(const Position &other) const { return segment == other.segment && offset == other.offset; }
  bool operator!=(const Position &other) const { return !(*this == other); }
};

std::string segmentName(unsigned long long number) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.csv", number);
  return name;
}

bool segmentNumber(const std::string &name, unsigned long long &number) {
  if (name.size() != 24 || name.compare(20, 4, ".csv") != 0) return false;
  if (name.find_first_not_of("0123456789") != 20) return false;
  number = std::strtoull(name.substr(0, 20).c_str(), nullptr, 10);
  return number > 0;
}

enum Split { kWhole, kPart, kBad };

// One reading as the spool wrote it, from the front of `data`: kWhole with
// its three fields and the bytes it takes, kPart when its line end is not
// there (yet), kBad when it is not a reading the spool writes.
Split splitRecord(const char *data, std::size_t size, std::size_t &used, std::vector<std::string> &fields) {
  fields.clear();
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < size && data[i] == '"') {
      ++i;
      for (;;) {
        if (i >= size) return kPart;
        char c = data[i++];
        if (c == '"') {
          if (i >= size) return kPart;
          if (data[i] != '"') break;
          ++i;
        }
        field += c;
      }
    } else {
      while (i < size && data[i] != ',' && data[i] != '\r' && data[i] != '\n' && data[i] != '"') field += data[i++];
    }
    if (i >= size) return kPart;
    fields.push_back(std::move(field));
    char c = data[i++];
    if (c == ',') {
      if (fields.size() == 3) return kBad;
      continue;
    }
    if (c == '\r') {
      if (i >= size) return kPart;
      if (data[i++] != '\n') return kBad;
    } else if (c != '\n') {
      return kBad;
    }
    if (fields.size() != 3) return kBad;
    TimeParts parts;
    std::string why;
    if (!parseTime(fields[1], parts, why) || !xmlTextProblem(fields[0]).empty() ||
        !xmlTextProblem(fields[2]).empty()) {
      return kBad;
    }
    used = i;
    return kWhole;
  }
}

class Spool : public ReadingSink {
 public:
  Spool(const StorageOptions &options, std::size_t batchBytes, const SpoolSettings &settings)
      : settings_(settings), batchBytes_(batchBytes), client_(clientSettings(options)) {
    retrySeconds_ = options.retrySeconds;
    // A segment leaves the disk only once all of it is stored: four or
    // more of them to the spool's bound keep that waste small, and 16 MiB
    // at most keeps them few and quick to remove.
    segmentBytes_ = std::min<unsigned long long>(std::max<unsigned long long>(settings.maxBytes / 4, 16384), 16u << 20);
  }

  ~Spool() override {
    task_.wait();
    std::string why;
    if (out_.isOpen()) out_.sync(why);
    closeReader();
  }

  int open();

  bool add(long, const std::string &point, const std::string &time, const std::string &value) override {
    std::string row;
    appendCsvField(row, protectCell(point));
    row += ',';
    appendCsvField(row, time);
    row += ',';
    appendCsvField(row, protectCell(value));
    row += "\r\n";
    held_.push_back(std::move(row));
    return !stopped_;
  }

  bool between(Clock::time_point, long &waitMs) override {
    if (stopped_ || !writeHeld(false) || !pump() || !syncWhenDue()) return false;
    Clock::time_point now = Clock::now();
    Clock::time_point due = now + kIdlePoll;
    if (sending_) {
      due = now + kSendPoll;
    } else if (batchReady_) {
      due = std::min(due, retryAt_);
    }
    if (unsynced_) due = std::min(due, unsyncedSince_ + kSyncEvery);
    waitMs = due > now ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) : 0;
    inputPaused_ = !held_.empty();
    if (inputPaused_) waitMs = -1;
    return true;
  }

  bool quiet() override {
    // With the spool full, nothing else is waited for: the next turn comes
    // once the batch being sent is back or the pause before the next try
    // has passed.
    if (inputPaused_) pauseBriefly();
    return pump();
  }

  bool finish() override;

  int refuseLine(long line, const std::string &why) override {
    say("line " + std::to_string(line) + ": " + why + "; the lines before it are in the spool and are sent");
    if (!finish()) return status_;
    say(storedText() + "; the rest of the input is not read");
    return kUsage;
  }

  void setProgress(unsigned long long, unsigned long long) override {}

  int status() const override { return status_; }

 private:
  struct Segment {
    unsigned long long number, size;
  };

  static ClientSettings clientSettings(const StorageOptions &options) {
    // The spool waits for the storage itself, reading on meanwhile; the
    // client tries each batch once (a 503 with Retry-After aside).
    ClientSettings settings = options.settings();
    settings.retrySeconds = 0;
    return settings;
  }

  std::string path(const std::string &name) const { return settings_.folder + "/" + name; }
  Position end() const { return Position{segments_.back().number, segments_.back().size}; }
  const Segment *segment(unsigned long long number) const {
    for (const Segment &s : segments_) {
      if (s.number == number) return &s;
    }
    return nullptr;
  }
  // The first position of the segment after `number`: where reading goes
  // on once that segment is read to its end.
  Position after(unsigned long long number) const {
    for (const Segment &s : segments_) {
      if (s.number > number) return Position{s.number, kHeaderBytes};
    }
    return end();
  }

  bool fail(const std::string &text, int status) {
    say(text);
    stopped_ = true;
    status_ = status;
    return false;
  }

  bool startSegment(unsigned long long number);
  bool writeHeld(bool pastTheBound);
  bool syncWhenDue();
  bool pump();
  bool collect();
  void build();
  void startSend();
  bool writeProgress();
  void dropStored();
  bool stopUnstored();
  void pauseBriefly();
  std::string storedText() const;
  bool readAt(const Position &at, std::size_t bytes);
  void closeReader() {
    if (reader_ != nullptr) std::fclose(reader_);
    reader_ = nullptr;
  }

  SpoolSettings settings_;
  std::size_t batchBytes_;
  double retrySeconds_ = 0;
  unsigned long long segmentBytes_ = 0;
  host::FileLock lock_;
  host::AppendFile out_;
  std::deque<Segment> segments_;  // oldest first; the last one is written to
  unsigned long long firstOwnSegment_ = 0;  // segments from here on were begun by this run
  unsigned long long spoolBytes_ = 0;       // the segments' sizes together
  Position stored_, next_;  // all before `stored_` is stored; the next batch begins at `next_`
  std::deque<std::string> held_;  // lines read and not yet in the spool: it is full, or they just came
  bool saidFull_ = false;
  bool inputPaused_ = false;
  bool unsynced_ = false;
  Clock::time_point unsyncedSince_;
  // The file a batch is read from, and what was read of it.
  std::FILE *reader_ = nullptr;
  unsigned long long readerSegment_ = 0;
  std::string readBuffer_;
  unsigned long long readStart_ = 0;
  // The batch: built from the spool, sent, and sent again after a failure
  // until the storage takes it.
  Client client_;
  WriteRequest request_;
  std::string body_;
  Position batchEnd_;
  unsigned long long batchCount_ = 0, batchEarlier_ = 0;
  bool batchReady_ = false;
  bool sending_ = false;
  std::atomic<bool> sent_{false};
  Outcome outcome_;
  bool waiting_ = false;
  Clock::time_point firstFailure_, retryAt_, lastTry_;
  double pause_ = kFirstPauseSeconds;
  bool inputEnded_ = false;
  Clock::time_point inputEnd_;
  unsigned long long storedCount_ = 0, storedEarlier_ = 0;
  bool stopped_ = false;
  int status_ = kSuccess;
  // Last, so that it is destroyed first: it waits for a batch still being
  // sent, which uses the members above.
  host::Task task_;
};

int Spool::open() {
  std::string why;
  if (!host::makeFolder(settings_.folder, why)) {
    say("the spool cannot be used: " + why);
    return kLocalFailure;
  }
  switch (lock_.take(path("lock"), why)) {
    case host::FileLock::kHeld:
      break;
    case host::FileLock::kBusy:
      say("the spool " + settings_.folder + " is in use by another fiap write; one run at a time may use a spool");
      return kLocalFailure;
    case host::FileLock::kFailed:
      say("the spool cannot be locked: " + why);
      return kLocalFailure;
  }
  // Where the last run stopped sending. Without a record every segment
  // goes again from its start: sending again is safe, guessing is not.
  Position progress;
  if (std::FILE *file = host::openFile(path("progress"), "rb")) {
    char text[64] = {0};
    std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    char *rest = nullptr;
    progress.segment = std::strtoull(text, &rest, 10);
    if (rest != text && *rest == ' ') progress.offset = std::strtoull(rest + 1, &rest, 10);
    if (got == 0 || *rest != '\n' || progress.offset < kHeaderBytes) {
      say("the spool's progress record cannot be read; what the spool holds is sent again from its start");
      progress = Position();
    }
  }
  std::error_code error;
  std::filesystem::path folder = std::filesystem::u8path(settings_.folder);
  std::vector<Segment> found;
  for (std::filesystem::directory_iterator it(folder, error), last; !error && it != last; it.increment(error)) {
    unsigned long long number = 0;
    if (!segmentNumber(it->path().filename().u8string(), number)) continue;
    std::error_code sizeError;
    unsigned long long size = std::filesystem::file_size(it->path(), sizeError);
    found.push_back(Segment{number, sizeError ? 0 : size});
  }
  if (error) {
    say("the spool cannot be read: " + settings_.folder + ": " + error.message());
    return kLocalFailure;
  }
  std::sort(found.begin(), found.end(), [](const Segment &a, const Segment &b) { return a.number < b.number; });
  unsigned long long last = progress.segment;
  unsigned long long waiting = 0;
  for (const Segment &s : found) {
    last = std::max(last, s.number);
    if (s.number < progress.segment) {
      // Stored by the last run, which stopped before it removed it.
      std::filesystem::remove(std::filesystem::u8path(path(segmentName(s.number))), error);
      continue;
    }
    segments_.push_back(s);
    spoolBytes_ += s.size;
    unsigned long long from = s.number == progress.segment ? progress.offset : kHeaderBytes;
    if (s.size > from) waiting += s.size - from;
  }
  if (!segments_.empty()) {
    stored_ = Position{segments_.front().number, kHeaderBytes};
    if (segments_.front().number == progress.segment) stored_.offset = progress.offset;
    next_ = stored_;
  }
  if (waiting > 0) {
    say("the spool " + settings_.folder + " holds " + std::to_string(waiting) +
        " bytes of readings that an earlier run did not store; they are sent first");
  }
  firstOwnSegment_ = last + 1;
  if (!startSegment(last + 1)) return status_;
  return kSuccess;
}

// Begins the segment `number` and writes to it from now on.
bool Spool::startSegment(unsigned long long number) {
  std::string why;
  bool wasEmpty = segments_.empty() || stored_ == end();
  if (out_.isOpen() && !out_.sync(why)) return fail("the spool cannot be written: " + why, kLocalFailure);
  out_.close();
  unsynced_ = false;
  std::string name = path(segmentName(number));
  if (!out_.open(name, why) || !out_.write(kHeader, why) || !out_.sync(why) ||
      !host::syncFolder(settings_.folder, why)) {
    return fail("the spool cannot be written: " + why, kLocalFailure);
  }
  bool nextAtEnd = !segments_.empty() && next_ == end();
  segments_.push_back(Segment{number, kHeaderBytes});
  spoolBytes_ += kHeaderBytes;
  if (nextAtEnd || segments_.size() == 1) next_ = end();
  if (wasEmpty) {
    stored_ = end();
    dropStored();
  }
  return true;
}

// Appends the lines held to the spool while it has room (all of them with
// `pastTheBound`, as the run stops: nothing read is dropped); says when
// the reading stops for want of room and when it goes on.
bool Spool::writeHeld(bool pastTheBound) {
  std::string out;
  std::string why;
  while (!held_.empty()) {
    const std::string &row = held_.front();
    // An empty spool takes a line whatever its size, so that one longer
    // than the bound cannot stop the run for ever.
    bool empty = stored_ == end() && out.empty();
    if (!pastTheBound && !empty && spoolBytes_ + out.size() + row.size() > settings_.maxBytes) break;
    if (segments_.back().size + out.size() + row.size() > segmentBytes_ &&
        segments_.back().size + out.size() > kHeaderBytes) {
      if (!out.empty()) {
        if (!out_.write(out, why)) return fail("the spool cannot be written: " + why, kLocalFailure);
        segments_.back().size += out.size();
        spoolBytes_ += out.size();
        out.clear();
      }
      if (!startSegment(segments_.back().number + 1)) return false;
      continue;
    }
    out += row;
    held_.pop_front();
  }
  if (!out.empty()) {
    if (!out_.write(out, why)) return fail("the spool cannot be written: " + why, kLocalFailure);
    segments_.back().size += out.size();
    spoolBytes_ += out.size();
    if (!unsynced_) unsyncedSince_ = Clock::now();
    unsynced_ = true;
  }
  if (!held_.empty() && !saidFull_) {
    say("the spool " + settings_.folder + " is full (--spool-max " + std::to_string(settings_.maxBytes) +
        " bytes): reading stops until the storage takes what it holds");
    saidFull_ = true;
  } else if (held_.empty() && saidFull_) {
    say("the spool " + settings_.folder + " has room again: reading goes on");
    saidFull_ = false;
  }
  return true;
}

bool Spool::syncWhenDue() {
  if (!unsynced_ || Clock::now() < unsyncedSince_ + kSyncEvery) return true;
  std::string why;
  if (!out_.sync(why)) return fail("the spool cannot be flushed to the disk: " + why, kLocalFailure);
  unsynced_ = false;
  return true;
}

// Takes back the batch being sent once it is back, and starts the next
// (or the same again, after its pause) when none is being sent.
bool Spool::pump() {
  if (sending_ && sent_.load(std::memory_order_acquire) && !collect()) return false;
  if (sending_) return true;
  if (batchReady_) {
    Clock::time_point now = Clock::now();
    if (inputEnded_) {
      // Once the input has ended, the storage is waited for as --retry
      // says, and tried at least once more; what it does not take stays in
      // the spool.
      Clock::time_point since = std::max(firstFailure_, inputEnd_);
      double waited = std::chrono::duration<double>(now - since).count();
      if (lastTry_ >= inputEnd_ && waited >= retrySeconds_) return stopUnstored();
      Clock::time_point deadline = since + std::chrono::milliseconds(static_cast<long long>(retrySeconds_ * 1000));
      if (lastTry_ < inputEnd_ || retryAt_ > deadline) retryAt_ = std::max(now, std::min(retryAt_, deadline));
      if (lastTry_ < inputEnd_) retryAt_ = now;
    }
    if (now >= retryAt_) startSend();
    return true;
  }
  if (next_ != end()) {
    build();
    if (request_.count() > 0) {
      startSend();
    } else {
      stored_ = next_;
      dropStored();
    }
  }
  return true;
}

bool Spool::collect() {
  task_.wait();
  sending_ = false;
  sent_.store(false);
  if (outcome_.ok()) {
    batchReady_ = false;
    stored_ = batchEnd_;
    storedCount_ += batchCount_;
    storedEarlier_ += batchEarlier_;
    if (waiting_) say("the storage answers again");
    waiting_ = false;
    pause_ = kFirstPauseSeconds;
    if (!writeProgress()) return false;
    dropStored();
    return true;
  }
  if (outcome_.kind == Outcome::kUnreachable || outcome_.kind == Outcome::kLost) {
    // The batch stays in the spool and goes again: one the storage took
    // before the connection was lost is written over with the same.
    Clock::time_point now = Clock::now();
    if (!waiting_) {
      say(outcome_.message + "; the readings wait in the spool " + settings_.folder +
          " and are sent when the storage takes them");
      waiting_ = true;
      firstFailure_ = now;
    }
    retryAt_ = now + std::chrono::milliseconds(static_cast<long long>(pause_ * 1000));
    pause_ = std::min(pause_ * 2, kPauseCapSeconds);
    return true;
  }
  say(outcome_.message);
  status_ = storedCount_ > 0 ? kPartWay : statusOf(outcome_);
  stopped_ = true;
  writeHeld(true);
  std::string text = storedText();
  if (outcome_.kind == Outcome::kBadAnswer) {
    // A 200 answer that cannot be read: the batch was sent and may be stored.
    std::string doubt = std::to_string(batchCount_) + (batchCount_ == 1 ? " reading" : " readings") +
                        " sent last may or may not be stored (the storage's answer to them cannot be read)";
    text = storedCount_ > 0 ? text + "; " + doubt : doubt;
  }
  say(text + "; the rest stays in the spool " + settings_.folder + ", and fiap write --spool " +
      settings_.folder + " sends it first when it runs again");
  return false;
}

// Reads `bytes` of the segment at `at` into the read buffer.
bool Spool::readAt(const Position &at, std::size_t bytes) {
  if (reader_ == nullptr || readerSegment_ != at.segment) {
    closeReader();
    reader_ = host::openFile(path(segmentName(at.segment)), "rb");
    readerSegment_ = at.segment;
    if (reader_ == nullptr) return false;
  }
  std::clearerr(reader_);
  if (std::fseek(reader_, static_cast<long>(at.offset), SEEK_SET) != 0) return false;
  readBuffer_.resize(bytes);
  std::size_t got = std::fread(&readBuffer_[0], 1, bytes, reader_);
  readBuffer_.resize(got);
  readStart_ = at.offset;
  return true;
}

// The next batch, from `next_` on: whole lines only, as many as fit.
void Spool::build() {
  request_.clear();
  batchCount_ = 0;
  batchEarlier_ = 0;
  Position at = next_;
  std::vector<std::string> fields;
  readBuffer_.clear();
  readStart_ = at.offset;
  while (at != end()) {
    const Segment *s = segment(at.segment);
    bool written = s == &segments_.back();
    bool inBuffer = readerSegment_ == at.segment && at.offset >= readStart_ &&
                    at.offset <= readStart_ + readBuffer_.size() && reader_ != nullptr;
    std::size_t have = inBuffer ? static_cast<std::size_t>(readStart_ + readBuffer_.size() - at.offset) : 0;
    if (written) have = static_cast<std::size_t>(std::min<unsigned long long>(have, s->size - at.offset));
    std::size_t used = 0;
    Split split = have > 0 ? splitRecord(readBuffer_.data() + (at.offset - readStart_), have, used, fields) : kPart;
    if (split == kPart) {
      std::size_t more = std::max(kReadBytes, have * 2);
      if (readAt(at, more) && readBuffer_.size() > have) continue;
      if (written) break;  // the segment being written ends in whole lines
      // A segment an earlier run wrote ends here; a line without its end
      // never reached the spool whole (the run stopped as it wrote it).
      if (have > 0) {
        say("the spool's " + segmentName(at.segment) + " ends in " + std::to_string(have) +
            " bytes of a line cut short as an earlier run stopped; they are passed over");
      }
      at = after(at.segment);
      continue;
    }
    if (split == kBad) {
      say("the spool's " + segmentName(at.segment) + " holds what is not a reading at byte " +
          std::to_string(at.offset) + "; the rest of that file is passed over");
      if (written) {
        at = end();
        break;
      }
      at = after(at.segment);
      continue;
    }
    std::string point = plainCell(fields[0]);
    std::string value = plainCell(fields[2]);
    if (request_.count() > 0 && request_.sizeWith(point, fields[1], value) > batchBytes_) break;
    request_.add(point, fields[1], value);
    ++batchCount_;
    if (at.segment < firstOwnSegment_) ++batchEarlier_;
    at.offset += used;
  }
  next_ = at;
  batchEnd_ = at;
}

void Spool::startSend() {
  if (!batchReady_) request_.take(body_);
  batchReady_ = true;
  sending_ = true;
  lastTry_ = Clock::now();
  sent_.store(false);
  task_.start([this] {
    outcome_ = client_.write(body_);
    sent_.store(true, std::memory_order_release);
  });
}

bool Spool::writeProgress() {
  std::string why;
  std::string text = std::to_string(stored_.segment) + " " + std::to_string(stored_.offset) + "\n";
  if (!host::replaceFile(path("progress"), text, why)) {
    return fail("the spool's progress record cannot be written: " + why, kLocalFailure);
  }
  return true;
}

// Removes the segments that are stored whole.
void Spool::dropStored() {
  while (segments_.size() > 1 && segments_.front().number < stored_.segment) {
    if (readerSegment_ == segments_.front().number) closeReader();
    std::error_code error;
    std::filesystem::remove(std::filesystem::u8path(path(segmentName(segments_.front().number))), error);
    spoolBytes_ -= segments_.front().size;
    segments_.pop_front();
  }
}

bool Spool::finish() {
  inputEnded_ = true;
  inputEnd_ = Clock::now();
  for (;;) {
    if (stopped_ || !writeHeld(false) || !pump() || !syncWhenDue()) return false;
    if (held_.empty() && !sending_ && !batchReady_ && next_ == end()) break;
    pauseBriefly();
  }
  // All is stored: the spool is left empty, its lock aside.
  std::string why;
  out_.sync(why);
  out_.close();
  closeReader();
  std::error_code error;
  for (const Segment &s : segments_) std::filesystem::remove(std::filesystem::u8path(path(segmentName(s.number))), error);
  std::filesystem::remove(std::filesystem::u8path(path("progress")), error);
  host::syncFolder(settings_.folder, why);
  segments_.clear();
  return true;
}

// The input has ended and the storage did not come back in time.
bool Spool::stopUnstored() {
  stopped_ = true;
  status_ = storedCount_ > 0 ? kPartWay : kUnreachable;
  writeHeld(true);
  std::string why;
  out_.sync(why);
  say(storedText() + "; the rest stays in the spool " + settings_.folder + ", and fiap write --spool " +
      settings_.folder + " sends it first when it runs again");
  return false;
}

void Spool::pauseBriefly() {
  std::chrono::milliseconds wait = kSendPoll;
  if (!sending_ && batchReady_) {
    Clock::time_point now = Clock::now();
    wait = retryAt_ > now ? std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - now) : wait;
    // Short enough that lines written meanwhile are flushed on time.
    wait = std::min<std::chrono::milliseconds>(std::max(wait, kSendPoll), kSyncEvery / 2);
  }
  std::this_thread::sleep_for(wait);
}

std::string Spool::storedText() const {
  if (storedCount_ == 0) return "nothing is stored";
  std::string text = std::to_string(storedCount_) + (storedCount_ == 1 ? " reading is stored" : " readings are stored");
  if (storedEarlier_ > 0) text += " (" + std::to_string(storedEarlier_) + " of them from an earlier run)";
  return text;
}

}  // namespace

std::unique_ptr<ReadingSink> openSpool(const StorageOptions &options, std::size_t batchBytes,
                                       const SpoolSettings &settings, int &status) {
  std::unique_ptr<Spool> spool(new Spool(options, batchBytes, settings));
  status = spool->open();
  if (status != kSuccess) return nullptr;
  return std::unique_ptr<ReadingSink>(spool.release());
}

}  // namespace cli
}  // namespace fiap
