/*
 * Enforces size bounds on an XML document byte by byte before the reader's parser takes it. feed()
 * takes the document in pieces of any size and settles from the first two bytes whether characters
 * are single bytes or UTF-16 code units in either order. It hands each character to unit(), which
 * charges its size to the current tag or markup, and then to step(), a state machine over text,
 * references, tags, attributes, comments, CDATA, instructions and declarations. All state, the
 * chosen encoding included, persists between calls. The first failure is kept and stops every
 * later call, and accepted() gives the bytes of the failing piece before the offending character.
 */
#include "xml_bounds.h"

#include <algorithm>

namespace fiap {
namespace xml {
namespace {

// The names in messages: their first characters, printable ASCII only (a
// sender's bytes must not reach a terminal as control codes).
const std::size_t kShownName = 40;

// Chooses the largest unit that divides the amount exactly: 65536 gives "64 KiB", 2097152 gives "2
// MiB", and 1000 gives "1000 bytes".
std::string amount(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The four characters XML counts as white space.
bool isSpace(unsigned c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isQuote(unsigned c) { return c == '"' || c == '\''; }

}  // namespace

// Adds at most 40 characters, showing each one outside printable ASCII as '?', then "..." once: at
// 40 the suffix makes 43, and from then on neither branch holds.
void Bounds::keep(std::string &name, unsigned c) {
  if (name.size() < kShownName) name += c >= 0x21 && c <= 0x7E ? static_cast<char>(c) : '?';
  if (name.size() == kShownName) name += "...";
}

// Returns false so that callers can write return fail(...).
bool Bounds::fail(const std::string &what) {
  error_ = what;
  return false;
}

bool Bounds::feed(const char *data, std::size_t size) {
  accepted_ = 0;
  if (!error_.empty()) return false;
  // Only the bytes that still fit the document bound are scanned; if the piece went past it, the
  // call fails after the loop.
  std::size_t room = kMaxDocumentBytes - total_;
  std::size_t take = size > room ? room : size;
  total_ += take;
  for (std::size_t i = 0; i < take; ++i) {
    unsigned char byte = static_cast<unsigned char>(data[i]);
    bool passed = false;
    std::size_t back = unitBytes_;  // where the character just read began
    if (wide_ == 0) {
      // UTF-16 shows in its first two bytes: a byte order mark, or "<"
      // with a zero byte before or after it.
      first_[firstCount_++] = byte;
      if (firstCount_ < 2) continue;
      unsigned a = first_[0], b = first_[1];
      // FE FF or 00 3C means big-endian UTF-16 (wide_ 2), FF FE or 3C 00 means little-endian (3),
      // and anything else means single bytes (1). The two bytes may come in separate calls, since
      // firstCount_ persists.
      if ((a == 0xFE && b == 0xFF) || (a == 0 && b == '<')) {
        wide_ = 2;
      } else if ((a == 0xFF && b == 0xFE) || (a == '<' && b == 0)) {
        wide_ = 3;
      } else {
        wide_ = 1;
      }
      // Both buffered bytes belong to this check, so a failure on them accepts neither. min()
      // below keeps the count from going negative when the first byte came in an earlier piece.
      back = 2;
      if (wide_ == 1) {
        passed = !unit(a) || !unit(b);
      } else {
        unitBytes_ = 2;
        passed = !unit(wide_ == 2 ? (a << 8) | b : (b << 8) | a);
      }
    } else if (wide_ == 1) {
      // Text and attribute values, most of a document, in runs.
      if (state_ == kText || state_ == kValue) {
        // Text costs nothing, so it is skipped to the next '<' or '&'; a value is skipped to its
        // quote and charged in bulk.
        std::size_t end = i;
        if (state_ == kText) {
          while (end < take && data[end] != '<' && data[end] != '&') ++end;
        } else {
          while (end < take && static_cast<unsigned char>(data[end]) != quote_) ++end;
          // Up to the bounds; the byte after the room, if any, passes one.
          std::size_t room = std::min(kMaxAttributeValueBytes - value_, kMaxTagBytes - tag_);
          // For example, with 10 bytes of room and 50 bytes before the quote, end stops 10 bytes
          // in, and the 11th byte goes through unit(), which finds a bound passed.
          if (end - i > room) end = i + room;
          tag_ += end - i;
          value_ += end - i;
        }
        i = end;
        if (i == take) break;
        byte = static_cast<unsigned char>(data[i]);
      }
      passed = !unit(byte);
    } else if (pendingByte_ < 0) {
      // The first byte of a UTF-16 code unit waits, possibly into the next piece.
      pendingByte_ = byte;
    } else {
      unsigned a = static_cast<unsigned>(pendingByte_);
      pendingByte_ = -1;
      passed = !unit(wide_ == 2 ? (a << 8) | byte : (byte << 8) | a);
    }
    if (passed) {
      // For a single byte, back is 1, so accepted is i, the bytes before the offending one; for a
      // UTF-16 unit, it is where the unit's pair began.
      accepted_ = i + 1 - std::min(back, i + 1);
      return false;
    }
  }
  accepted_ = take;
  if (take < size) return fail("more than " + amount(kMaxDocumentBytes) + " in all");
  return true;
}

bool Bounds::unit(unsigned c) {
  // Text, references and CDATA add nothing to tag_, so CDATA has only the document's bound. Markup
  // and tags are charged here before step() sees the character, so a tag's closing '>' counts
  // toward its bound.
  switch (state_) {
    case kText:
    case kReference:
    case kCdata:
      break;
    case kComment:
    case kInstruction:
    case kDeclaration:
    case kBang:
      tag_ += unitBytes_;
      if (tag_ > kMaxMarkupBytes) {
        const char *what = state_ == kComment       ? "a comment"
                           : state_ == kInstruction ? "a processing instruction"
                                                    : "a declaration";
        return fail(std::string(what) + " longer than " + amount(kMaxMarkupBytes));
      }
      break;
    default:
      tag_ += unitBytes_;
      if (tag_ > kMaxTagBytes) {
        if (state_ == kEndTag) return fail("an end tag longer than " + amount(kMaxTagBytes));
        return fail("a start tag longer than " + amount(kMaxTagBytes) + " (<" + element_ + ">)");
      }
  }
  return step(c);
}

// One character of the document, its size already counted.
bool Bounds::step(unsigned c) {
  switch (state_) {
    case kText:
      if (c == '<') {
        state_ = kOpen;
        // The '<' is counted here, since kText charged nothing for it.
        tag_ = unitBytes_;
      } else if (c == '&') {
        state_ = kReference;
        name_ = 0;
      }
      return true;
    case kReference:
      // What is not a name ends it: the parser tells whether it was one.
      if (c == ';' || c == '<' || c == '&' || isSpace(c)) {
        state_ = kText;
        // A ';' is consumed, and any other delimiter is handed back to kText, so "&amp<" opens a
        // tag.
        return c == ';' || step(c);
      }
      name_ += unitBytes_;
      if (name_ > kMaxNameBytes) return fail("a reference longer than " + amount(kMaxNameBytes));
      return true;
    case kOpen:
      if (c == '/') {
        state_ = kEndTag;
      } else if (c == '?') {
        state_ = kInstruction;
        closing_ = 0;
      } else if (c == '!') {
        state_ = kBang;
        opening_ = "<!";
      } else {
        state_ = kElementName;
        element_.clear();
        attributes_ = 0;
        name_ = 0;
        // This character is the name's first, so it is handed on to kElementName.
        return step(c);
      }
      return true;
    case kBang: {
      opening_ += static_cast<char>(c & 0xFF);
      static const std::string kCommentOpen = "<!--", kCdataOpen = "<![CDATA[";
      // Characters collect until the opening is "<!--" or "<![CDATA[", or until it stops being a
      // prefix of either, as "<!D" does, which then becomes a declaration.
      if (opening_ == kCommentOpen || opening_ == kCdataOpen) {
        state_ = opening_ == kCommentOpen ? kComment : kCdata;
        closing_ = 0;
      } else if (kCommentOpen.compare(0, opening_.size(), opening_) != 0 &&
                 kCdataOpen.compare(0, opening_.size(), opening_) != 0) {
        state_ = kDeclaration;
        return step(c);
      }
      return true;
    }
    case kComment:
    case kCdata: {
      unsigned dash = state_ == kComment ? '-' : ']';
      // closing_ counts the dashes (or ']') just before, so "-->" ends a comment and so does
      // "--->". The dashes of "<!--" are not counted, so "<!-->" does not end it.
      if (c == '>' && closing_ >= 2) {
        state_ = kText;
      } else {
        closing_ = c == dash ? closing_ + 1 : 0;
      }
      return true;
    }
    case kInstruction:
      // closing_ is 1 only right after a '?', so "?>" ends the instruction.
      if (c == '>' && closing_ == 1) state_ = kText;
      closing_ = c == '?' ? 1 : 0;
      return true;
    case kDeclaration:
    case kEndTag:
      if (c == '>') state_ = kText;
      return true;
    case kElementName:
      if (isSpace(c) || c == '/' || c == '>') {
        state_ = kInTag;
        return step(c);
      }
      keep(element_, c);
      name_ += unitBytes_;
      if (name_ > kMaxNameBytes) return fail("an element name longer than " + amount(kMaxNameBytes) + " (<" + element_ + ")");
      return true;
    case kInTag:
      if (c == '>') {
        state_ = kText;
      } else if (isQuote(c)) {
        // Not well-formed; the parser says so. Read as a value meanwhile.
        state_ = kValue;
        quote_ = c;
        value_ = 0;
      } else if (c == '=') {
        state_ = kAfterEquals;
      } else if (!isSpace(c) && c != '/') {
        // attributes_ is reset in kOpen, so the count is per element: <a x="1" y="2"> counts 2.
        if (++attributes_ > kMaxAttributes) {
          return fail("more than " + std::to_string(kMaxAttributes) + " attributes in one element (<" + element_ + ">)");
        }
        state_ = kAttributeName;
        attribute_.clear();
        name_ = 0;
        return step(c);
      }
      return true;
    case kAttributeName:
      if (c == '=') {
        state_ = kAfterEquals;
      } else if (isSpace(c)) {
        state_ = kAfterName;
      } else if (c == '>' || c == '/' || isQuote(c)) {
        // A delimiter ends the name and is read again in kInTag.
        state_ = kInTag;
        return step(c);
      } else {
        keep(attribute_, c);
        name_ += unitBytes_;
        if (name_ > kMaxNameBytes) {
          return fail("an attribute name longer than " + amount(kMaxNameBytes) + " (" + attribute_ + " of <" +
                      element_ + ">)");
        }
      }
      return true;
    case kAfterName:
      if (c == '=') {
        state_ = kAfterEquals;
      } else if (!isSpace(c)) {
        state_ = kInTag;
        return step(c);
      }
      return true;
    case kAfterEquals:
      if (isQuote(c)) {
        state_ = kValue;
        quote_ = c;
        value_ = 0;
      } else if (!isSpace(c)) {
        // An unquoted value; the parser reports it, and meanwhile it is read as tag text.
        state_ = kInTag;
        return step(c);
      }
      return true;
    case kValue:
      // Only the quote that opened the value closes it; the other kind of quote is part of the
      // value.
      if (c == quote_) {
        state_ = kInTag;
        return true;
      }
      value_ += unitBytes_;
      if (value_ > kMaxAttributeValueBytes) {
        return fail("an attribute value longer than " + amount(kMaxAttributeValueBytes) + " (" + attribute_ +
                    " of <" + element_ + ">)");
      }
      return true;
  }
  return true;
}

}  // namespace xml
}  // namespace fiap
