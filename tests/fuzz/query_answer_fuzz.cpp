/* readQueryAnswer over any answer, the way FetchClient::receive calls it:
 * the bytes of one receive, their count, and room for one byte more where
 * the terminating zero goes. The buffer here has exactly that size, so any
 * read or write past the received text and its zero leaves the buffer. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "fetch_client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  /* The reader prints the whole answer and its rows; printing them to a
   * terminal or a log would take most of the run's time. */
  if (freopen("/dev/null", "w", stdout) == NULL) {
    return 1;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  /* One receive never returns more than the buffer's capacity: a longer
   * answer arrives cut to its first FETCH_ANSWER_CAPACITY bytes. */
  if (size > FETCH_ANSWER_CAPACITY) {
    size = FETCH_ANSWER_CAPACITY;
  }
  std::unique_ptr<char[]> answer(new char[size + 1]);
  if (size > 0) {
    memcpy(answer.get(), data, size);
  }
  readQueryAnswer(answer.get(), (int32_t)size);

  if (size == 0) {
    /* A failed receive gives a negative count; the reader must then touch
     * nothing but the first byte, where the empty text's zero goes. */
    const int32_t failed[] = {-1, INT32_MIN};
    for (int32_t received : failed) {
      readQueryAnswer(answer.get(), received);
    }
  }
  return 0;
}
