// The host on POSIX: arguments, file names and streams are bytes already.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "host.h"

namespace fiap {
namespace host {

bool isTerminal(Stream stream) {
  int fd = stream == Stream::kInput ? STDIN_FILENO : stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  return isatty(fd) == 1;
}

void useBinaryStreams() {}

std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

std::FILE *openFile(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

long readSome(std::FILE *file, char *buffer, std::size_t size) {
  for (;;) {
    ssize_t got = read(fileno(file), buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

LocalTime localNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), static_cast<int>(local.tm_gmtoff / 60)};
}

}  // namespace host
}  // namespace fiap
