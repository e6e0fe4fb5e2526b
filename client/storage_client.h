/*
 * The storage client core shared by the gateway and fetch programs: the
 * server settings, the connect sequence, the writers and the fixed frame of
 * every FIAP request (HTTP head and SOAP envelope), and the status scan.
 */
#ifndef FIAP_STORAGE_CLIENT_H
#define FIAP_STORAGE_CLIENT_H

#include <stdint.h>

#include "platform.h"

/* The result of the connect sequence and of a whole transaction. */
enum ExchangeResult {
  EXCHANGE_DONE = 0,
  EXCHANGE_STARTUP_FAILED = 1,
  EXCHANGE_SOCKET_FAILED = 2,
  EXCHANGE_CONNECT_FAILED = 3,
  EXCHANGE_BAD_STATUS = 4
};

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
   * The single receive of a transaction's answer, into `buffer`, at most
   * `capacity` bytes. It waits no longer than the configured bound for the
   * answer to begin; past it, it says so on the console and counts as a
   * failed receive (-1).
   */
  int32_t receiveAnswer(char *buffer, int32_t capacity);

  const char *host;
  const char *path;
  int32_t port;
  const char *pointId;
  SOCKET sock;

 protected:
  /*
   * Sends the request head with `action` and then the body that
   * `writeBody()` writes. The body writers run twice: first counting the
   * bytes instead of sending them, then for real, so the Content-Length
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
  }

 private:
  bool measuring;
  int32_t measured;
};

/* The HTTP status code on the first line of an answer, or 0 when none. */
int32_t scanStatusCode(const char *answer, int32_t count);

#endif
