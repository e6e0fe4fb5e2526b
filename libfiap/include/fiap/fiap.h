// SPDX-License-Identifier: Apache-2.0
// The FIAP client library: requests, answers, CSV, the storage client and
// what the library stands on.
#ifndef FIAP_FIAP_H
#define FIAP_FIAP_H

#include "fiap/answer.h"
#include "fiap/client.h"
#include "fiap/csv.h"
#include "fiap/messages.h"
#include "fiap/time.h"
#include "fiap/version.h"

#endif
