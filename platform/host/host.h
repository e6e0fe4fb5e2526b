// What the fiap program needs of its host besides the network: terminals,
// the local clock with its zone, and UTF-8 arguments, file names and
// standard streams on every system.
#ifndef FIAP_HOST_H
#define FIAP_HOST_H

#include <cstddef>
#include <cstdio>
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

// Reads what `file` has ready, at least one byte, at most `size`: a line
// from a pipe comes as soon as it is written. 0 at the end of the input,
// -1 on an error. Not mixed with stdio's reading of the same file.
long readSome(std::FILE *file, char *buffer, std::size_t size);

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  int offsetMinutes;  // east of UTC
};

// Now, on the wall clock of the local zone, with that zone's offset.
LocalTime localNow();

}  // namespace host
}  // namespace fiap

#endif
