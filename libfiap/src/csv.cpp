#include "fiap/csv.h"

#include <cstring>

#include "fiap/time.h"

namespace fiap {

const char kCsvHeader[] = "point_id,time,utc,value\r\n";

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)? over the whole piece.
bool plainNumber(const std::string &s, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
  if (i < end && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < end && isDigit(s[i])) ++i, ++intDigits;
  if (i < end && s[i] == '.') {
    ++i;
    while (i < end && isDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < end && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < end && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < end && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == end;
}

bool formulaStart(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// Where a spreadsheet may split a cell: LibreOffice splits CSV on comma,
// semicolon and TAB by default.
bool separator(char c) { return c == ',' || c == ';' || c == '\t'; }

// Appends data[at..] up to the first of the characters `stops` (or the
// end) to `field`; the index of the last character appended.
std::size_t appendRun(std::string &field, const char *data, std::size_t at, std::size_t size, const char *stops) {
  std::size_t end = at + 1;
  while (end < size && std::strchr(stops, data[end]) == nullptr) ++end;
  field.append(data + at, end - at);
  return end - 1;
}

}  // namespace

std::string protectCell(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 1);
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < text.size() && !separator(text[end])) ++end;
    if (begin < end && (text[begin] == '\'' || (formulaStart(text[begin]) && !plainNumber(text, begin, end)))) {
      out += '\'';
    }
    out.append(text, begin, end - begin);
    if (end == text.size()) return out;
    out += text[end];
    begin = end + 1;
  }
}

std::string plainCell(const std::string &cell) {
  if (cell.find('\'') == std::string::npos) return cell;
  std::string out;
  out.reserve(cell.size());
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\'' && (i == 0 || separator(cell[i - 1]))) continue;
    out += cell[i];
  }
  return out;
}

void appendCsvField(std::string &out, const std::string &field) {
  bool plain = true;
  for (char c : field) plain = plain && c != ',' && c != '"' && c != '\r' && c != '\n';
  if (plain) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool appendCsvRow(std::string &out, const Reading &reading) {
  TimeParts parts;
  std::string why;
  if (!parseTime(reading.time, parts, why)) return false;
  appendCsvField(out, protectCell(reading.pointId));
  out += ',';
  appendCsvField(out, reading.time);
  out += ',';
  out += utcText(parts);
  out += ',';
  appendCsvField(out, protectCell(reading.value));
  out += "\r\n";
  return true;
}

CsvParser::CsvParser(std::size_t maxFieldBytes) : maxFieldBytes_(maxFieldBytes) {}

void CsvParser::endField() {
  record_.fields.push_back(std::move(field_));
  field_.clear();
}

void CsvParser::endRecord(std::vector<Record> &records) {
  endField();
  records.push_back(std::move(record_));
  record_ = Record();
  state_ = kFieldStart;
}

bool CsvParser::endOfField(char c, std::vector<Record> &records) {
  if (c == ',') {
    endField();
    state_ = kFieldStart;
    return true;
  }
  if (c == '\r' || c == '\n') {
    skipLineFeed_ = c == '\r';  // an LF right after this CR ends nothing more
    endRecord(records);
    return true;
  }
  return false;
}

bool CsvParser::fail(const std::string &error) {
  error_ = error;
  errorLine_ = record_.line;
  state_ = kFailed;
  return false;
}

bool CsvParser::feed(const char *data, std::size_t size, std::vector<Record> &records) {
  if (state_ == kFailed) return false;
  for (std::size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (atStart_) {
      // A byte order mark, as spreadsheets write before UTF-8 text, is
      // passed over; it arrives in one piece or across pieces.
      static const char kMark[] = "\xEF\xBB\xBF";
      std::size_t have = field_.size();
      if (have < 3 && c == kMark[have] && record_.fields.empty() && state_ == kFieldStart) {
        field_ += c;
        if (field_.size() == 3) {
          field_.clear();
          atStart_ = false;
        }
        continue;
      }
      atStart_ = false;
      // Bytes that began like a mark and were not one are text.
      if (!field_.empty()) {
        state_ = kUnquoted;
        record_.line = line_;
      }
    }
    if (record_.fields.empty() && field_.empty() && state_ == kFieldStart) record_.line = line_;
    // CR, LF and CR LF each end a line, inside quotes too.
    if (c == '\r' || (c == '\n' && !afterCarriageReturn_)) ++line_;
    afterCarriageReturn_ = c == '\r';
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (c == '\n') continue;
    }
    switch (state_) {
      case kFieldStart:
        if (c == '"') {
          state_ = kQuoted;
          continue;
        }
        if ((c == '\r' || c == '\n') && record_.fields.empty()) {
          skipLineFeed_ = c == '\r';  // a line with nothing on it is no record
          continue;
        }
        state_ = kUnquoted;
        // fall through
      case kUnquoted:
        if (!endOfField(c, records)) i = appendRun(field_, data, i, size, ",\r\n");
        break;
      case kQuoted:
        if (c == '"') {
          state_ = kQuoteInQuoted;
        } else if (c == '\r' || c == '\n') {
          // Line ends inside quotes go one at a time: they are counted above.
          field_ += c;
        } else {
          i = appendRun(field_, data, i, size, "\"\r\n");
        }
        break;
      case kQuoteInQuoted:
        if (c == '"') {
          field_ += '"';
          state_ = kQuoted;
        } else if (!endOfField(c, records)) {
          return fail("a quoted field goes on after its closing quote");
        }
        break;
      case kFailed:
        return false;
    }
    if (field_.size() > maxFieldBytes_) return fail("a field is longer than " + std::to_string(maxFieldBytes_) + " bytes");
  }
  return true;
}

bool CsvParser::finish(std::vector<Record> &records) {
  if (state_ == kFailed) return false;
  if (state_ == kQuoted) return fail("a quoted field is not closed at the end of the input");
  if (atStart_ && !field_.empty()) {
    state_ = kUnquoted;
    record_.line = line_;
  }
  if (state_ != kFieldStart || !record_.fields.empty()) endRecord(records);
  return true;
}

}  // namespace fiap
