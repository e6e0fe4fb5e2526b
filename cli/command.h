// What the fiap program's commands share: exit statuses, messages, the
// storage's settings from the command line and the environment.
#ifndef FIAP_CLI_COMMAND_H
#define FIAP_CLI_COMMAND_H

#include <string>
#include <vector>

#include "fiap/client.h"
#include "fiap/time.h"

namespace fiap {
namespace cli {

enum ExitStatus {
  kSuccess = 0,
  kLocalFailure = 1,  // a file could not be read or written
  kUsage = 2,         // wrong usage, or input that cannot be sent
  kUnreachable = 3,   // no answer from the storage: refused, timed out, TLS, busy
  kRefused = 4,       // the storage refused: its FIAP error or an HTTP status
  kPartWay = 5,       // the storage failed after part of the work was done
};

// "fiap: <text>" on standard error, one line.
void say(const std::string &text);

// The exit status for an outcome that stopped the work, when nothing was
// done yet.
ExitStatus statusOf(const Outcome &outcome);

// Reads the options that every command that talks to the storage shares.
// Returns false after saying what is wrong.
struct StorageOptions {
  std::string url;
  double retrySeconds = 0;
  std::string caFile, certFile, keyFile;
  double connectTimeout = -1, maxTime = -1;  // seconds; -1: not given
  bool proxySet = false, noProxySet = false;
  std::string proxy, noProxy;
  bool verbose = false;
  // Takes args[i] (and its value) when it is one of these options; false
  // when it is not, or after saying what is wrong with it (see names).
  bool parse(const std::vector<std::string> &args, std::size_t &i);
  // Whether `arg` is one of these options.
  static bool names(const std::string &arg);
  bool finish();
  ClientSettings settings() const;
};

int writeCommand(const std::vector<std::string> &args);
int queryCommand(const std::vector<std::string> &args);

// A number of seconds, as --retry takes it; false if it is not one.
bool parseSeconds(const std::string &text, double &seconds);

// --from or --to: a time with its zone, a date alone (the local zone's
// midnight), now, or a time before now (-30s, -15m, -1h, -7d, -2w), as
// the time to send in `time`; false with why not in `why`.
bool parseQueryTime(const std::string &text, std::string &time, std::string &why);

// The local time now, to the millisecond, with the local zone.
TimeParts localNowParts();

// Whether time `a` is a later instant than `b` (both as parseTime reads them).
bool timeAfter(const std::string &a, const std::string &b);

// The columns that UTF-8 text takes on a terminal: East Asian Wide and
// Fullwidth characters two, combining marks none, the rest one.
std::size_t displayWidth(const std::string &text);

}  // namespace cli
}  // namespace fiap

#endif
