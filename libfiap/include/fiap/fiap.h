// SPDX-License-Identifier: Apache-2.0
// The FIAP client library: requests, answers, CSV and the storage client.
#ifndef FIAP_FIAP_H
#define FIAP_FIAP_H

#include "fiap/answer.h"
#include "fiap/client.h"
#include "fiap/csv.h"
#include "fiap/messages.h"
#include "fiap/time.h"

#endif
