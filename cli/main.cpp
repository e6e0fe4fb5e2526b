// fiap: a FIAP storage's readings written from the command line or CSV,
// and queried back as CSV, JSON lines or a table.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command.h"
#include "fiap/client.h"
#include "fiap/version.h"
#include "host.h"

namespace fiap {
namespace cli {

namespace {

// Printed alone on standard error when no command is given, and first on standard output for
// --help.
const char kUsageText[] =
    "usage: fiap write [--storage URL] [--csv FILE|-] [--retry SECONDS] [--batch-bytes N]\n"
    "                  [--raw-values] [connection options] [POINT=VALUE[@TIME] ...]\n"
    "       fiap query [--storage URL] [--from TIME] [--to TIME] [--latest|--earliest]\n"
    "                  [--format csv|jsonl|table] [--retry SECONDS] [connection options] POINT...\n"
    "       fiap --help | fiap COMMAND --help | fiap --version\n";

// The help, in two parts around the service's default path, which the
// library names.
const char kHelpBeforePath[] =
    "Writes readings to a FIAP (IEEE 1888) storage and queries them back.\n"
    "\n"
    "Commands:\n"
    "  write   store readings given on the command line or as CSV\n"
    "  query   print the readings of points as CSV, JSON lines or a table\n"
    "\n"
    "The storage is --storage URL, or the environment variable FIAP_STORAGE:\n"
    "http://host:port, or with the service's path (by default\n";

// Printed right after kServicePath, so the default path sits inside the parentheses that
// kHelpBeforePath opens.
const char kHelpAfterPath[] =
    "); https:// checks the storage's certificate\n"
    "and name against the system's trust store, or against --cacert FILE (PEM),\n"
    "before a byte of the request is sent. --cert FILE and --key FILE (PEM; the\n"
    "key may be in the certificate's file) give a client certificate, for a\n"
    "storage that knows its gateways by certificate. On Windows, the storage's\n"
    "CA goes in Windows' trusted roots, and --cacert, --cert and --key are not\n"
    "taken.\n"
    "Proxies come from http_proxy, https_proxy and no_proxy on Linux, and from\n"
    "the system's WinHTTP settings on Windows, unless --proxy and --noproxy say.\n"
    "\n"
    "Connection options (both commands, as curl takes them):\n"
    "  --cacert FILE            CA certificates (PEM) to check the storage's against\n"
    "  --cert FILE              a client certificate (PEM)\n"
    "  --key FILE               its key (PEM), when not in the certificate's file\n"
    "  --proxy URL              the HTTP proxy, http://[user:password@]host:port; \"\" for none\n"
    "  --noproxy HOSTS          hosts reached without it: names, domains, addresses,\n"
    "                           networks, comma-separated; * for every host\n"
    "  --connect-timeout SECONDS  the wait for each connection (10 s by default)\n"
    "  --max-time SECONDS       the most time that the run's exchanges take together\n"
    "                           (each takes at most 60 s without it)\n"
    "  -v, --verbose            each exchange on standard error: URL, proxy, TLS version\n"
    "                           and the storage's certificate, status, bytes, time\n"
    "\n"
    "Exit statuses:\n"
    "  0  success\n"
    "  1  a file could not be read or written\n"
    "  2  wrong usage, or input that cannot be sent (the batch holding it is not sent)\n"
    "  3  the storage could not be reached: refused, timed out, TLS, a lost\n"
    "     connection, the proxy unreachable, or busy (503) past the waits\n"
    "  4  the storage refused the request (its FIAP error type and text are shown),\n"
    "     or this client's certificate, or the proxy refused it; never tried again\n"
    "  5  stopped part-way: the storage failed (as for 3 or 4) after part of the\n"
    "     readings were stored or printed; the messages say which\n";

}  // namespace

void say(const std::string &text) {
  std::string line = "fiap: " + text;
  // One line each, whatever a storage's error text holds.
  for (char &c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// kStopped counts as a local failure (1) and a refusal as 4; any other kind that is not kOk counts
// as unreachable (3). Callers that already stored or printed something return kPartWay instead.
ExitStatus statusOf(const Outcome &outcome) {
  switch (outcome.kind) {
    case Outcome::kOk: return kSuccess;
    case Outcome::kRefused: return kRefused;
    case Outcome::kStopped: return kLocalFailure;
    default: return kUnreachable;
  }
}

// strtod must use the whole text: "2.5" gives 2.5 and true, "2s" stops at the s and gives false,
// and "" is refused whatever strtod returns. Negative numbers, values past 1e9 and NaN (which
// fails both comparisons) are refused; `seconds` is written even when false is returned.
bool parseSeconds(const std::string &text, double &seconds) {
  char *end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && seconds >= 0 && seconds <= 1e9;
}

// The options that take a value; -v and --verbose take none and are not here. After parse()
// returns false, callers use this to tell an option that was wrong, which parse() has already
// reported, from an argument that is not a storage option.
bool StorageOptions::names(const std::string &arg) {
  return arg == "--storage" || arg == "--retry" || arg == "--cacert" || arg == "--cert" || arg == "--key" ||
         arg == "--connect-timeout" || arg == "--max-time" || arg == "--proxy" || arg == "--noproxy";
}

bool StorageOptions::parse(const std::vector<std::string> &args, std::size_t &i) {
  const std::string &arg = args[i];
  if (arg == "-v" || arg == "--verbose") {
    verbose = true;
    return true;
  }
  if (names(arg)) {
    if (i + 1 >= args.size()) {
      say(arg + " needs a value");
      return false;
    }
    // Moves i onto the value, so the caller's loop goes on after both arguments.
    const std::string &value = args[++i];
    if (arg == "--storage") {
      url = value;
    } else if (arg == "--cacert") {
      caFile = value;
    } else if (arg == "--cert") {
      certFile = value;
    } else if (arg == "--key") {
      keyFile = value;
    } else if (arg == "--proxy") {
      proxySet = true;
      proxy = value;
    } else if (arg == "--noproxy") {
      noProxySet = true;
      noProxy = value;
    } else if (arg == "--connect-timeout" || arg == "--max-time") {
      // One branch serves both timeouts: the reference picks the field that is parsed into.
      double &seconds = arg == "--connect-timeout" ? connectTimeout : maxTime;
      // At least a millisecond: libcurl takes 0 as no bound at all.
      if (!parseSeconds(value, seconds) || seconds < 0.001) {
        say(arg + " takes a number of seconds above 0, not \"" + value + "\"");
        return false;
      }
    } else if (!parseSeconds(value, retrySeconds)) {
      // Only --retry reaches this branch, and unlike the timeouts it takes 0.
      say("--retry takes a number of seconds, not \"" + value + "\"");
      return false;
    }
    return true;
  }
  // Not a storage option: the caller tries its own options next.
  return false;
}

// Checks run in this order, and each reports the first problem it finds and returns false. First a
// URL from --storage, or else from FIAP_STORAGE (an empty variable counts as none). Then the URL's
// form, then --key without --cert, then whatever unsupportedSettings finds in the settings built
// from all of it.
bool StorageOptions::finish() {
  if (url.empty()) {
    const char *fromEnvironment = std::getenv("FIAP_STORAGE");
    if (fromEnvironment != nullptr) url = fromEnvironment;
  }
  if (url.empty()) {
    say("no storage named: give --storage URL or set FIAP_STORAGE");
    return false;
  }
  std::string urlProblem = storageUrlProblem(url);
  if (!urlProblem.empty()) {
    say(urlProblem);
    return false;
  }
  if (!keyFile.empty() && certFile.empty()) {
    say("--key needs --cert, the certificate it belongs to");
    return false;
  }
  std::string problem = unsupportedSettings(settings());
  if (!problem.empty()) {
    say(problem);
    return false;
  }
  return true;
}

ClientSettings StorageOptions::settings() const {
  ClientSettings settings;
  settings.url = url;
  settings.retrySeconds = retrySeconds;
  settings.caFile = caFile;
  settings.certFile = certFile;
  settings.keyFile = keyFile;
  // Seconds become whole milliseconds, rounded to nearest: 2.5 s gives 2500 ms and 0.0014 s gives
  // 1 ms. A timeout left at -1 leaves the field as ClientSettings sets it.
  if (connectTimeout > 0) settings.connectTimeoutMs = static_cast<long>(connectTimeout * 1000 + 0.5);
  if (maxTime > 0) settings.maxTimeMs = static_cast<long>(maxTime * 1000 + 0.5);
  settings.proxySet = proxySet;
  settings.proxy = proxy;
  settings.noProxySet = noProxySet;
  settings.noProxy = noProxy;
  // Notices always go through say; the trace of each exchange goes there only with -v.
  settings.notice = say;
  if (verbose) settings.trace = say;
  return settings;
}

// args[0] is the program's name and args[1] the command. With nothing after the name, the usage
// goes to standard error with status 2; help that was asked for goes to standard output with
// status 0.
int run(const std::vector<std::string> &args) {
  if (args.size() < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string &command = args[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsageText, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelpBeforePath, stdout);
    std::fputs(kServicePath, stdout);
    std::fputs(kHelpAfterPath, stdout);
    return kSuccess;
  }
  if (command == "--version") {
    std::printf("fiap 1.0 (%s)\n", transportName().c_str());
    return kSuccess;
  }
  // The command's own arguments, without the program's name and the command.
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "write") return writeCommand(rest);
  if (command == "query") return queryCommand(rest);
  say("unknown command \"" + command + "\" (the commands are write and query; see fiap --help)");
  return kUsage;
}

}  // namespace cli
}  // namespace fiap

// host::arguments gives argc and argv as the strings run takes, and run's result is the exit
// status.
int main(int argc, char **argv) {
  fiap::host::useBinaryStreams();
  return fiap::cli::run(fiap::host::arguments(argc, argv));
}
