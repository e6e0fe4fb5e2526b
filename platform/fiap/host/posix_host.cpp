// The host on POSIX: arguments, file names and streams are bytes already;
// input waits with poll; files are flushed with fsync and held with flock.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "host.h"

namespace fiap {
namespace host {
namespace {

// The most bytes one Input::next call returns.
const std::size_t kPieceBytes = 64 * 1024;

}  // namespace

bool isTerminal(Stream stream) {
  int fd = stream == Stream::kInput ? STDIN_FILENO : stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  return isatty(fd) == 1;
}

// POSIX stdio translates no line ends, so there is nothing to change.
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

// Reads go to the descriptor under the FILE, past its stdio buffer, so the FILE should not have
// been read with stdio before.
Input::Input(std::FILE *file) : state_(new State{fileno(file)}) {}

Input::~Input() { delete state_; }

Input::Status Input::next(std::string &piece, long waitMs) {
  if (state_->ended) return state_->error != 0 ? kError : kEnd;
  struct pollfd ready = {state_->fd, POLLIN, 0};
  int polled;
  do {
    // A negative wait is taken as 0, since poll would wait forever on -1; a signal restarts the
    // whole wait.
    polled = poll(&ready, 1, static_cast<int>(waitMs < 0 ? 0 : waitMs));
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) return kQuiet;
  // read takes what is there, up to 64 KiB, without waiting for more. A closed writer makes poll
  // return and read give 0, which ends the input.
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

// Waiting first keeps one job at a time. When no thread can be started, std::thread throws
// std::system_error, and the job then runs here.
void Task::start(const std::function<void()> &job) {
  wait();
  try {
    state_->thread = std::thread(job);
  } catch (const std::system_error &) {
    job();
  }
}

void Task::wait() {
  // join makes the job's writes visible here; with no job, it returns at once.
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {

std::string systemWords(const std::string &what) { return what + ": " + strerror(errno); }

int openRetrying(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs this process later executes.
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Loops over partial writes; a write that takes nothing counts as a failure.
bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string folderOf(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool makeFolder(const std::string &path, std::string &why) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st;
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  why = systemWords(path);
  return false;
}

bool syncFolder(const std::string &path, std::string &why) {
  int fd = openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    why = systemWords(path);
    return false;
  }
  bool ok = fsync(fd) == 0;
  if (!ok) why = systemWords(path);
  ::close(fd);
  return ok;
}

bool replaceFile(const std::string &path, const std::string &data, std::string &why) {
  std::string temporary = path + ".new";
  // The temporary is the path plus ".new"; one left behind by a crash is truncated and reused.
  int fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    why = systemWords(temporary);
    return false;
  }
  // fsync comes before rename, so the new name can never point at data still in memory; the folder
  // sync after it makes the rename itself last.
  bool ok = writeAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  if (!ok) why = systemWords(temporary);
  ::close(fd);
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    why = systemWords(path);
    ok = false;
  }
  // When only the folder sync fails, the file has been replaced but false is still returned.
  return ok && syncFolder(folderOf(path), why);
}

FileLock::FileLock() : handle_(-1) {}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileLock::Result FileLock::take(const std::string &path, std::string &why) {
  int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    why = systemWords(path);
    return kFailed;
  }
  // flock's hold belongs to the open file, so it ends with the process
  // however the process ends.
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    Result result = errno == EWOULDBLOCK ? kBusy : kFailed;
    why = systemWords(path);
    ::close(fd);
    return result;
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return kHeld;
}

AppendFile::AppendFile() : handle_(-1) {}

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string &path, std::string &why) {
  close();
  int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) {
    why = systemWords(path);
    return false;
  }
  handle_ = fd;
  return true;
}

bool AppendFile::write(const std::string &data, std::string &why) {
  if (writeAll(static_cast<int>(handle_), data.data(), data.size())) return true;
  why = strerror(errno);
  return false;
}

bool AppendFile::sync(std::string &why) {
  // fdatasync flushes the data and the size needed to read it, not the file's times.
  if (fdatasync(static_cast<int>(handle_)) == 0) return true;
  why = strerror(errno);
  return false;
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool AppendFile::isOpen() const { return handle_ >= 0; }

LocalTime localNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  // tm_gmtoff is seconds east of UTC; the milliseconds are truncated, not rounded.
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), static_cast<int>(local.tm_gmtoff / 60)};
}

int localMidnightOffset(int year, int month, int day) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_isdst = -1;  // as the zone's rules have it that day
  // mktime normalizes the date, so day 32 of a month is taken as a day of the next.
  time_t at = mktime(&local);
  struct tm back;
  if (at == static_cast<time_t>(-1) || localtime_r(&at, &back) == nullptr) return 0;
  return static_cast<int>(back.tm_gmtoff / 60);
}

}  // namespace host
}  // namespace fiap
