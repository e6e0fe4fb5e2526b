// SPDX-License-Identifier: Apache-2.0
// FIAP requests as SOAP 1.1 bodies: writes of readings and storage queries.
#ifndef FIAP_MESSAGES_H
#define FIAP_MESSAGES_H

#include <cstddef>
#include <string>
#include <vector>

namespace fiap {

extern const char kDataAction[];   // SOAPAction of a write
extern const char kQueryAction[];  // SOAPAction of a query

// Empty when `text` is UTF-8 that XML 1.0 can carry; otherwise what is
// wrong with it, naming the character ("U+0001 at character 3, which XML
// 1.0 cannot carry").
std::string xmlTextProblem(const std::string &text);

// Text and attribute values escaped for XML, so that a reader gives back
// exactly `text`: & < > " ' as entities, and CR (and in attributes TAB and
// LF too) as character references, which readers do not normalise away.
void appendEscapedText(std::string &out, const std::string &text);
void appendEscapedAttribute(std::string &out, const std::string &text);

// A write request built a reading at a time; readings of one point in a
// row share one point element. Ids, times and values must have passed
// xmlTextProblem.
class WriteRequest {
 public:
  WriteRequest();
  void add(const std::string &pointId, const std::string &time, const std::string &value);
  std::size_t count() const { return count_; }
  // The length of body() as it stands, and as it would be once
  // add(pointId, time, value) had added that reading.
  std::size_t size() const;
  std::size_t sizeWith(const std::string &pointId, const std::string &time, const std::string &value) const;
  std::string body() const;
  // Room for a body of `bytes`, made at once rather than as readings come.
  void reserve(std::size_t bytes) { body_.reserve(bytes); }
  // Puts the body into `body` without a copy and clears the request for
  // the next batch, which is built in the room `body` held: a sender that
  // hands the same string back each time allocates nothing more.
  void take(std::string &body);
  void clear();

 private:
  std::string body_;  // the head and the readings so far
  std::string openPoint_;
  bool pointOpen_ = false;
  std::size_t count_ = 0;
};

struct Query {
  enum Select { kAll, kLatest, kEarliest };
  std::vector<std::string> points;
  std::string from;  // readings at or after this time, if given
  std::string to;    // readings before this time, if given
  Select select = kAll;
  // Readings an answer may hold; the storage may answer fewer, with a cursor.
  unsigned long acceptableSize = 10000;
};

// A queryRQ for `query`, with its own id (a UUID) and, past its first page,
// the cursor that the storage's last answer gave.
std::string queryRequest(const Query &query, const std::string &id, const std::string &cursor);

// A random UUID, as a query's id.
std::string newQueryId();

}  // namespace fiap

#endif
