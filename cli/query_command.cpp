// fiap query: the readings of points, page after page, as CSV (the
// export's form), JSON lines or a table.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "fiap/client.h"
#include "fiap/csv.h"
#include "fiap/messages.h"
#include "fiap/time.h"
#include "host.h"
#include "progress.h"

namespace fiap {
namespace cli {
namespace {

const char kQueryHelp[] =
    "usage: fiap query [--storage URL] [--from TIME] [--to TIME] [--latest|--earliest]\n"
    "                  [--format csv|jsonl|table] [--retry SECONDS]\n"
    "                  [connection options] POINT...\n"
    "\n"
    "Prints the readings of each POINT, point by point and in time order:\n"
    "  --from TIME   readings at or after TIME: 2012-03-01T00:00:00+09:00, a date\n"
    "                alone (2012-03-01, local midnight), now, or -30s, -15m, -1h,\n"
    "                -7d, -2w (before now)\n"
    "  --to TIME     readings before TIME (--from later than --to is refused)\n"
    "  --latest      only the latest reading of each point (in the range)\n"
    "  --earliest    only the earliest reading of each point (in the range)\n"
    "  --format csv  the storage export's CSV: point_id,time,utc,value, CR LF,\n"
    "                ids and values protected from spreadsheets; fiap write --csv\n"
    "                reads it back as it stands (the default, or a table when the\n"
    "                output is a terminal)\n"
    "  --format jsonl  one JSON object a reading: point_id, time, value\n"
    "  --format table  aligned columns for people, control characters escaped\n"
    "Connection options: --cacert, --cert, --key, --proxy, --noproxy,\n"
    "--connect-timeout, --max-time, -v (see fiap --help).\n"
    "\n"
    "Exit statuses: 0 printed, 1 the output cannot be written, 2 wrong usage,\n"
    "3 storage unreachable, 4 storage refused (POINT_NOT_FOUND for a point never\n"
    "written), 5 stopped part-way (some readings were printed).\n";

// Output goes out in pieces of about this size.
const std::size_t kFlushBytes = 64 * 1024;

// Text with its control characters escaped: as a JSON string's content
// (quotes and backslashes too), or for a table, so that a value cannot
// move the terminal's cursor or break the columns.
enum class Escapes { kJson, kTable };

void appendEscaped(std::string &out, const std::string &text, Escapes escapes) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (escapes == Escapes::kJson && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, escapes == Escapes::kJson ? "\\u%04x" : "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
}

void appendJsonString(std::string &out, const std::string &text) {
  out += '"';
  appendEscaped(out, text, Escapes::kJson);
  out += '"';
}

// A point id or value as a table shows it; the time column is not passed through here.
std::string tableCell(const std::string &text) {
  std::string out;
  appendEscaped(out, text, Escapes::kTable);
  return out;
}

// The width of text on a terminal (see displayWidth).
std::size_t shownWidth(const std::string &text) { return displayWidth(text); }

// Gathers the rows of one query in a buffer, in the chosen format. It writes the buffer to
// standard output whenever it reaches kFlushBytes, and once more at the end. rows_ counts the
// readings added, whether they are written yet or not.
class Output {
 public:
  enum Format { kCsv, kJsonLines, kTable };

  Output(Format format, std::size_t pointWidth) : format_(format), pointWidth_(pointWidth) {}

  // Returns false in two cases, which the caller tells apart by timeProblem(). Either appendCsvRow
  // refused the reading, whose time is kept and whose row is not counted, or a flush failed.
  bool add(const Reading &reading) {
    begin();
    if (format_ == kCsv) {
      if (!appendCsvRow(buffer_, reading)) {
        timeProblem_ = reading.time;
        return false;
      }
    } else if (format_ == kJsonLines) {
      buffer_ += "{\"point_id\":";
      appendJsonString(buffer_, reading.pointId);
      buffer_ += ",\"time\":";
      appendJsonString(buffer_, reading.time);
      buffer_ += ",\"value\":";
      appendJsonString(buffer_, reading.value);
      buffer_ += "}\n";
    } else {
      row(tableCell(reading.pointId), reading.time, tableCell(reading.value));
    }
    ++rows_;
    // Flushes only once the buffer holds 64 KiB or more, so a write failure shows up at the
    // reading that crossed that size.
    return buffer_.size() < kFlushBytes || flush();
  }

  // The header line, once: before the first reading, or at the end of a
  // query that found none. A query the storage refused prints nothing.
  void begin() {
    if (begun_) return;
    begun_ = true;
    if (format_ == kCsv) buffer_ += kCsvHeader;
    if (format_ == kTable) row("POINT", "TIME", "VALUE");
  }

  // False when standard output takes fewer bytes than given or cannot be flushed; after a short
  // write the buffer is kept.
  bool flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) return false;
    buffer_.clear();
    return std::fflush(stdout) == 0;
  }

  unsigned long long rows() const { return rows_; }
  const std::string &timeProblem() const { return timeProblem_; }

 private:
  // The point column is padded by display width to the widest escaped id. The time column is
  // padded by bytes to 29, which a time such as 2012-03-01T00:00:00.000+09:00 fills exactly.
  // Longer cells push the next column right and are not cut.
  void row(const std::string &point, const std::string &time, const std::string &value) {
    buffer_ += point;
    buffer_.append(pointWidth_ > shownWidth(point) ? pointWidth_ - shownWidth(point) : 0, ' ');
    buffer_ += "  ";
    buffer_ += time;
    buffer_.append(time.size() < 29 ? 29 - time.size() : 0, ' ');
    buffer_ += "  ";
    buffer_ += value;
    buffer_ += '\n';
  }

