/*
 * Builds the SOAP request texts the library sends: a write whose values are grouped under point
 * elements, and a query with one key per point. WriteRequest keeps its body without the closing
 * tags, so its exact final size is known after each add, and sizeWith can tell whether the next
 * value still fits. take hands over the finished text and leaves an empty request that reuses the
 * buffer. All caller text goes through the escaping helpers, and xmlTextProblem tells beforehand
 * whether a text can be carried at all.
 */
#include "fiap/messages.h"

#include <cstdio>
#include <random>

#include "fiap_protocol.h"

namespace fiap {

const char kDataAction[] = FIAP_DATA_ACTION;
const char kQueryAction[] = FIAP_QUERY_ACTION;

namespace {

const char kEnvelopeOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"" FIAP_SOAP_ENVELOPE_NS "\"><soapenv:Body>";
const char kEnvelopeClose[] = "</soapenv:Body></soapenv:Envelope>\n";
const char kTransportOpen[] = "<transport xmlns=\"" FIAP_TRANSPORT_NS "\">";
const char kWriteOpen[] = "<ns2:dataRQ xmlns:ns2=\"" FIAP_SOAP_NS "\">";
const char kWriteClose[] = "</ns2:dataRQ>";
const char kQueryOpen[] = "<ns2:queryRQ xmlns:ns2=\"" FIAP_SOAP_NS "\">";
const char kQueryClose[] = "</ns2:queryRQ>";

// body_ always begins with writeHead(); writeTail() is added only when the text is finished, by
// body() or take().
std::string writeHead() { return std::string(kEnvelopeOpen) + kWriteOpen + kTransportOpen + "<body>"; }
std::string writeTail() { return std::string("</body></transport>") + kWriteClose + kEnvelopeClose; }

const std::size_t kTailSize = writeTail().size();
const char kPointClose[] = "</point>";

bool xmlCharacter(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A carriage return is always a reference, since an XML reader would turn a raw one into a line
// feed. In attributes, line feeds and tabs are references too, because attribute normalization
// would turn them into spaces. Other bytes, UTF-8 included, pass unchanged.
void appendEscaped(std::string &out, const std::string &text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
}

// Must give the length appendEscaped appends, case by case, such as 5 for "&amp;"; if the two
// switches differ, sizeWith's predictions go wrong.
std::size_t escapedLength(const std::string &text, bool attribute) {
  std::size_t length = 0;
  for (char c : text) {
    switch (c) {
      case '&': length += 5; break;
      case '<': case '>': length += 4; break;
      case '"': case '\'': length += 6; break;
      case '\r': length += 5; break;
      case '\n': length += attribute ? 5 : 1; break;
      case '\t': length += attribute ? 4 : 1; break;
      default: length += 1;
    }
  }
  return length;
}

const char kValueOpen[] = "<value time=\"";
const char kValueMiddle[] = "\">";
const char kValueClose[] = "</value>";
const char kPointOpen[] = "<point id=\"";

}  // namespace

// Returns an empty string when the text is well-formed UTF-8 holding only XML 1.0 characters, else
// a sentence naming the first problem and its position in characters from 1. Lead bytes 0xC0, 0xC1
// and 0xF5 up are refused at once. For E2 82 AC, c becomes 0x2, then 0x82, then 0x20AC.
std::string xmlTextProblem(const std::string &text) {
  std::size_t i = 0, character = 0;
  while (i < text.size()) {
    ++character;
    unsigned char lead = static_cast<unsigned char>(text[i]);
    unsigned long c;
    std::size_t length;
    if (lead < 0x80) {
      c = lead, length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      c = lead & 0x1F, length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      c = lead & 0x0F, length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      c = lead & 0x07, length = 4;
    } else {
      return "a byte that is not UTF-8 at character " + std::to_string(character);
    }
    if (i + length > text.size()) return "a byte that is not UTF-8 at character " + std::to_string(character);
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return "a byte that is not UTF-8 at character " + std::to_string(character);
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8 either.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return "a byte that is not UTF-8 at character " + std::to_string(character);
    }
    if (!xmlCharacter(c)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04lX", c);
      return std::string(name) + " at character " + std::to_string(character) + ", which XML 1.0 cannot carry";
    }
    i += length;
  }
  return std::string();
}

void appendEscapedText(std::string &out, const std::string &text) { appendEscaped(out, text, false); }

void appendEscapedAttribute(std::string &out, const std::string &text) { appendEscaped(out, text, true); }

WriteRequest::WriteRequest() : body_(writeHead()) {}

// Consecutive values for one point share its element; a different id closes it and opens another,
// so ids A, B, A give three point elements.
void WriteRequest::add(const std::string &pointId, const std::string &time, const std::string &value) {
  if (!pointOpen_ || pointId != openPoint_) {
    if (pointOpen_) body_ += kPointClose;
    body_ += kPointOpen;
    appendEscapedAttribute(body_, pointId);
    body_ += "\">";
    openPoint_ = pointId;
    pointOpen_ = true;
  }
  body_ += kValueOpen;
  appendEscapedAttribute(body_, time);
  body_ += kValueMiddle;
  appendEscapedText(body_, value);
  body_ += kValueClose;
  ++count_;
}

// Predicts size() after the same add without changing anything; one more point close is counted
// either way. For an empty request and add("p", "t", "v"), the value adds 13 + 1 + 2 + 1 + 8 and
// the point adds 11 + 1 + 2 + 8, 47 in all.
std::size_t WriteRequest::sizeWith(const std::string &pointId, const std::string &time,
                                   const std::string &value) const {
  std::size_t added = sizeof kValueOpen - 1 + escapedLength(time, true) + sizeof kValueMiddle - 1 +
                      escapedLength(value, false) + sizeof kValueClose - 1;
  if (!pointOpen_ || pointId != openPoint_) {
    // A new point element; the open one, if any, is closed before it.
    added += sizeof kPointOpen - 1 + escapedLength(pointId, true) + 2 + (pointOpen_ ? sizeof kPointClose - 1 : 0);
    if (!pointOpen_) added += sizeof kPointClose - 1;
  }
  return size() + added;
}

std::size_t WriteRequest::size() const {
  // The length body() would return: the open point's close is pending, not yet in body_.
  return body_.size() + (pointOpen_ ? sizeof kPointClose - 1 : 0) + kTailSize;
}

std::string WriteRequest::body() const {
  std::string body;
  body.reserve(size());
  body += body_;
  if (pointOpen_) body += kPointClose;
  body += writeTail();
  return body;
}

// The finished text is swapped out, not copied; the caller's old string becomes body_, which
// clear() empties while keeping its capacity, so two buffers take turns.
void WriteRequest::take(std::string &body) {
  if (pointOpen_) body_ += kPointClose;
  body_ += writeTail();
  body.swap(body_);
  clear();
}

void WriteRequest::clear() {
  body_.clear();  // keeps its room (assigning a new string would not)
  body_ += writeHead();
  openPoint_.clear();
  pointOpen_ = false;
  count_ = 0;
}

// from gives gteq and to gives lt, so each key's range includes from and excludes to; an empty
// bound, or an empty cursor, leaves its attribute out.
std::string queryRequest(const Query &query, const std::string &id, const std::string &cursor) {
  std::string out = std::string(kEnvelopeOpen) + kQueryOpen + kTransportOpen + "<header><query id=\"";
  appendEscapedAttribute(out, id);
  out += "\" type=\"storage\" acceptableSize=\"" + std::to_string(query.acceptableSize) + "\"";
  if (!cursor.empty()) {
    out += " cursor=\"";
    appendEscapedAttribute(out, cursor);
    out += "\"";
  }
  out += ">";
  for (const std::string &point : query.points) {
    out += "<key id=\"";
    appendEscapedAttribute(out, point);
    out += "\" attrName=\"time\"";
    if (!query.from.empty()) {
      out += " gteq=\"";
      appendEscapedAttribute(out, query.from);
      out += "\"";
    }
    if (!query.to.empty()) {
      out += " lt=\"";
      appendEscapedAttribute(out, query.to);
      out += "\"";
    }
    if (query.select == Query::kLatest) out += " select=\"maximum\"";
    if (query.select == Query::kEarliest) out += " select=\"minimum\"";
    out += "/>";
  }
  out += std::string("</query></header></transport>") + kQueryClose + kEnvelopeClose;
  return out;
}

// A random version 4 UUID in its 36-character text form, from a 64-bit generator seeded with two
// random_device draws.
std::string newQueryId() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<unsigned long long>(device()) << 32) ^ device());
  unsigned long long high = generator(), low = generator();
  // Version 4, variant 1.
  high = (high & ~0xF000ULL) | 0x4000ULL;
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", high >> 32, (high >> 16) & 0xFFFF,
                high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFULL);
  return text;
}

}  // namespace fiap
