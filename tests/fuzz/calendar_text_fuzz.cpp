/* readCalendarText over any text, followed by the time text that Quenmoor1
 * then writes from the fields it read. The text (the input up to its first
 * zero byte, if any) is copied into a buffer of exactly its length and
 * terminating zero, so reading any position beyond the text leaves the
 * buffer. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "gateway_client.h"
#include "live_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const void *zero = size > 0 ? memchr(data, 0, size) : NULL;
  size_t length = zero != NULL ? (size_t)((const uint8_t *)zero - data) : size;
  std::unique_ptr<char[]> text(new char[length + 1]);
  if (length > 0) {
    memcpy(text.get(), data, length);
  }
  text[length] = '\0';

  PointSample sample = {"Temperature", "!9.87", 0, 0, 0, 0, 0, 0, "+09:00"};
  if (readCalendarText(sample, text.get()) == 0) {
    GatewayClient client("127.0.0.1", "/axis2/services/FIAPStorage", 80,
                         "http://fiap.example.com/gateway/");
    client.timeText(sample);
  }
  return 0;
}
