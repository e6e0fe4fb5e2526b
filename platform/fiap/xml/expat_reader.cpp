// The XML reader over expat, with its namespace processing.
#include <expat.h>

#include <climits>
#include <cstring>

#include "xml_bounds.h"
#include "xml_reader.h"

namespace fiap {
namespace xml {
namespace {

// expat joins a namespace URI and a local name with this byte; a byte that
// no XML name or URI reference holds.
const char kSeparator = '\x01';

Name splitName(const XML_Char *joined) {
  const char *separator = std::strchr(joined, kSeparator);
  if (separator == nullptr) return Name{std::string(), joined};
  return Name{std::string(joined, separator), separator + 1};
}

class ExpatReader : public Reader {
 public:
  explicit ExpatReader(Handler &handler) : handler_(handler) {
    parser_ = XML_ParserCreateNS(nullptr, kSeparator);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ExpatReader::onStart, &ExpatReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &ExpatReader::onText);
    XML_SetStartDoctypeDeclHandler(parser_, &ExpatReader::onDoctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~ExpatReader() override { XML_ParserFree(parser_); }

  bool feed(const char *data, std::size_t size, bool last) override {
    if (!error_.empty()) return false;
    // Checked before expat sees the bytes: expat keeps a tag until it ends.
    // What came before the bound is read, as it would have been in smaller
    // pieces; a fault in it is told first.
    if (!bounds_.feed(data, size)) {
      if (bounds_.accepted() > 0 && !feedParser(data, bounds_.accepted(), false)) return false;
      error_ = bounds_.error();
      tooLarge_ = true;
      return false;
    }
    return feedParser(data, size, last);
  }

  std::string error() const override { return error_; }
  bool tooLarge() const override { return tooLarge_; }

 private:
  bool feedParser(const char *data, std::size_t size, bool last) {
    // expat takes an int length; a larger piece goes in parts.
    while (size > static_cast<std::size_t>(INT_MAX / 2)) {
      if (!parse(data, INT_MAX / 2, false)) return false;
      data += INT_MAX / 2;
      size -= INT_MAX / 2;
    }
    return parse(data, size, last);
  }

  bool parse(const char *data, std::size_t size, bool last) {
    if (XML_Parse(parser_, data, static_cast<int>(size), last ? 1 : 0) == XML_STATUS_OK) return true;
    if (error_.empty()) {
      error_ = std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
    }
    return false;
  }

  static void onStart(void *user, const XML_Char *name, const XML_Char **attributes) {
    ExpatReader *self = static_cast<ExpatReader *>(user);
    self->attributes_.clear();
    for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
      self->attributes_.push_back(Attribute{splitName(a[0]), a[1]});
    }
    self->handler_.startElement(splitName(name), self->attributes_);
  }

  static void onEnd(void *user, const XML_Char *) { static_cast<ExpatReader *>(user)->handler_.endElement(); }

  static void onText(void *user, const XML_Char *data, int size) {
    static_cast<ExpatReader *>(user)->handler_.text(data, static_cast<std::size_t>(size));
  }

  static void onDoctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    ExpatReader *self = static_cast<ExpatReader *>(user);
    self->error_ = "a document type declaration, which this reader does not accept";
    XML_StopParser(self->parser_, XML_FALSE);
  }

  Handler &handler_;
  XML_Parser parser_;
  std::vector<Attribute> attributes_;
  Bounds bounds_;
  std::string error_;
  bool tooLarge_ = false;
};

}  // namespace

std::unique_ptr<Reader> makeReader(Handler &handler) { return std::unique_ptr<Reader>(new ExpatReader(handler)); }

}  // namespace xml
}  // namespace fiap
