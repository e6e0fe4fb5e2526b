// The FIAP library's pieces without a network: CSV as the storage's export
// writes it, times, the escaping of requests and the reading of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fiap/fiap.h"
#include "xml_reader.h"

namespace {

using fiap::CsvParser;
using fiap::Reading;

TEST(Cells, AreProtectedAsTheExportProtectsThem) {
  struct Case {
    const char *text;
    const char *cell;
  } cases[] = {
      {"-5.87", "-5.87"},
      {"+1e3", "+1e3"},
      {"-.5", "-.5"},
      {"=HYPERLINK(1)", "'=HYPERLINK(1)"},
      {"@SUM(1)", "'@SUM(1)"},
      {"-", "'-"},
      // TAB splits a cell as "," and ";" do: "x<TAB>=1+1" computed in a
      // spreadsheet before it did.
      {"\tx", "\tx"},
      {"x\t=1+1", "x\t'=1+1"},
      {"\t@SUM(1)", "\t'@SUM(1)"},
      {"a\t'b", "a\t''b"},
      {"-1\t-2;\t+x", "-1\t-2;\t'+x"},
      {"\rx", "'\rx"},
      {"2;-2+3+cmd|' /C calc'!A0", "2;'-2+3+cmd|' /C calc'!A0"},
      {"1,-2;+3e1", "1,-2;+3e1"},
      {"a;=b,@c", "a;'=b,'@c"},
      {"'=x", "''=x"},
      {"x;'y", "x;''y"},
      {"'", "''"},
      {"", ""},
      {"日本;=語", "日本;'=語"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(fiap::protectCell(c.text), c.cell) << c.text;
    EXPECT_EQ(fiap::plainCell(c.cell), c.text) << c.cell;
  }
  // Cells of files written before every piece was protected still read.
  EXPECT_EQ(fiap::plainCell("'=HYPERLINK(1)"), "=HYPERLINK(1)");
  for (const char *text : {"''", "a;'b,''c", "\t\r", "+", ";;,", ",'", "1e", "+.e1", "\t'", "'\t'\t", "\t\t=", "\r\t"}) {
    EXPECT_EQ(fiap::plainCell(fiap::protectCell(text)), text) << text;
  }
}

TEST(CsvRow, IsTheExportsLine) {
  struct Case {
    Reading reading;
    const char *line;
  } cases[] = {
      {{"T", "2012-03-31T07:00:00.000+09:00", "-5.87"}, "T,2012-03-31T07:00:00.000+09:00,2012-03-30 22:00:00.000,-5.87\r\n"},
      {{"T", "2012-03-30T17:40:00.000-05:00", "=HYPERLINK(\"http://example.org\")"},
       "T,2012-03-30T17:40:00.000-05:00,2012-03-30 22:40:00.000,\"'=HYPERLINK(\"\"http://example.org\"\")\"\r\n"},
      {{"D", "2012-03-31T07:10:00.000+09:00", "a,\"b\""}, "D,2012-03-31T07:10:00.000+09:00,2012-03-30 22:10:00.000,\"a,\"\"b\"\"\"\r\n"},
      {{"a,b", "2012-03-31T07:10:00.000+09:00", "line\nbreak"},
       "\"a,b\",2012-03-31T07:10:00.000+09:00,2012-03-30 22:10:00.000,\"line\nbreak\"\r\n"},
      // The calendar's edges: the year 0 and 10000 in UTC.
      {{"D", "0001-01-01T00:00:00.000+14:00", "first"}, "D,0001-01-01T00:00:00.000+14:00,0000-12-31 10:00:00.000,first\r\n"},
      {{"D", "9999-12-31T23:59:59.500-14:00", "last"}, "D,9999-12-31T23:59:59.500-14:00,10000-01-01 13:59:59.500,last\r\n"},
      // The UTC column's fraction: no trailing zeros, at least three digits.
      {{"D", "2012-03-31T07:10:00.123400+09:00", "v"}, "D,2012-03-31T07:10:00.123400+09:00,2012-03-30 22:10:00.1234,v\r\n"},
      {{"D", "2012-03-01T00:10:00.1Z", "v"}, "D,2012-03-01T00:10:00.1Z,2012-03-01 00:10:00.100,v\r\n"},
      {{"D", "2012-03-01T05:00:00.000+09:30", "v"}, "D,2012-03-01T05:00:00.000+09:30,2012-02-29 19:30:00.000,v\r\n"},
  };
  for (const Case &c : cases) {
    std::string line;
    ASSERT_TRUE(fiap::appendCsvRow(line, c.reading)) << c.reading.time;
    EXPECT_EQ(line, c.line);
  }
  std::string untouched;
  EXPECT_FALSE(fiap::appendCsvRow(untouched, Reading{"T", "yesterday", "1"}));
  EXPECT_EQ(untouched, "");
}

TEST(Times, AreReadAsTheStorageReadsThem) {
  struct Case {
    const char *text;
    const char *why;  // empty: the time is good
  } cases[] = {
      {"2012-03-31T07:26:07+09:00", ""},
      {"2012-03-31T07:26:07.000000000001Z", ""},
      {"2012-02-29T00:00:00-14:00", ""},
      {"2000-02-29T23:59:59+14:00", ""},
      {"2012-03-31T07:26:07", "it has no zone offset (add Z or +hh:mm)"},
      {"2012-03-31T07:26:07.0000000000001Z", "it has more than 12 fraction digits"},
      {"2012-03-31T07:26:07+14:01", "its zone offset is out of range"},
      {"2012-03-31T07:26:07+09:60", "its zone offset is out of range"},
      {"2011-02-29T00:00:00Z", "it is not a valid date and time"},
      {"1900-02-29T00:00:00Z", "it is not a valid date and time"},
      {"0000-01-01T00:00:00Z", "it is not a valid date and time"},
      {"2012-03-31T24:00:00Z", "it is not a valid date and time"},
      {"2012-03-31T07:26:60Z", "it is not a valid date and time"},
      {"2012-3-31T07:26:07Z", "it is not a time such as 2012-03-31T07:26:07+09:00"},
      {"2012-03-31 07:26:07Z", "it is not a time such as 2012-03-31T07:26:07+09:00"},
      {"2012-03-31T07:26:07.Z", "it is not a time such as 2012-03-31T07:26:07+09:00"},
      {"2012-03-31T07:26:07+0900", "it is not a time such as 2012-03-31T07:26:07+09:00"},
      {"2012-03-31T07:26:07Z ", "it is not a time such as 2012-03-31T07:26:07+09:00"},
      {"", "it is not a time such as 2012-03-31T07:26:07+09:00"},
  };
  for (const Case &c : cases) {
    fiap::TimeParts parts;
    std::string why;
    EXPECT_EQ(fiap::parseTime(c.text, parts, why), c.why[0] == '\0') << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

std::vector<CsvParser::Record> parseInPieces(const std::string &text, std::size_t piece, bool &ok,
                                             CsvParser &parser) {
  std::vector<CsvParser::Record> records;
  ok = true;
  for (std::size_t at = 0; ok && at < text.size(); at += piece) {
    ok = parser.feed(text.data() + at, std::min(piece, text.size() - at), records);
  }
  if (ok) ok = parser.finish(records);
  return records;
}

TEST(CsvParser, SplitsRecordsWhereverThePiecesEnd) {
  using Fields = std::vector<std::string>;
  struct Case {
    std::string text;
    std::vector<std::pair<long, Fields>> records;  // each record's first line and fields
  } cases[] = {
      {"a,b\r\nc,d\r\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"a,b\nc,d", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"a\rb\r", {{1, {"a"}}, {2, {"b"}}}},
      {"\"x,\"\"y\"\"\r\nz\",2\r\nnext,\r\n", {{1, {"x,\"y\"\r\nz", "2"}}, {3, {"next", ""}}}},
      {"\r\n\r\na\r\n\r\n", {{3, {"a"}}}},
      {"\xEF\xBB\xBFpoint_id,time\r\n", {{1, {"point_id", "time"}}}},
      {"\xEF\xBBx\n", {{1, {"\xEF\xBBx"}}}},
      {"a\"b,\"\"\n", {{1, {"a\"b", ""}}}},
      {",\n\"\"\n", {{1, {"", ""}}, {2, {""}}}},
      // A line end inside quotes, then text: each line is counted once.
      {"\"\ra\n\"\re", {{1, {"\ra\n"}}, {4, {"e"}}}},
      {"", {}},
  };
  for (const Case &c : cases) {
    for (std::size_t piece = 1; piece <= c.text.size() + 1; ++piece) {
      CsvParser parser;
      bool ok;
      std::vector<CsvParser::Record> records = parseInPieces(c.text, piece, ok, parser);
      ASSERT_TRUE(ok) << c.text << ": " << parser.error();
      ASSERT_EQ(records.size(), c.records.size()) << c.text << " in pieces of " << piece;
      for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].line, c.records[i].first) << c.text;
        EXPECT_EQ(records[i].fields, c.records[i].second) << c.text << " in pieces of " << piece;
      }
    }
  }
}

TEST(CsvParser, NamesTheLineOfWhatItCannotRead) {
  struct Case {
    std::string text;
    long line;
    const char *error;
  } cases[] = {
      {"a\n\"b\nc", 2, "a quoted field is not closed at the end of the input"},
      {"a\nb\n\"c\"d\n", 3, "a quoted field goes on after its closing quote"},
      {"a\n0123456789x\n", 2, "a field is longer than 10 bytes"},
  };
  for (const Case &c : cases) {
    CsvParser parser(10);
    bool ok;
    parseInPieces(c.text, 1, ok, parser);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_EQ(parser.errorLine(), c.line) << c.text;
    EXPECT_EQ(parser.error(), c.error) << c.text;
  }
}

TEST(XmlText, NamesWhatXmlCannotCarry) {
  struct Case {
    std::string text;
    const char *problem;
  } cases[] = {
      {"plain <&> \t\r\n 日本 \xF0\x9F\x98\x80", ""},
      {"ab\x01", "U+0001 at character 3, which XML 1.0 cannot carry"},
      {std::string("a\0b", 3), "U+0000 at character 2, which XML 1.0 cannot carry"},
      {"\xEF\xBF\xBE", "U+FFFE at character 1, which XML 1.0 cannot carry"},
      {"x\xFF", "a byte that is not UTF-8 at character 2"},
      {"\xC3", "a byte that is not UTF-8 at character 1"},
      {"\xC0\xAF", "a byte that is not UTF-8 at character 1"},
      {"\xE0\x80\xAF", "a byte that is not UTF-8 at character 1"},
      {"\xED\xA0\x80", "a byte that is not UTF-8 at character 1"},
      {"\xF4\x90\x80\x80", "a byte that is not UTF-8 at character 1"},
  };
  for (const Case &c : cases) EXPECT_EQ(fiap::xmlTextProblem(c.text), c.problem);
}

// Collects the points and values of a write request as an XML reader sees
// them: what the storage will store.
class WriteCollector : public fiap::xml::Handler {
 public:
  void startElement(const fiap::xml::Name &name, const std::vector<fiap::xml::Attribute> &attributes) override {
    inValue_ = name.local == "value";
    for (const auto &a : attributes) {
      if (name.local == "point" && a.name.local == "id") point_ = a.value;
      if (inValue_ && a.name.local == "time") readings.push_back(Reading{point_, a.value, ""});
    }
  }
  void endElement() override { inValue_ = false; }
  void text(const char *data, std::size_t size) override {
    if (inValue_) readings.back().value.append(data, size);
  }
  std::vector<Reading> readings;

 private:
  std::string point_;
  bool inValue_ = false;
};

TEST(WriteRequest, GivesEveryIdAndValueBackExactly) {
  std::vector<Reading> readings = {
      {"p<&>\"'", "2012-03-31T07:26:07+09:00", "<&>\"'"},
      {"p<&>\"'", "2012-03-31T07:26:08+09:00", "cr\rcrlf\r\nlf\ntab\t"},
      {"id\twith\r\nbreaks", "2012-03-31T07:26:07+09:00", " spaces kept "},
      {"日本", "2012-03-31T07:26:07Z", "]]> 語"},
      {"p<&>\"'", "2012-03-31T07:26:09+09:00", ""},
  };
  fiap::WriteRequest request;
  for (const Reading &r : readings) {
    std::size_t expected = request.sizeWith(r.pointId, r.time, r.value);
    request.add(r.pointId, r.time, r.value);
    EXPECT_EQ(request.size(), expected);
    EXPECT_EQ(request.body().size(), request.size());
  }
  WriteCollector collector;
  std::unique_ptr<fiap::xml::Reader> reader = fiap::xml::makeReader(collector);
  std::string body = request.body();
  ASSERT_TRUE(reader->feed(body.data(), body.size(), true)) << reader->error();
  ASSERT_EQ(collector.readings.size(), readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(collector.readings[i].pointId, readings[i].pointId);
    EXPECT_EQ(collector.readings[i].time, readings[i].time);
    EXPECT_EQ(collector.readings[i].value, readings[i].value);
  }
  EXPECT_EQ(request.count(), readings.size());
  request.clear();
  EXPECT_EQ(request.count(), 0u);
  EXPECT_EQ(request.body().find("<point"), std::string::npos);
}

TEST(WriteRequest, TakeHandsOverTheBodyAndKeepsTheRoom) {
  // A sender hands the same string back each time: the two bodies take
  // turns in the room reserved once.
  const std::size_t room = 64 * 1024;
  fiap::WriteRequest request;
  request.reserve(room);
  std::string sent;
  sent.reserve(room);
  for (int batch = 0; batch < 3; ++batch) {
    std::string time = "2012-03-31T07:26:0" + std::to_string(batch) + "+09:00";
    request.add("p", time, "v" + std::to_string(batch));
    fiap::WriteRequest fresh;
    fresh.add("p", time, "v" + std::to_string(batch));
    request.take(sent);
    EXPECT_EQ(sent, fresh.body()) << "batch " << batch;
    EXPECT_EQ(request.count(), 0u);
    EXPECT_EQ(request.body().find("<point"), std::string::npos);
    EXPECT_GE(sent.capacity(), room);
  }
  request.add("p", "2012-03-31T07:26:09+09:00", "last");
  request.take(sent);  // the room the last batch was built in comes back
  EXPECT_GE(sent.capacity(), room);
}

TEST(QueryRequest, CarriesTheRangeTheSelectAndTheCursor) {
  fiap::Query query;
  query.points = {"a\"b", "c"};
  query.from = "2012-03-01T00:00:00+09:00";
  query.to = "2012-04-01T00:00:00+09:00";
  query.select = fiap::Query::kLatest;
  query.acceptableSize = 500;
  std::string body = fiap::queryRequest(query, "id-1", "1/00000001");
  EXPECT_NE(body.find("<query id=\"id-1\" type=\"storage\" acceptableSize=\"500\" cursor=\"1/00000001\">"),
            std::string::npos) << body;
  EXPECT_NE(body.find("<key id=\"a&quot;b\" attrName=\"time\" gteq=\"2012-03-01T00:00:00+09:00\" "
                      "lt=\"2012-04-01T00:00:00+09:00\" select=\"maximum\"/><key id=\"c\""),
            std::string::npos) << body;
  query.select = fiap::Query::kEarliest;
  query.from.clear();
  body = fiap::queryRequest(query, "id-1", "");
  EXPECT_EQ(body.find("cursor="), std::string::npos);
  EXPECT_EQ(body.find("gteq="), std::string::npos);
  EXPECT_NE(body.find("select=\"minimum\""), std::string::npos);
  std::string id = fiap::newQueryId();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, fiap::newQueryId());
}

const char kQueryAnswerHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
    "<ns2:queryRS xmlns:ns2=\"http://soap.fiap.org/\"><transport xmlns=\"http://gutp.jp/fiap/2009/11/\">";
const char kQueryAnswerTail[] = "</transport></ns2:queryRS></soapenv:Body></soapenv:Envelope>\n";

std::string queryAnswer(const std::string &transport) { return kQueryAnswerHead + transport + kQueryAnswerTail; }

TEST(AnswerReader, ReadsAnswersInAnyPieces) {
  struct Case {
    std::string answer;
    fiap::AnswerReader::State state;
    std::vector<Reading> readings;
    std::string cursor, errorType, errorText;
    std::string problem;  // for kMalformed, how it begins
  } cases[] = {
      {queryAnswer("<header><OK/><query id=\"q\" cursor=\"0/0000001\"><key id=\"T\" attrName=\"time\"/></query>"
                   "</header><body><point id=\"T&amp;\"><value time=\"2012-03-31T07:26:07.000+09:00\">-5.87</value>"
                   "<value time=\"t2\">a&lt;b&#13;c\n</value></point><pointSet id=\"s\"><point id=\"U\">"
                   "<value time=\"t3\"></value></point></pointSet></body>"),
       fiap::AnswerReader::kOk,
       {{"T&", "2012-03-31T07:26:07.000+09:00", "-5.87"}, {"T&", "t2", "a<b\rc\n"}, {"U", "t3", ""}},
       "0/0000001", "", "", ""},
      {queryAnswer("<header><error type=\"POINT_NOT_FOUND\">point X has no readings</error>"
                   "<query id=\"q\"/></header>"),
       fiap::AnswerReader::kError, {}, "", "POINT_NOT_FOUND", "point X has no readings", ""},
      {"<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
       "<f:dataRS xmlns:f=\"http://soap.fiap.org/\"><t:transport xmlns:t=\"http://gutp.jp/fiap/2009/11/\">"
       "<t:header><t:OK/></t:header></t:transport></f:dataRS></s:Body></s:Envelope>",
       fiap::AnswerReader::kOk, {}, "", "", "", ""},
      // A FIAP element outside the FIAP namespace is not one.
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
       "<f:dataRS xmlns:f=\"http://soap.fiap.org/\"><transport><header><OK/></header></transport>"
       "</f:dataRS></s:Body></s:Envelope>",
       fiap::AnswerReader::kMalformed, {}, "", "", "", "the answer holds neither OK nor an error in a FIAP header"},
      {"<html>busy</html>", fiap::AnswerReader::kMalformed, {}, "", "", "", "the answer is not a SOAP envelope"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><x/>", fiap::AnswerReader::kMalformed, {}, "", "", "",
       "the answer is not well-formed XML: a document type declaration, which this reader does not accept"},
      {queryAnswer("<header><OK/></header><body><point id=\"T\"><value time=\"t\">1<b/></value></point></body>"),
       fiap::AnswerReader::kMalformed, {}, "", "", "", "markup inside a value of point T"},
      {queryAnswer("<header><OK/></header><body><point id=\"T\"><value>1</value></point></body>"),
       fiap::AnswerReader::kMalformed, {}, "", "", "", "a value of point T has no time"},
      {std::string(kQueryAnswerHead) + "<header><OK/></header><body>", fiap::AnswerReader::kMalformed, {}, "", "", "",
       "the answer is not well-formed XML: "},
  };
  for (const Case &c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(7), c.answer.size()}) {
      std::vector<Reading> readings;
      fiap::AnswerReader reader([&](const Reading &r) {
        readings.push_back(r);
        return true;
      });
      for (std::size_t at = 0; at < c.answer.size(); at += piece) {
        reader.feed(c.answer.data() + at, std::min(piece, c.answer.size() - at), false);
      }
      ASSERT_EQ(reader.feed("", 0, true), c.state) << c.answer << "\n" << reader.problem();
      EXPECT_EQ(reader.cursor(), c.cursor);
      EXPECT_EQ(reader.errorType(), c.errorType);
      EXPECT_EQ(reader.errorText(), c.errorText);
      // The parser's own words follow the problems it finds.
      EXPECT_EQ(reader.problem().substr(0, c.problem.size()), c.problem);
      EXPECT_EQ(reader.problem().empty(), c.problem.empty());
      if (c.state == fiap::AnswerReader::kOk) {
        ASSERT_EQ(readings.size(), c.readings.size());
        for (std::size_t i = 0; i < readings.size(); ++i) {
          EXPECT_EQ(readings[i].pointId, c.readings[i].pointId);
          EXPECT_EQ(readings[i].time, c.readings[i].time);
          EXPECT_EQ(readings[i].value, c.readings[i].value);
        }
      }
    }
  }
}

