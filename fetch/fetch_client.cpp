#include "fetch_client.h"

#include <stdio.h>

#include "fiap_protocol.h"

/* Every query asks under this one id. */
#define QUERY_ID "0a93f2fa-bdb4-47ff-89d3-661d2af6ff4c"

FetchClient::FetchClient(const char *host, const char *path, int32_t port, const char *pointId)
    : StorageClient(host, path, port, pointId) {}

void FetchClient::writeBody(const char *queryCondition) {
  writeEnvelopeOpen();
  /* The whole header is one line: its only line end follows </header>. */
  write("<header>");
  write("<query type=\"storage\" id=\"" QUERY_ID "\">");
  write("<key attrName =\"time\" id= \"");
  write(pointId);
  write("\" ");
  write(queryCondition);
  write("/> </query>");
  writeLine("</header>");
  writeEnvelopeClose();
}

int FetchClient::post(const char *queryCondition) {
  int result = open();
  if (result != EXCHANGE_DONE) {
    return result;
  }

  writeRequest(FIAP_QUERY_ACTION, [&] { writeBody(queryCondition); });
  printf("送信しました\n");
  /* The socket stays open: receive reads the answer and closes it. */
  return EXCHANGE_DONE;
}

int FetchClient::receive() {
  /* A socket that post did not leave open was never set or is already
   * closed (and its number may belong to another socket by now), so it is
   * not used: the answer is reported as a failed receive. */
  int32_t received = -1;
  if (sock != INVALID_SOCKET) {
    received = receiveAnswer(recvBuf, FETCH_ANSWER_CAPACITY);
    closesocket(sock);
    sock = INVALID_SOCKET;
  }
  return readQueryAnswer(recvBuf, received);
}
