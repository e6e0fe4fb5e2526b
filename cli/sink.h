// Where fiap write puts the readings it reads: straight into batches for
// the storage, or into a spool on disk that the storage is fed from.
#ifndef FIAP_CLI_SINK_H
#define FIAP_CLI_SINK_H

#include <chrono>
#include <string>

namespace fiap {
namespace cli {

using Clock = std::chrono::steady_clock;

class ReadingSink {
 public:
  virtual ~ReadingSink() = default;

  // Adds one reading of input line `line` (already checked); false after
  // a stop.
  virtual bool add(long line, const std::string &point, const std::string &time, const std::string &value) = 0;
  // Before the input is waited for again: does what is due now, and says
  // how long the input may be waited for (milliseconds), or a negative
  // wait when no input is to be read now. False after a stop.
  virtual bool between(Clock::time_point lastInput, long &waitMs) = 0;
  // No input came within the wait, or none was read: false after a stop.
  virtual bool quiet() = 0;
  // The input has ended: stores what is left; false after a stop.
  virtual bool finish() = 0;
  // An input line that cannot be sent: says so and stops; the exit status.
  virtual int refuseLine(long line, const std::string &why) = 0;
  virtual void setProgress(unsigned long long done, unsigned long long total) = 0;
  virtual int status() const = 0;
};

}  // namespace cli
}  // namespace fiap

#endif
