// fiap write: readings from the command line or from CSV, in batches of
// many readings a request, on one kept-alive connection.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "fiap/client.h"
#include "fiap/csv.h"
#include "fiap/messages.h"
#include "fiap/time.h"
#include "host.h"
#include "progress.h"
#include "sink.h"
#include "spool.h"

namespace fiap {
namespace cli {
namespace {

const char kWriteHelp[] =
    "usage: fiap write [--storage URL] [--csv FILE|-] [--retry SECONDS] [--batch-bytes N]\n"
    "                  [--spool DIR [--spool-max BYTES]] [--raw-values]\n"
    "                  [connection options] [POINT=VALUE[@TIME] ...]\n"
    "\n"
    "Stores readings: each POINT=VALUE[@TIME] argument (the point id up to the\n"
    "first \"=\"; the time after the last \"@\" when what follows it is a time,\n"
    "otherwise now in the local zone), or the lines of a CSV file (\"-\" for\n"
    "standard input) with the header line that the storage's export and\n"
    "fiap query write: point_id,time,utc,value (utc is passed over and may be\n"
    "left out; the columns may come in any order). From standard input, a line\n"
    "whose time is empty takes the time it is read.\n"
    "\n"
    "Readings go in batches of up to --batch-bytes (1048576) bytes a request,\n"
    "below the storage's request size limit. A line that cannot be sent stops\n"
    "the run before the batch that holds it is sent. From a pipe that stays\n"
    "open, each line is sent within a second of being read.\n"
    "\n"
    "--retry SECONDS  try again, with a growing pause, for up to SECONDS when\n"
    "                 the storage cannot be reached, the connection is lost or\n"
    "                 the storage is busy (503); without it a 503 with\n"
    "                 Retry-After is waited out three times, anything else stops.\n"
    "--raw-values     take the ids and values of --csv as they stand; without it\n"
    "                 a \"'\" at the front is taken as the export's protection from\n"
    "                 spreadsheets and taken off, and the run says how many.\n"
    "Connection options: --cacert, --cert, --key, --proxy, --noproxy,\n"
    "--connect-timeout, --max-time, -v (see fiap --help).\n"
    "\n"
    "--spool DIR      keep the readings read in files under DIR (made if missing)\n"
    "                 until the storage has taken them: while the storage cannot\n"
    "                 take them, the input goes on being read and the storage is\n"
    "                 tried again as long as the input is open (after it ends,\n"
    "                 for up to --retry SECONDS). Readings go oldest first; a run\n"
    "                 that stops, however it stops, leaves the rest in DIR, and\n"
    "                 the next run on DIR sends them first (with no readings, it\n"
    "                 sends only them). One run at a time may use DIR.\n"
    "--spool-max BYTES  the most the spool's files may hold together\n"
    "                 (1073741824); past it, reading stops until the storage has\n"
    "                 taken some, and nothing in the spool is dropped.\n"
    "\n"
    "When the run stops, the messages say which lines are stored. Running the\n"
    "same input again is safe: a reading of a point at an instant replaces the\n"
    "one stored for it.\n"
    "\n"
    "Exit statuses: 0 stored, 1 a file cannot be read or the spool used,\n"
    "2 wrong usage or input, 3 storage unreachable, 4 storage refused,\n"
    "5 stopped part-way.\n";

const std::size_t kDefaultBatchBytes = 1 << 20;
// A batch is sent once no input came for this long, or once its first
// reading has waited this long, whichever comes first.
const std::chrono::milliseconds kQuietTime(200);
const std::chrono::milliseconds kLongestWait(700);
const std::chrono::milliseconds kIdlePoll(1000);

std::string nowText() { return formatTime(localNowParts()); }

// Where the readings come from, for the messages: lines of a file, or
// arguments.
struct Source {
  const char *unit;    // "line" or "reading"
  const char *units;   // "lines" or "readings"
};

std::string span(const Source &source, long first, long last) {
  if (first == last) return std::string(source.unit) + " " + std::to_string(first);
  return std::string(source.units) + " " + std::to_string(first) + "-" + std::to_string(last);
}

// Builds batches and sends them, one batch going to the storage while the
// next is built, so that reading the input and waiting for the storage
// happen side by side.
class Writer : public ReadingSink {
 public:
  Writer(const StorageOptions &options, std::size_t batchBytes, Source source)
      : client_(options.settings()), batchBytes_(batchBytes), source_(source), progress_("stored") {
    // The two bodies, built and being sent, take turns in the same room;
    // past the default size it grows as readings come.
    batch_.reserve(std::min(batchBytes, kDefaultBatchBytes));
    sent_.body.reserve(std::min(batchBytes, kDefaultBatchBytes));
  }

