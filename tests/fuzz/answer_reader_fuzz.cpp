// The fiap library's reading of a storage's answer (the body, as the HTTP
// transport hands it over), and its CSV parser.
//
// The first input byte gives the size of the pieces (1 to 256 bytes) that
// the rest is fed in; the rest is read once whole and once in those pieces,
// and both must come to the same: the same state, readings, cursor and
// error. A reader that kept something from one piece to the next in the
// wrong place, or read past a piece, shows here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fiap/answer.h"
#include "fiap/csv.h"

namespace {

struct Result {
  fiap::AnswerReader::State state;
  std::vector<std::string> readings;
  std::string cursor, errorType, errorText, problem;
  bool operator==(const Result &o) const {
    return state == o.state && readings == o.readings && cursor == o.cursor && errorType == o.errorType &&
           errorText == o.errorText && (problem.empty() == o.problem.empty());
  }
};

Result readAnswer(const uint8_t *data, size_t size, size_t piece) {
  Result result;
  fiap::AnswerReader reader([&](const fiap::Reading &r) {
    result.readings.push_back(r.pointId + '\0' + r.time + '\0' + r.value);
    return result.readings.size() < 1000;
  });
  for (size_t at = 0; at < size; at += piece) {
    reader.feed(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at), false);
  }
  result.state = reader.feed("", 0, true);
  result.cursor = reader.cursor();
  result.errorType = reader.errorType();
  result.errorText = reader.errorText();
  result.problem = reader.problem();
  return result;
}

std::vector<fiap::CsvParser::Record> readCsv(const uint8_t *data, size_t size, size_t piece, std::string &error) {
  fiap::CsvParser parser(4096);
  std::vector<fiap::CsvParser::Record> records;
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += piece) {
    ok = parser.feed(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at), records);
  }
  if (ok) parser.finish(records);
  error = parser.error() + " at " + std::to_string(parser.errorLine());
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t piece = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  // Where the states differ, a sink's stop may fall on another reading of
  // the piece; the comparison is of whole runs that the sink did not stop.
  Result whole = readAnswer(data, size, size + 1), pieces = readAnswer(data, size, piece);
  // Past a bound the reader stops where it is, with what came before read;
  // an expat that waits for more before it reads a growing piece again
  // (2.6 on) may have handed on fewer of the pieces' readings by then.
  bool bound = whole.problem.compare(0, 9, "it holds ") == 0 || pieces.problem.compare(0, 9, "it holds ") == 0;
  if (bound) {
    if (pieces.state != whole.state ||
        pieces.readings.size() > whole.readings.size() ||
        !std::equal(pieces.readings.begin(), pieces.readings.end(), whole.readings.begin())) {
      std::abort();
    }
  } else if (whole.state != fiap::AnswerReader::kStopped && !(whole == pieces)) {
    std::abort();
  }

  std::string wholeError, piecesError;
  std::vector<fiap::CsvParser::Record> a = readCsv(data, size, size + 1, wholeError);
  std::vector<fiap::CsvParser::Record> b = readCsv(data, size, piece, piecesError);
  if (wholeError != piecesError || a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].fields != b[i].fields || a[i].line != b[i].line) std::abort();
  }
  return 0;
}