  Format format_;
  std::size_t pointWidth_;
  std::string buffer_;
  bool begun_ = false;
  unsigned long long rows_ = 0;
  std::string timeProblem_;
};

}  // namespace

// Arguments are read in order, so a later --from, --to or --format replaces an earlier one. Every
// usage error returns 2 before the storage is contacted.
int queryCommand(const std::vector<std::string> &args) {
  StorageOptions options;
  Query query;
  std::string format;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kQueryHelp, stdout);
      return kSuccess;
    }
    if (options.parse(args, i)) continue;
    // parse() returned false for one of its own options, after saying why.
    if (StorageOptions::names(arg)) return kUsage;
    if (arg == "--from" || arg == "--to" || arg == "--format") {
      if (i + 1 >= args.size()) {
        say(arg + " needs a value");
        return kUsage;
      }
      const std::string &value = args[++i];
      if (arg == "--format") {
        if (value != "csv" && value != "jsonl" && value != "table") {
          say("--format is csv, jsonl or table, not \"" + value + "\"");
          return kUsage;
        }
        format = value;
        continue;
      }
      std::string time, why;
      if (!parseQueryTime(value, time, why)) {
        say(arg + " \"" + value + "\" cannot be read: " + why);
        return kUsage;
      }
      (arg == "--from" ? query.from : query.to) = time;
    } else if (arg == "--latest" || arg == "--earliest") {
      Query::Select select = arg == "--latest" ? Query::kLatest : Query::kEarliest;
      if (query.select != Query::kAll && query.select != select) {
        say("query takes --latest or --earliest, not both");
        return kUsage;
      }
      query.select = select;
    } else if (arg.size() > 1 && arg[0] == '-') {
      say("query has no option " + arg + " (see fiap query --help)");
      return kUsage;
    } else {
      std::string problem = xmlTextProblem(arg);
      if (arg.empty() || !problem.empty()) {
        say("the point id \"" + arg + "\" cannot be sent" + (problem.empty() ? ": it is empty" : ": it holds " + problem));
        return kUsage;
      }
      bool repeated = false;
      // A repeated id is dropped, and the first one keeps its place in the order.
      for (const std::string &point : query.points) repeated = repeated || point == arg;
      if (!repeated) query.points.push_back(arg);
    }
  }
  if (query.points.empty()) {
    say("query needs at least one point id (see fiap query --help)");
    return kUsage;
  }
  // The bounds are compared as instants, so times given in different zones compare correctly;
  // equal bounds pass.
  if (!query.from.empty() && !query.to.empty() && timeAfter(query.from, query.to)) {
    say("--from " + query.from + " is later than --to " + query.to + ": no reading lies between them");
    return kUsage;
  }
  // The storage's settings are checked after the query's own, so a wrong query says so even when
  // no storage is named.
  if (!options.finish()) return kUsage;

  Output::Format chosen = Output::kCsv;
  if (format == "jsonl") chosen = Output::kJsonLines;
  // An explicit --format wins; without one, a terminal gets the table and anything else gets CSV.
  if (format == "table" || (format.empty() && host::isTerminal(host::Stream::kOutput))) chosen = Output::kTable;
  // The width is at least that of the POINT header, and it is measured on the escaped ids, as the
  // rows print them.
  std::size_t pointWidth = 5;
  for (const std::string &point : query.points) pointWidth = std::max(pointWidth, shownWidth(tableCell(point)));

  Output output(chosen, pointWidth);
  Progress progress("read");
  bool outputFailed = false;
  Client client(options.settings());
  // Returning false from the callback ends the query. outputFailed is set only for a write
  // failure, since a time problem is reported on its own below.
  Outcome outcome = client.query(query, [&](const Reading &reading) {
    if (!output.add(reading)) {
      outputFailed = output.timeProblem().empty();
      return false;
    }
    // Without a byte total, the progress line shows rows and rate only.
    progress.update(output.rows());
    return true;
  });
  progress.clear();
  // After success the header goes out even if no reading came, and the rest of the buffer is
  // written.
  if (outcome.ok()) output.begin();
  if (outcome.ok() && !output.flush()) outputFailed = true;
  // A write failure takes precedence over every storage outcome and exits with 1.
  if (outputFailed) {
    say("the output cannot be written");
    return kLocalFailure;
  }
  // The rows before the unreadable time are still written; the exit is 5 when any were, else 3.
  if (!output.timeProblem().empty()) {
    output.flush();
    say("the storage answered a reading with the time \"" + output.timeProblem() + "\", which cannot be read");
    return output.rows() > 0 ? kPartWay : kUnreachable;
  }
  if (!outcome.ok()) {
    // Counted before the flush, which writes the rows the storage sent before it failed.
    bool printed = output.rows() > 0;
    output.flush();
    say(outcome.message);
    if (printed) {
      say("stopped part-way: " + std::to_string(output.rows()) + " readings were printed before it");
      return kPartWay;
    }
    return statusOf(outcome);
  }
  return kSuccess;
}

}  // namespace cli
}  // namespace fiap
