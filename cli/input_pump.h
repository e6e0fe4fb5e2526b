// Standard input or a file read on a thread of its own, so that the
// program can wait for the next line and for a quiet time at once. At most
// a few pieces wait here: past them the reading stops until they are taken,
// so a writer that runs ahead of the storage waits in its pipe, and memory
// stays bounded.
#ifndef FIAP_CLI_INPUT_PUMP_H
#define FIAP_CLI_INPUT_PUMP_H

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace fiap {
namespace cli {

class InputPump {
 public:
  enum Status { kPiece, kQuiet, kEnd, kError };

  explicit InputPump(std::FILE *input);
  ~InputPump();

  // The next piece of input into `piece`, or kQuiet when none came within
  // `wait`; kEnd and kError once the input has ended.
  Status next(std::string &piece, std::chrono::milliseconds wait);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace cli
}  // namespace fiap

#endif
