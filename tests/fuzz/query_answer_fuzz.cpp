/* The fetch program's reading of an answer, from the bytes on the wire to
 * the printed rows: the bytes arrive in pieces, go through the answer
 * framing (interim answers, chunked bodies, Content-Length) into a buffer,
 * and readQueryAnswer reads the text the way FetchClient::receive hands it
 * over.
 *
 * The first input byte shapes the delivery: its low six bits give the size
 * of each piece (1 to 64 bytes), its two high bits the buffer's capacity
 * (4096 as in the fetch program, 1024 as in the gateways, or a tiny one).
 * The rest is what the storage sends. The buffer is allocated with exactly
 * its capacity and one byte more for the terminating zero, so any read or
 * write past the text and its zero leaves it. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "answer_framing.h"
#include "query_answer.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  /* The reader prints the whole answer and its rows; printing them to a
   * terminal or a log would take most of the run's time. */
  if (freopen("/dev/null", "w", stdout) == NULL) {
    return 1;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int32_t capacities[] = {FETCH_ANSWER_CAPACITY, 1024, 64, 7};
  if (size == 0) {
    return 0;
  }
  const size_t piece = (data[0] & 0x3f) + 1;
  const int32_t capacity = capacities[data[0] >> 6];
  data++;
  size--;

  std::unique_ptr<char[]> answer(new char[capacity + 1]);
  AnswerFraming framing(answer.get(), capacity);
  size_t sent = 0;
  while (!framing.complete() && !framing.malformed() && framing.spaceLeft() > 0 && sent < size) {
    size_t n = size - sent;
    n = n < piece ? n : piece;
    n = n < (size_t)framing.spaceLeft() ? n : (size_t)framing.spaceLeft();
    memcpy(framing.space(), data + sent, n);
    framing.take((int32_t)n);
    sent += n;
  }
  int32_t length = framing.textLength();
  if (length < 0 || length > capacity) {
    __builtin_trap();
  }
  readQueryAnswer(answer.get(), length);

  if (length == 0) {
    /* A failed receive gives a negative count; the reader must then touch
     * nothing but the first byte, where the empty text's zero goes. */
    const int32_t failed[] = {-1, INT32_MIN};
    for (int32_t received : failed) {
      readQueryAnswer(answer.get(), received);
    }
  }
  return 0;
}