  // Adds one reading of input line `line`; false after a stop.
  bool add(long line, const std::string &point, const std::string &time, const std::string &value) override {
    if (batch_.count() > 0 && batch_.sizeWith(point, time, value) > batchBytes_ && !send()) return false;
    if (batch_.count() == 0) {
      batchFirst_ = line;
      batchOpened_ = Clock::now();
    }
    batch_.add(point, time, value);
    batchLast_ = line;
    return true;
  }

  bool pending() const { return batch_.count() > 0; }
  bool sending() const { return sending_; }

  // While a batch is being sent, input that is there already is read on;
  // when none is, the batch is waited for before the input.
  bool between(Clock::time_point lastInput, long &waitMs) override {
    std::chrono::milliseconds wait = kIdlePoll;
    if (sending_) {
      wait = std::chrono::milliseconds(0);
    } else if (pending()) {
      Clock::time_point now = Clock::now();
      Clock::time_point due = std::min(lastInput + kQuietTime, batchOpened_ + kLongestWait);
      wait = due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
    }
    waitMs = static_cast<long>(wait.count());
    return true;
  }

  bool quiet() override {
    if (sending_) return collect();
    return !pending() || send();
  }

  // Starts sending the batch built so far, once the one before it is
  // stored; false after a stop.
  bool send() {
    if (!collect()) return false;
    if (batch_.count() == 0) return true;
    sent_.count = batch_.count();
    sent_.first = batchFirst_;
    sent_.last = batchLast_;
    sent_.outcome = Outcome();
    batch_.take(sent_.body);
    sending_ = true;
    task_.start([this] { sent_.outcome = client_.write(sent_.body); });
    return true;
  }

  // Waits for the batch being sent; false (after saying so) when the
  // storage did not store it.
  bool collect() {
    if (!sending_) return true;
    task_.wait();
    sending_ = false;
    if (!sent_.outcome.ok()) {
      progress_.clear();
      say(sent_.outcome.message);
      // A lost connection, or a 200 answer that cannot be read: the
      // batch was sent and may have been stored.
      report(sent_.outcome.kind == Outcome::kLost || sent_.outcome.kind == Outcome::kBadAnswer);
      status_ = stored_ > 0 ? kPartWay : statusOf(sent_.outcome);
      return false;
    }
    if (firstStored_ == 0) firstStored_ = sent_.first;
    lastStored_ = sent_.last;
    stored_ += sent_.count;
    progress_.update(stored_, done_, total_);
    return true;
  }

  // Sends what is left and waits until it is stored; false after a stop.
  bool finish() override { return send() && collect(); }

  // An input line that cannot be sent: the batch that would hold it is
  // not sent.
  int refuseLine(long line, const std::string &why) override {
    if (!collect()) return status_;
    progress_.clear();
    say(std::string(source_.unit) + " " + std::to_string(line) + ": " + why);
    batch_.clear();
    report(false);
    return kUsage;
  }

  void setProgress(unsigned long long done, unsigned long long total) override {
    done_ = done;
    total_ = total;
    progress_.update(stored_, done_, total_);
  }

  int status() const override { return status_; }

