// The host on POSIX: arguments, file names and streams are bytes already;
// input waits with poll.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "host.h"

namespace fiap {
namespace host {
namespace {

const std::size_t kPieceBytes = 64 * 1024;

}  // namespace

bool isTerminal(Stream stream) {
  int fd = stream == Stream::kInput ? STDIN_FILENO : stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  return isatty(fd) == 1;
}

void useBinaryStreams() {}

std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

std::FILE *openFile(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

// Nothing is read ahead here: poll waits, read takes what is there, and
// the pipe itself holds what the program has not taken yet.
struct Input::State {
  int fd;
  int error = 0;
  bool ended = false;
};

Input::Input(std::FILE *file) : state_(new State{fileno(file)}) {}

Input::~Input() { delete state_; }

Input::Status Input::next(std::string &piece, long waitMs) {
  if (state_->ended) return state_->error != 0 ? kError : kEnd;
  struct pollfd ready = {state_->fd, POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, static_cast<int>(waitMs < 0 ? 0 : waitMs));
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) return kQuiet;
  piece.resize(kPieceBytes);
  ssize_t got;
  do {
    got = read(state_->fd, &piece[0], piece.size());
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    piece.resize(static_cast<std::size_t>(got));
    return kPiece;
  }
  piece.clear();
  state_->ended = true;
  state_->error = got < 0 ? errno : 0;
  return got < 0 ? kError : kEnd;
}

std::string Input::error() const { return strerror(state_->error); }

struct Task::State {
  std::thread thread;
};

Task::Task() : state_(new State) {}

Task::~Task() {
  wait();
  delete state_;
}

void Task::start(const std::function<void()> &job) {
  wait();
  try {
    state_->thread = std::thread(job);
  } catch (const std::system_error &) {
    job();
  }
}

void Task::wait() {
  if (state_->thread.joinable()) state_->thread.join();
}

LocalTime localNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), static_cast<int>(local.tm_gmtoff / 60)};
}

int localMidnightOffset(int year, int month, int day) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_isdst = -1;  // as the zone's rules have it that day
  time_t at = mktime(&local);
  struct tm back;
  if (at == static_cast<time_t>(-1) || localtime_r(&at, &back) == nullptr) return 0;
  return static_cast<int>(back.tm_gmtoff / 60);
}

}  // namespace host
}  // namespace fiap
