/*
 * The storage client core shared by the gateway and fetch programs: the
 * server settings, the connect sequence, the writers and the fixed frame of
 * every FIAP request (HTTP head and SOAP envelope), and the receiving of the
 * answer, which answer_framing.h takes apart.
 */
#ifndef FIAP_STORAGE_CLIENT_H
#define FIAP_STORAGE_CLIENT_H

#include <stdint.h>

#include "answer_framing.h"
#include "exchange_result.h"
#include "console_platform.h"

/* A request is composed here and leaves in one send; a longer one leaves
 * in pieces of this size. */
#define REQUEST_CAPACITY 2048

class StorageClient {
 public:
  StorageClient(const char *host, const char *path, int32_t port, const char *pointId);

  int open();
  int32_t write(const char *text);
  int32_t writeLine(const char *text);
  void writeRequestHead(const char *action, int32_t bodyLength);
  void writeEnvelopeOpen();
  void writeEnvelopeClose();

  /*
   * Receives the answer to the request into `buffer` (at most `capacity`
   * bytes) until it is complete, the buffer is full, the storage closes or
   * resets the connection, or the configured bound, counted from the end of
   * the request, runs out. Interim answers and chunk framing are taken out
   * (see AnswerFraming); a chunked body with broken framing ends the answer
   * where the last good chunk ended. Returns the length of the answer text;
   * with no answer text, 0 when the storage closed and -1 when the receive
   * failed or the bound ran out. Past the bound, and on broken framing, it
   * says so on the console.
   */
  int32_t receiveAnswer(char *buffer, int32_t capacity);

  const char *host;
  const char *path;
  int32_t port;
  const char *pointId;
  SOCKET sock;

 protected:
  /*
   * Writes the request head with `action` (the whole SOAPAction, such as
   * FIAP_DATA_ACTION) and then the body that
   * `writeBody()` writes, and sends the whole request. The body writers run
   * twice: first counting the bytes, then for real, so the Content-Length
   * announced is the exact length of what follows, whatever the texts hold.
   */
  template <class BodyWriter>
  void writeRequest(const char *action, BodyWriter writeBody) {
    measuring = true;
    measured = 0;
    writeBody();
    measuring = false;
    writeRequestHead(action, measured);
    writeBody();
    sendRequest();
  }

 private:
  /* Writes a line of the request head, ended as the site's setting says
   * (FIAP_HEAD_LINE_END): a front end may insist on CR LF there, while the
   * body's lines keep their lone LF. */
  void writeHeadLine(const char *text);
  /* Sends what the buffer holds and starts the answer's bound. */
  void sendRequest();
  /* Sends what the buffer holds, looping until every byte is handed over. */
  void sendBuffered();

  bool measuring;
  int32_t measured;
  /*
   * The writers fill this buffer instead of handing each text to the
   * socket: a request written in many small sends would wait a round trip
   * (and the peer's delayed acknowledgement) after its first piece.
   */
  char requestBuf[REQUEST_CAPACITY];
  int32_t requestLength;
  /* When the answer's bound runs out, on the monotonic clock. */
  int64_t answerDeadline;
};

#endif
