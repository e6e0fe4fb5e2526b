#include "gateway_client.h"

#include <stdio.h>

#include "fiap_protocol.h"

/* An answer is read as far as this many bytes of its text. */
#define ANSWER_CAPACITY 1024

GatewayClient::GatewayClient(const char *host, const char *path, int32_t port, const char *pointId)
    : StorageClient(host, path, port, pointId) {}

/*
 * The one writer of a time for both gateways: the fixed time of Quenmoor
 * and the clock's time of Quenmoor1 both pass through here. It stays apart
 * from the fiap library's time text on purpose: the library builds a
 * std::string on the heap and always writes a fraction (".000") and a zone
 * computed from minutes, while these programs keep fixed buffers and no
 * heap, and their requests carry no fraction and the zone text exactly as
 * the caller gave it; the request fixtures hold those bytes.
 */
const char *GatewayClient::timeText(const PointSample &sample) {
  static const char Falvenor_Post_TimeFormat[] = "%04d-%02d-%02dT%02d:%02d:%02d%s";
  /*
   * Room for the widest numbers (an 11-character year, three digits for
   * each 8-bit field) and a zone text of up to 32 characters; a longer
   * zone text is cut off rather than written past the end.
   */
  static char timeBuf[64];
  snprintf(timeBuf, sizeof timeBuf, Falvenor_Post_TimeFormat, (int)sample.year,
           (unsigned)sample.month, (unsigned)sample.day, (unsigned)sample.hour,
           (unsigned)sample.minute, (unsigned)sample.second, sample.zone);
  return timeBuf;
}

void GatewayClient::writeBody(const PointSample *samples, uint8_t count) {
  writeEnvelopeOpen();
  writeLine("<body>");
  write("<pointSet id=\"");
  write(pointId);
  writeLine("\">");
  for (unsigned i = 0; i < count; i++) {
    const PointSample &sample = samples[i];
    write("<point id=\"");
    write(pointId);
    write(sample.name);
    writeLine("\">");
    write("<value time=\"");
    /* Written before the next sample's time overwrites the buffer. */
    write(timeText(sample));
    write("\">");
    write(sample.value);
    writeLine("</value>");
    writeLine("</point>");
  }
  writeLine("</pointSet>");
  writeLine("</body>");
  writeEnvelopeClose();
}

int GatewayClient::post(const PointSample *samples, uint8_t count) {
  int result = open();
  if (result != EXCHANGE_DONE) {
    return result;
  }

  writeRequest(FIAP_DATA_ACTION, [&] { writeBody(samples, count); });
  printf("送信しました\n");

  /* One more byte than a full answer, for the terminating zero. */
  char buf[ANSWER_CAPACITY + 1];
  int received = receiveAnswer(buf, ANSWER_CAPACITY);
  buf[received > 0 ? received : 0] = '\0';
  printf("受信: %d\n", received);
  printf("%s", buf);

  int32_t status = scanStatusCode(buf, received);
  printf("%i\n", (int)status);
  closesocket(sock);
  sock = INVALID_SOCKET;
  return status == 200 ? EXCHANGE_DONE : EXCHANGE_BAD_STATUS;
}
