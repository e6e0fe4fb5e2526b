// SPDX-License-Identifier: Apache-2.0
// The storage's answers (dataRS, queryRS) read as they arrive.
#ifndef FIAP_ANSWER_H
#define FIAP_ANSWER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace fiap {

struct Reading {
  std::string pointId;
  std::string time;
  std::string value;
};

// Takes each reading of an answer as its value element ends; returns false
// to stop reading (the output cannot be written, say).
using ReadingSink = std::function<bool(const Reading &reading)>;

class AnswerReader {
 public:
  enum State {
    kReading,    // more is expected
    kOk,         // a whole answer whose header holds OK
    kError,      // a whole answer whose header holds a FIAP error
    kMalformed,  // not a FIAP answer, or not well-formed XML
    kStopped,    // the sink asked to stop
  };

  // `sink` may be empty for a write's answer, which holds no readings.
  explicit AnswerReader(ReadingSink sink = ReadingSink());
  ~AnswerReader();
  AnswerReader(const AnswerReader &) = delete;
  AnswerReader &operator=(const AnswerReader &) = delete;

  // The next piece of the answer's body; `last` ends it. Returns the state.
  State feed(const char *data, std::size_t size, bool last);
  State state() const;

  // For kError: the error element's type and text.
  const std::string &errorType() const;
  const std::string &errorText() const;
  // For kMalformed: what is wrong.
  const std::string &problem() const;
  // The cursor of the next page, empty on the last one.
  const std::string &cursor() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fiap

#endif
