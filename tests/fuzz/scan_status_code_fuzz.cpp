/* scanStatusCode over any answer bytes. The bytes are copied into a buffer of
 * exactly their count, with no terminating zero, so the scan may rely on the
 * count alone: a read past it leaves the buffer, where the address checker
 * stops the run. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "answer_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT32_MAX) {
    return 0;
  }
  std::unique_ptr<char[]> answer(new char[size]);
  if (size > 0) {
    memcpy(answer.get(), data, size);
  }
  scanStatusCode(answer.get(), (int32_t)size);
  return 0;
}
