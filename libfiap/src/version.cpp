/*
 * Passes on the transport name that the http layer reports.
 */
#include "fiap/version.h"

#include "http_transport.h"

namespace fiap {

std::string transportName() { return http::transportName(); }

}  // namespace fiap
