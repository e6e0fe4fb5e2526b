// A line of progress on standard error, kept up to date while it is a
// terminal, and nothing at all when it is not.
#ifndef FIAP_CLI_PROGRESS_H
#define FIAP_CLI_PROGRESS_H

#include <chrono>
#include <string>

namespace fiap {
namespace cli {

class Progress {
 public:
  // `verb` says what the rows are ("stored", "read").
  explicit Progress(const char *verb);
  ~Progress();
  // `rows` so far; with a known total of bytes, `done` of them read.
  void update(unsigned long long rows, unsigned long long done = 0, unsigned long long total = 0);
  // Takes the line away, before a message or at the end.
  void clear();

 private:
  bool shown_;
  bool onScreen_ = false;
  const char *verb_;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace cli
}  // namespace fiap

#endif