// An answer that never ends a piece of markup stops the reader at a bound,
// named, instead of growing it (a stand-in's <point id="AAAA... took fiap
// to 1.06 GB before expat stopped).
TEST(AnswerReader, StopsAtItsBoundsAndNamesWhatIsTooLarge) {
  const std::string head = std::string(kQueryAnswerHead) + "<header><OK/></header><body>";
  std::string manyAttributes = "<point";
  for (int i = 0; i < 70; ++i) manyAttributes += " a" + std::to_string(i) + "=\"1\"";
  std::string utf16;
  for (char c : std::string("<point id=\"")) utf16 += std::string(1, c) + '\0';
  struct Case {
    const char *name;
    std::string start;  // then `fill` without end
    std::string fill;
    std::size_t bound;
    std::string problem;
  } cases[] = {
      {"attribute value", head + "<point id=\"", "A", 4u << 20, "it holds an attribute value longer than 4 MiB (id of <point>)"},
      {"attributes", head + manyAttributes, " b=\"1\"", 4096, "it holds more than 64 attributes in one element (<point>)"},
      {"spaces in a tag", head + "<point id=\"p\"", " ", 8u << 20, "it holds a start tag longer than 8 MiB (<point>)"},
      {"element name", head + "<point", "A", 1024, "it holds an element name longer than 1 KiB (<pointAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA...)"},
      {"attribute name", head + "<point i", "d", 1024, "it holds an attribute name longer than 1 KiB (iddddddddddddddddddddddddddddddddddddddd... of <point>)"},
      {"end tag", head + "<point id=\"p\"></point", " ", 8u << 20, "it holds an end tag longer than 8 MiB"},
      {"comment", head + "<!--", "A", 1u << 20, "it holds a comment longer than 1 MiB"},
      {"processing instruction", head + "<?x ", "A", 1u << 20, "it holds a processing instruction longer than 1 MiB"},
      {"reference", head + "<point id=\"p\"><value time=\"t\">&", "a", 1024, "it holds a reference longer than 1 KiB"},
      // Text goes on to the reader as it comes, which bounds a value itself.
      {"value", head + "<point id=\"p\"><value time=\"t\">", "A", 16u << 20, "a value of the answer is longer than 16 MiB"},
      {"UTF-16", std::string("\xFF\xFE") + utf16, std::string("A\0", 2), 8u << 20,
       "it holds an attribute value longer than 4 MiB (id of <point>)"},
      {"document", head + "<point id=\"p\"><value time=\"t\">1</value></point>",
       "<a/>" + std::string(1000000, 'x'), 256u << 20, "it holds more than 256 MiB in all"},
  };
  for (const Case &c : cases) {
    fiap::AnswerReader reader;
    fiap::AnswerReader::State state = reader.feed(c.start.data(), c.start.size(), false);
    std::string piece;
    while (piece.size() < 64 * 1024) piece += c.fill;
    // Fed on to twice its bound: far past it, never without end.
    std::size_t fed = c.start.size();
    while (state == fiap::AnswerReader::kReading && fed < 2 * c.bound) {
      state = reader.feed(piece.data(), piece.size(), false);
      fed += piece.size();
    }
    EXPECT_EQ(state, fiap::AnswerReader::kMalformed) << c.name << ": still reading after " << fed << " bytes";
    EXPECT_EQ(reader.problem(), c.problem) << c.name;
  }
}