 private:
  // A batch handed to the storage, and how that ended.
  struct Sent {
    std::string body;
    std::size_t count = 0;
    long first = 0, last = 0;
    Outcome outcome;
  };

  // Which input is stored and which is not, after a stop, in plain words:
  // what is stored, what may be, and that nothing after them is.
  void report(bool sentInDoubt) {
    std::string text;
    long last = 0;
    if (stored_ > 0) {
      text = span(source_, firstStored_, lastStored_) + (stored_ == 1 ? " is stored" : " are stored");
      last = lastStored_;
    }
    if (sentInDoubt) {
      text += (text.empty() ? "" : "; ") + span(source_, sent_.first, sent_.last) + " may or may not be stored (" +
              (sent_.outcome.kind == Outcome::kLost ? "the connection was lost after they were sent"
                                                    : "the storage's answer to them cannot be read") +
              ")";
      last = sent_.last;
    }
    if (text.empty()) {
      text = std::string("none of the ") + source_.units + " is stored";
    } else {
      text += std::string("; no ") + source_.unit + " after " + source_.unit + " " + std::to_string(last) +
              " is stored";
    }
    say(text + "; running the same input again is safe");
  }

  Client client_;
  std::size_t batchBytes_;
  Source source_;
  Progress progress_;
  WriteRequest batch_;
  long batchFirst_ = 0, batchLast_ = 0, firstStored_ = 0, lastStored_ = 0;
  unsigned long long stored_ = 0, done_ = 0, total_ = 0;
  Clock::time_point batchOpened_;
  int status_ = kSuccess;
  Sent sent_;
  bool sending_ = false;
  // Last, so that it is destroyed first: it waits for a batch still being
  // sent, which uses the members above.
  host::Task task_;
};

// Checks one reading before it may join a batch: empty when it can go.
std::string readingProblem(const std::string &point, const std::string &time, const std::string &value) {
  if (point.empty()) return "the point id is empty";
  std::string problem = xmlTextProblem(point);
  if (!problem.empty()) return "the point id holds " + problem;
  problem = xmlTextProblem(value);
  if (!problem.empty()) return "the value holds " + problem;
  TimeParts parts;
  std::string why;
  if (!parseTime(time, parts, why)) return "the time \"" + time + "\" cannot be read: " + why;
  return std::string();
}

// How the write command sends what it reads: where the readings go and in
// what size of batch.
struct Destination {
  StorageOptions options;
  std::size_t batchBytes = kDefaultBatchBytes;
  SpoolSettings spool;  // no folder: no spool

  // The sink for readings counted in `source`'s units; null (after saying
  // why) when the spool cannot be used, with its exit status in `status`.
  std::unique_ptr<ReadingSink> open(Source source, int &status) const {
    if (!spool.folder.empty()) return openSpool(options, batchBytes, spool, status);
    return std::unique_ptr<ReadingSink>(new Writer(options, batchBytes, source));
  }
};

int writeArguments(const Destination &destination, const std::vector<std::string> &readings) {
  Source source{"reading", "readings"};
  struct Parsed {
    std::string point, time, value;
  };
  std::vector<Parsed> parsed;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const std::string &text = readings[i];
    long number = static_cast<long>(i + 1);
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      say("reading " + std::to_string(number) + ": \"" + text + "\" is not POINT=VALUE[@TIME]; nothing is stored");
      return kUsage;
    }
    Parsed p{text.substr(0, equals), std::string(), text.substr(equals + 1)};
    std::size_t at = p.value.rfind('@');
    TimeParts parts;
    std::string why;
    // After the last "@", four digits and a "-" begin a time; anything else
    // belongs to the value.
    if (at != std::string::npos && at + 5 < p.value.size() && p.value.compare(at + 5, 1, "-") == 0 &&
        p.value.find_first_not_of("0123456789", at + 1) == at + 5) {
      p.time = p.value.substr(at + 1);
      p.value.erase(at);
    } else {
      p.time = nowText();
    }
    std::string problem = readingProblem(p.point, p.time, p.value);
    if (!problem.empty()) {
      say("reading " + std::to_string(number) + ": " + problem + "; nothing is stored");
      return kUsage;
    }
    parsed.push_back(p);
  }
  int status = kSuccess;
  std::unique_ptr<ReadingSink> sink = destination.open(source, status);
  if (!sink) return status;
  ReadingSink &writer = *sink;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!writer.add(static_cast<long>(i + 1), parsed[i].point, parsed[i].time, parsed[i].value)) {
      return writer.status();
    }
  }
  return writer.finish() ? kSuccess : writer.status();
}

