// fiap write --spool DIR: the lines read are kept in files under DIR until
// the storage has taken them, so that a storage that is away does not stop
// the reading and a run that ends, however it ends, loses nothing that
// reached the spool.
#ifndef FIAP_CLI_SPOOL_H
#define FIAP_CLI_SPOOL_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "sink.h"

namespace fiap {
namespace cli {

struct SpoolSettings {
  std::string folder;                        // empty: no spool
  unsigned long long maxBytes = 1ULL << 30;  // the spool's files together

  // Whether `arg` is --spool or --spool-max.
  static bool names(const std::string &arg);
  // Takes args[i] and its value; false after saying what is wrong.
  bool parse(const std::vector<std::string> &args, std::size_t &i);
};

// The spool in settings.folder, held by this run alone and with what an
// earlier run left in it going first; null after saying why it cannot be
// used, with the exit status in `status`.
std::unique_ptr<ReadingSink> openSpool(const StorageOptions &options, std::size_t batchBytes,
                                       const SpoolSettings &settings, int &status);

}  // namespace cli
}  // namespace fiap

#endif
