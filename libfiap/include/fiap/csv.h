// SPDX-License-Identifier: Apache-2.0
// Readings as CSV, in the storage export's form: a header line
// "point_id,time,utc,value", CR LF line ends, a field quoted only when it
// holds a comma, a quote, CR or LF (its quotes doubled), UTF-8, and ids and
// values protected from spreadsheets.
#ifndef FIAP_CSV_H
#define FIAP_CSV_H

#include <cstddef>
#include <string>
#include <vector>

#include "fiap/answer.h"

namespace fiap {

extern const char kCsvHeader[];  // the header line, with its CR LF

// The cell as the export writes it so that no spreadsheet runs it: each
// piece (the whole text, and each part after a ",", ";" or TAB) that begins
// with = + - @ or CR and is not a plain number, or that begins with "'",
// gets a "'" in front of it.
std::string protectCell(const std::string &text);
// The text that protectCell() wrote as `cell`: one "'" taken from the
// front of each piece that begins with one.
std::string plainCell(const std::string &cell);

void appendCsvField(std::string &out, const std::string &field);

// One line of the export for `reading`, with its CR LF; false (and the
// line untouched) when the reading's time cannot be read.
bool appendCsvRow(std::string &out, const Reading &reading);

// Splits CSV text, given piece by piece, into records. A record ends at
// LF, CR LF or CR outside quotes; an empty line is no record.
class CsvParser {
 public:
  struct Record {
    std::vector<std::string> fields;
    long line = 0;  // the line the record begins on, from 1
  };

  // A field longer than this is an error: it could not be sent anyway.
  explicit CsvParser(std::size_t maxFieldBytes = 8u << 20);

  // Appends the records that `data` completes to `records`; false on an
  // error (error() and errorLine() say what and where), after which the
  // parser takes nothing more.
  bool feed(const char *data, std::size_t size, std::vector<Record> &records);
  // The end of the input: a last record without a line end, or an error
  // for an open quote.
  bool finish(std::vector<Record> &records);

  const std::string &error() const { return error_; }
  long errorLine() const { return errorLine_; }

 private:
  enum State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted, kFailed };
  void endField();
  void endRecord(std::vector<Record> &records);
  // Ends the field (or the record too) when `c` is a comma (or a line end).
  bool endOfField(char c, std::vector<Record> &records);
  bool fail(const std::string &error);

  std::size_t maxFieldBytes_;
  State state_ = kFieldStart;
  Record record_;
  std::string field_;
  long line_ = 1;
  bool skipLineFeed_ = false;
  bool afterCarriageReturn_ = false;  // a CR ended the last record; an LF may follow
  bool atStart_ = true;        // a UTF-8 byte order mark is passed over here
  std::string error_;
  long errorLine_ = 0;
};

}  // namespace fiap

#endif