// The columns of a CSV file, from its header line.
struct Columns {
  std::size_t point = 0, time = 0, value = 0, count = 0;

  std::string read(const std::vector<std::string> &header) {
    bool seen[4] = {false, false, false, false};
    static const char *const kNames[] = {"point_id", "time", "utc", "value"};
    for (std::size_t i = 0; i < header.size(); ++i) {
      std::size_t which = 4;
      for (std::size_t k = 0; k < 4; ++k) {
        if (header[i] == kNames[k]) which = k;
      }
      if (which == 4) {
        return "the header names a column \"" + header[i] + "\"; the columns are point_id, time, utc and value";
      }
      if (seen[which]) return "the header names the column " + std::string(kNames[which]) + " twice";
      seen[which] = true;
      if (which == 0) point = i;
      if (which == 1) time = i;
      if (which == 3) value = i;
    }
    for (std::size_t k : {0, 1, 3}) {
      if (!seen[k]) return "the header has no " + std::string(kNames[k]) + " column (point_id,time,utc,value)";
    }
    count = header.size();
    return std::string();
  }
};

// Ids and values as CSV cells hold them: with the export's protection from
// spreadsheets taken off (a "'" at the front of a piece), or as they
// stand with --raw-values. The cells read as protected are counted, so
// that a file from elsewhere whose values begin with "'" is noticed.
struct CellReader {
  bool raw = false;
  unsigned long long protectedCells = 0;

  std::string read(const std::string &cell) {
    if (raw) return cell;
    std::string plain = plainCell(cell);
    if (plain.size() != cell.size()) ++protectedCells;
    return plain;
  }

  // Once, at the end of the run.
  void tell() const {
    if (protectedCells == 0) return;
    say(std::to_string(protectedCells) + (protectedCells == 1 ? " id or value was" : " ids and values were") +
        " read as protected from spreadsheets, as an export writes them: a \"'\" at the front was taken off "
        "(for a file that did not come from an export, give --raw-values to keep them as they stand)");
  }
};

