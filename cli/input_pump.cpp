/*
 * Reads the input on a detached thread in pieces of up to 64 KiB and queues them under one mutex
 * and condition variable. next() waits on that queue with a time limit, so a quiet input can be
 * told from an ended one. The reader holds at most four pieces, then waits for next() to take one.
 * The destructor marks the queue abandoned, so a reader waiting for room returns without queueing.
 * A read of zero or less ends the input, and failed is set when it was negative.
 */
#include "input_pump.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host.h"

namespace fiap {
namespace cli {
namespace {

const std::size_t kPieceBytes = 64 * 1024;
const std::size_t kWaitingPieces = 4;

}  // namespace

struct InputPump::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  bool ended = false;
  bool failed = false;
  bool abandoned = false;
};

InputPump::InputPump(std::FILE *input) : shared_(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> shared = shared_;
  // The thread owns a share of the state: a program that stops before the
  // end of its input leaves the thread blocked in its read, and the process
  // ends it.
  std::thread([shared, input] {
    std::string buffer(kPieceBytes, '\0');
    for (;;) {
      long got = host::readSome(input, &buffer[0], buffer.size());
      std::unique_lock<std::mutex> lock(shared->mutex);
      if (got <= 0) {
        shared->ended = true;
        shared->failed = got < 0;
        shared->changed.notify_all();
        return;
      }
      shared->changed.wait(lock, [&] { return shared->pieces.size() < kWaitingPieces || shared->abandoned; });
      if (shared->abandoned) return;
      shared->pieces.emplace_back(buffer, 0, static_cast<std::size_t>(got));
      shared->changed.notify_all();
    }
  }).detach();
}

InputPump::~InputPump() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->abandoned = true;
  shared_->changed.notify_all();
}

InputPump::Status InputPump::next(std::string &piece, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, wait, [&] { return !shared_->pieces.empty() || shared_->ended; })) {
    return kQuiet;
  }
  // Reached only with the queue empty and the input ended, so kEnd or kError never comes before a
  // piece that was queued ahead of the end.
  if (shared_->pieces.empty()) return shared_->failed ? kError : kEnd;
  piece = std::move(shared_->pieces.front());
  shared_->pieces.pop_front();
  shared_->changed.notify_all();
  return kPiece;
}

}  // namespace cli
}  // namespace fiap
