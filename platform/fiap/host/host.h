// What the fiap program needs of its host besides the network: terminals,
// input with a bounded wait, work beside the caller, the local clock with
// its zone, files that outlive a crash, and UTF-8 arguments, file names and
// standard streams on every system.
#ifndef FIAP_HOST_H
#define FIAP_HOST_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace fiap {
namespace host {

enum class Stream { kInput, kOutput, kError };

bool isTerminal(Stream stream);

// Standard input and output carry bytes as they are: no line end
// translation, whatever the system's text mode would do.
void useBinaryStreams();

// The program's arguments in UTF-8.
std::vector<std::string> arguments(int argc, char **argv);

// fopen for a UTF-8 file name; the mode as fopen's, binary always.
std::FILE *openFile(const std::string &path, const char *mode);

// A file or standard input read as it arrives, with a bounded wait for the
// next piece: a line from a pipe comes as soon as it is written. At most a
// few pieces wait in memory; past them the reading stops until they are
// taken, so a writer that runs ahead waits in its pipe.
class Input {
 public:
  enum Status { kPiece, kQuiet, kEnd, kError };

  // Takes `file` (stdin, or a file from openFile) as it is; it is not closed.
  explicit Input(std::FILE *file);
  ~Input();
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  // The next piece into `piece`; kQuiet when none came within
  // `waitMs` milliseconds; kEnd and kError once the input has ended.
  Status next(std::string &piece, long waitMs);
  // For kError: the system's words.
  std::string error() const;

 private:
  struct State;
  State *state_;
};

// One job at a time on a thread of its own, beside the caller, which goes
// on with its own work and waits for the job when it needs the job's
// result.
class Task {
 public:
  Task();
  // Waits for a job still running.
  ~Task();
  Task(const Task &) = delete;
  Task &operator=(const Task &) = delete;

  // Starts `job` once the one before it has ended. Where no thread can be
  // made, `job` runs here, before start returns.
  void start(const std::function<void()> &job);
  // Waits for the job started last; what it did is seen once this returns.
  void wait();

 private:
  struct State;
  State *state_;
};

// Files that must outlive the process and the machine's crash (the write
// command's spool). What they hold is readable by their owner alone where
// the system has such rights (POSIX modes); on Windows they take the
// rights of their folder.

// Makes the folder `path` unless it is one already (owner-only rights for
// one it makes; its parent must exist). False with the system's words.
bool makeFolder(const std::string &path, std::string &why);

// Flushes the names in a folder (files made, renamed or removed) to the
// disk, where the system needs it (POSIX); nothing on Windows, whose
// renames are written through.
bool syncFolder(const std::string &path, std::string &why);

// Writes `data` as the whole of `path`, so that a crash leaves the old
// content or the new, never part: into a file beside it, flushed to the
// disk, then renamed over `path`.
bool replaceFile(const std::string &path, const std::string &data, std::string &why);

// An exclusive hold on a file (made if missing), kept until the object
// ends or the process does, whatever way it ends: the system lets go of it.
class FileLock {
 public:
  enum Result { kHeld, kBusy, kFailed };
  FileLock();
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  // kBusy when another process holds it; kFailed with the system's words.
  Result take(const std::string &path, std::string &why);

 private:
  long long handle_;
};

// A file written at its end, straight to the system with no buffer in
// between (so that what write() took survives the process), and flushed
// to the disk by sync().
class AppendFile {
 public:
  AppendFile();
  ~AppendFile();
  AppendFile(const AppendFile &) = delete;
  AppendFile &operator=(const AppendFile &) = delete;

  // Opens `path`, made if missing.
  bool open(const std::string &path, std::string &why);
  bool write(const std::string &data, std::string &why);
  bool sync(std::string &why);
  void close();
  bool isOpen() const;

 private:
  long long handle_;
};

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  int offsetMinutes;  // east of UTC
};

// Now, on the wall clock of the local zone, with that zone's offset.
LocalTime localNow();

// The local zone's offset (minutes east of UTC) at the start of a day, as
// the zone's rules have it on that day.
int localMidnightOffset(int year, int month, int day);

}  // namespace host
}  // namespace fiap

#endif