int writeCsv(const Destination &destination, const std::string &path, CellReader &cells) {
  std::FILE *input = stdin;
  unsigned long long total = 0;
  if (path != "-") {
    input = host::openFile(path, "rb");
    if (input == nullptr) {
      say("cannot open " + path + ": " + std::strerror(errno));
      return kLocalFailure;
    }
    std::error_code ignored;
    total = std::filesystem::file_size(std::filesystem::u8path(path), ignored);
    if (ignored) total = 0;
  }
  Source source{"line", "lines"};
  int opened = kSuccess;
  std::unique_ptr<ReadingSink> sink = destination.open(source, opened);
  if (!sink) return opened;
  ReadingSink &writer = *sink;
  host::Input reader(input);
  CsvParser parser;
  std::vector<CsvParser::Record> records;
  Columns columns;
  bool headerRead = false;
  unsigned long long done = 0;
  Clock::time_point lastInput = Clock::now();
  for (;;) {
    long wait = 0;
    if (!writer.between(lastInput, wait)) return writer.status();
    std::string piece;
    host::Input::Status status = wait < 0 ? host::Input::kQuiet : reader.next(piece, wait);
    if (status == host::Input::kQuiet) {
      if (!writer.quiet()) return writer.status();
      continue;
    }
    if (status == host::Input::kError) {
      say("cannot read " + (path == "-" ? std::string("standard input") : path) + ": " + reader.error());
      writer.finish();
      return writer.status() != kSuccess ? writer.status() : kLocalFailure;
    }
    records.clear();
    bool parsed = status == host::Input::kPiece ? parser.feed(piece.data(), piece.size(), records)
                                              : parser.finish(records);
    lastInput = Clock::now();
    done += piece.size();
    for (const CsvParser::Record &record : records) {
      if (!headerRead) {
        std::string problem = columns.read(record.fields);
        if (!problem.empty()) return writer.refuseLine(record.line, problem);
        headerRead = true;
        continue;
      }
      if (record.fields.size() != columns.count) {
        return writer.refuseLine(record.line, std::to_string(record.fields.size()) + " fields where the header has " +
                                                  std::to_string(columns.count));
      }
      std::string point = cells.read(record.fields[columns.point]);
      std::string value = cells.read(record.fields[columns.value]);
      std::string time = record.fields[columns.time];
      // A sensor's line with no time was taken now: it is stamped as it is
      // read, before it waits anywhere. A file's lines are not "now".
      if (time.empty() && path == "-") time = nowText();
      std::string problem = readingProblem(point, time, value);
      if (!problem.empty()) return writer.refuseLine(record.line, problem);
      if (!writer.add(record.line, point, time, value)) return writer.status();
    }
    if (!parsed) return writer.refuseLine(parser.errorLine(), parser.error());
    writer.setProgress(done, total);
    if (status == host::Input::kEnd) {
      if (!headerRead) {
        say("the input is empty: it has no header line (point_id,time,utc,value)");
        return kUsage;
      }
      return writer.finish() ? kSuccess : writer.status();
    }
  }
}

}  // namespace

int writeCommand(const std::vector<std::string> &args) {
  Destination destination;
  StorageOptions &options = destination.options;
  std::size_t &batchBytes = destination.batchBytes;
  std::string csv;
  bool csvGiven = false;
  std::vector<std::string> readings;
  CellReader cells;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kWriteHelp, stdout);
      return kSuccess;
    }
    if (options.parse(args, i)) continue;
    if (StorageOptions::names(arg)) return kUsage;
    if (arg == "--raw-values") {
      cells.raw = true;
      continue;
    }
    if (SpoolSettings::names(arg)) {
      if (!destination.spool.parse(args, i)) return kUsage;
      continue;
    }
    if (arg == "--csv" || arg == "--batch-bytes") {
      if (i + 1 >= args.size()) {
        say(arg + " needs a value");
        return kUsage;
      }
      const std::string &value = args[++i];
      if (arg == "--csv") {
        csv = value;
        csvGiven = true;
      } else {
        char *end = nullptr;
        unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 1024 || n > (1ULL << 30)) {
          say("--batch-bytes takes a number of bytes from 1024 to 1073741824, not \"" + value + "\"");
          return kUsage;
        }
        batchBytes = static_cast<std::size_t>(n);
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      say("write has no option " + arg + " (see fiap write --help)");
      return kUsage;
    } else {
      readings.push_back(arg);
    }
  }
  if (csvGiven && !readings.empty()) {
    say("write takes --csv or readings on the command line, not both");
    return kUsage;
  }
  // With a spool and no readings, the run sends what the spool holds.
  if (!csvGiven && readings.empty() && destination.spool.folder.empty()) {
    say("write needs readings: POINT=VALUE[@TIME] arguments or --csv FILE (see fiap write --help)");
    return kUsage;
  }
  if (cells.raw && !csvGiven) {
    say("--raw-values is for --csv: readings on the command line are always taken as they stand");
    return kUsage;
  }
  if (!options.finish()) return kUsage;
  if (!csvGiven) return writeArguments(destination, readings);
  int status = writeCsv(destination, csv, cells);
  cells.tell();
  return status;
}

}  // namespace cli
}  // namespace fiap