TEST(AnswerReader, TakesWhatFitsItsBounds) {
  // An id, names and a value at their bounds, with 64 attributes.
  std::string id(4u << 20, 'i'), attributes;
  for (int i = 0; i < 61; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
  std::string name(1024 - 2, 'n');
  std::string answer = queryAnswer("<header><OK/></header><body><point id=\"" + id + "\"" + attributes +
                                   " xmlns:n=\"urn:x\" n:" + name + "=\"1\"><value time=\"t\">" +
                                   std::string(16u << 20, 'v') + "</value></point></body>");
  std::vector<Reading> readings;
  fiap::AnswerReader reader([&](const Reading &r) {
    readings.push_back(r);
    return true;
  });
  for (std::size_t at = 0; at < answer.size(); at += 65536) {
    reader.feed(answer.data() + at, std::min<std::size_t>(65536, answer.size() - at), false);
  }
  ASSERT_EQ(reader.feed("", 0, true), fiap::AnswerReader::kOk) << reader.problem();
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].pointId, id);
  EXPECT_EQ(readings[0].value.size(), 16u << 20);
}

TEST(AnswerReader, StopsWhenItsSinkSaysSo) {
  std::string answer = queryAnswer(
      "<header><OK/></header><body><point id=\"T\"><value time=\"a\">1</value><value time=\"b\">2</value>"
      "</point></body>");
  int taken = 0;
  fiap::AnswerReader reader([&](const Reading &) { return ++taken < 1; });
  EXPECT_EQ(reader.feed(answer.data(), answer.size(), true), fiap::AnswerReader::kStopped);
  EXPECT_EQ(taken, 1);
}

TEST(ServiceUrl, AddsThePathOnlyWhereThereIsNone) {
  EXPECT_EQ(fiap::serviceUrl("http://h:1"), "http://h:1/axis2/services/FIAPStorage");
  EXPECT_EQ(fiap::serviceUrl("http://h:1/"), "http://h:1/axis2/services/FIAPStorage");
  EXPECT_EQ(fiap::serviceUrl("https://[::1]:8443"), "https://[::1]:8443/axis2/services/FIAPStorage");
  EXPECT_EQ(fiap::serviceUrl("http://h/other/path"), "http://h/other/path");
}

}  // namespace
