// A namespace-aware XML reader fed piece by piece: bytes in, events out.
// The FIAP answer reader stands on it; CMake picks the parser behind it.
#ifndef FIAP_XML_READER_H
#define FIAP_XML_READER_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fiap {
namespace xml {

struct Name {
  std::string space;  // the namespace URI, empty for none
  std::string local;
};

struct Attribute {
  Name name;
  std::string value;  // with references replaced and whitespace normalised
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void startElement(const Name &name, const std::vector<Attribute> &attributes) = 0;
  virtual void endElement() = 0;
  // Character data of the current element, in one or more pieces, UTF-8.
  virtual void text(const char *data, std::size_t size) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads the next piece of the document; `last` ends it. False once the
  // document is not well-formed, holds a document type declaration (which
  // could declare entities), or passes a bound of xml_bounds.h: error()
  // says why, and for a bound, tooLarge() is true and error() names what
  // is too large ("an attribute value longer than 4 MiB (id of <point>)").
  virtual bool feed(const char *data, std::size_t size, bool last) = 0;
  virtual std::string error() const = 0;
  virtual bool tooLarge() const = 0;
};

std::unique_ptr<Reader> makeReader(Handler &handler);

}  // namespace xml
}  // namespace fiap

#endif
