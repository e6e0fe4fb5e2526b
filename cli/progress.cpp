/*
 * Writes one status line to standard error and redraws it in place with a carriage return and an
 * erase-to-end-of-line escape. It redraws at most every half second, and only when standard error
 * is a terminal. clear() erases the line, and the destructor calls it. Since last_ starts at
 * start_, nothing shows in the first half second.
 */
#include "progress.h"

#include <cstdio>

#include "host.h"

namespace fiap {
namespace cli {

Progress::Progress(const char *verb)
    : shown_(host::isTerminal(host::Stream::kError)), verb_(verb), start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { clear(); }

void Progress::update(unsigned long long rows, unsigned long long done, unsigned long long total) {
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(500)) return;
  last_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  char line[160];
  int length = std::snprintf(line, sizeof line, "\rfiap: %llu rows %s, %.0f rows/s", rows, verb_,
                             seconds > 0 ? rows / seconds : 0.0);
  if (total > 0 && done > 0 && done <= total && length > 0 && length < static_cast<int>(sizeof line)) {
    // Elapsed time scaled by the bytes still to read: 10 s with 250 of 1000 bytes done gives 10 ×
    // (4 − 1) = 30 s left.
    double left = seconds * (static_cast<double>(total) / done - 1);
    std::snprintf(line + length, sizeof line - length, ", about %.0f s left", left);
  }
  std::fprintf(stderr, "%s\x1b[K", line);
  std::fflush(stderr);
  onScreen_ = true;
}

void Progress::clear() {
  if (!onScreen_) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
  onScreen_ = false;
}

}  // namespace cli
}  // namespace fiap
