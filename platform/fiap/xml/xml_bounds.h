// Bounds on what one document can make a reader hold, checked on its bytes
// before the parser sees them. A parser keeps a piece of markup (a start
// tag with its attributes, a comment) until it ends, and XmlLite keeps the
// whole document: without these bounds a sender that never ends an
// attribute value makes the reader grow until memory runs out.
#ifndef FIAP_XML_BOUNDS_H
#define FIAP_XML_BOUNDS_H

#include <cstddef>
#include <string>

namespace fiap {
namespace xml {

// A name: an element's or an attribute's (prefix and local part), or the
// name in an entity or character reference.
const std::size_t kMaxNameBytes = 1024;
// One attribute value, as written. The storage takes requests of up to
// 4 MiB by default and escapes no more than fiap's requests do, so an id
// that fiap could store there fits.
const std::size_t kMaxAttributeValueBytes = 4u << 20;
// Attributes of one element, namespace declarations among them.
const std::size_t kMaxAttributes = 64;
// One tag, from its "<" to its ">", all its attributes and spaces within.
const std::size_t kMaxTagBytes = 8u << 20;
// A comment, a processing instruction (the XML declaration among them) or
// a declaration such as a document type's.
const std::size_t kMaxMarkupBytes = 1u << 20;
// The whole document.
const std::size_t kMaxDocumentBytes = 256u << 20;

// Text is not bounded here but as a whole: a parser hands it on as it
// comes, and the answer reader bounds a value's text itself.
//
// Follows a document's markup byte by byte, in any encoding in which the
// characters < > & " ' = / ? ! - [ ] ; and white space are the bytes of
// ASCII (UTF-8, ASCII, ISO-8859-n), and in UTF-16, told by its first bytes.
// It checks sizes only; well-formedness is the parser's.
class Bounds {
 public:
  // False once a bound is passed, for good: error() names what, and
  // accepted() is how many bytes of this piece came before it, which a
  // parser may still read.
  bool feed(const char *data, std::size_t size);
  const std::string &error() const { return error_; }
  std::size_t accepted() const { return accepted_; }

 private:
  enum State {
    kText, kReference, kOpen, kBang, kComment, kCdata, kDeclaration, kInstruction, kEndTag,
    kElementName, kInTag, kAttributeName, kAfterName, kAfterEquals, kValue
  };
  bool unit(unsigned c);
  bool step(unsigned c);
  bool fail(const std::string &what);
  static void keep(std::string &name, unsigned c);

  State state_ = kText;
  std::size_t total_ = 0;
  // UTF-16: 0 not yet known, 1 no, 2 big-endian, 3 little-endian.
  int wide_ = 0;
  unsigned char first_[2] = {0, 0};
  std::size_t firstCount_ = 0;
  int pendingByte_ = -1;  // UTF-16: the first byte of a unit
  std::size_t unitBytes_ = 1;
  // Bytes of the tag, the markup, the name and the value being read.
  std::size_t tag_ = 0, name_ = 0, value_ = 0, attributes_ = 0;
  unsigned quote_ = 0;
  // How the markup began ("<!--", "<![CDATA["), and how many of its
  // closing characters ("-->", "]]>", "?>") came last.
  std::string opening_;
  std::size_t closing_ = 0;
  // The element's and the attribute's names, their beginnings, for messages.
  std::string element_, attribute_;
  std::string error_;
  std::size_t accepted_ = 0;
};

}  // namespace xml
}  // namespace fiap

#endif
