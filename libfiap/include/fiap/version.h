// SPDX-License-Identifier: Apache-2.0
// What this build of the library stands on, for --version and bug reports.
#ifndef FIAP_VERSION_H
#define FIAP_VERSION_H

#include <string>

namespace fiap {

// The HTTP library that the client sends with, and its version, in that
// library's own words (libcurl's version text on Linux, WinHTTP on Windows).
std::string transportName();

}  // namespace fiap

#endif
