#include "storage_client.h"

#include <stdio.h>
#include <string.h>

#include "answer_framing.h"
#include "fiap_protocol.h"
#include "fiap_settings.h"

StorageClient::StorageClient(const char *host, const char *path, int32_t port, const char *pointId)
    : host(host), path(path), port(port), pointId(pointId), sock(INVALID_SOCKET),
      measuring(false), measured(0), requestLength(0), answerDeadline(0) {}

int StorageClient::open() {
  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(1, 1), &wsaData) != 0) {
    printf("WSAStartup関数の失敗\n");
    WSACleanup();
    waitForKey();
    return EXCHANGE_STARTUP_FAILED;
  }
  printf("WSAStartup初期化に成功\n");

  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock == INVALID_SOCKET) {
    printf("ソケットオープンエラー\n");
    WSACleanup();
    waitForKey();
    return EXCHANGE_SOCKET_FAILED;
  }
  printf("ソケットオープン成功\n");

  struct sockaddr_in saddr;
  memset(&saddr, 0, sizeof saddr);
  saddr.sin_family = AF_INET;
  saddr.sin_port = htons((uint16_t)port);
  saddr.sin_addr.s_addr = inet_addr(host);

  /* A storage whose packets vanish would hold a blocking connect for the
   * system's SYN retries, minutes on end; a refusal still ends at once. */
  int connected = connectWithin(sock, &saddr, FIAP_CONNECT_TIMEOUT_S);
  if (connected != 1) {
    if (connected == 0) {
      printf("サーバーが%d秒以内に接続を受け付けませんでした\n", FIAP_CONNECT_TIMEOUT_S);
    }
    printf("サーバー接続に失敗\n");
    closesocket(sock);
    /* No later step may use the closed handle. */
    sock = INVALID_SOCKET;
    WSACleanup();
    return EXCHANGE_CONNECT_FAILED;
  }
  printf("サーバーに接続しました\n");
  return EXCHANGE_DONE;
}

int32_t StorageClient::write(const char *text) {
  int32_t n = (int32_t)strlen(text);
  if (measuring) {
    measured += n;
    return n;
  }
  for (int32_t copied = 0; copied < n;) {
    if (requestLength == REQUEST_CAPACITY) {
      sendBuffered();
    }
    int32_t piece = n - copied;
    if (piece > REQUEST_CAPACITY - requestLength) {
      piece = REQUEST_CAPACITY - requestLength;
    }
    memcpy(requestBuf + requestLength, text + copied, (size_t)piece);
    requestLength += piece;
    copied += piece;
  }
  return n;
}

void StorageClient::sendRequest() {
  sendBuffered();
  answerDeadline = monotonicMs() + (int64_t)FIAP_RECEIVE_TIMEOUT_S * 1000;
}

void StorageClient::sendBuffered() {
  for (int32_t sent = 0; sent < requestLength;) {
    int n = send(sock, requestBuf + sent, requestLength - sent, 0);
    if (n <= 0) {
      /* A failed send is not examined here: it shows in the answer. */
      break;
    }
    sent += n;
  }
  requestLength = 0;
}

int32_t StorageClient::writeLine(const char *text) {
  int32_t n = write(text);
  write("\n");
  return n + 1;
}

void StorageClient::writeHeadLine(const char *text) {
  write(text);
  write(FIAP_HEAD_LINE_END);
}

void StorageClient::writeRequestHead(const char *action, int32_t bodyLength) {
  write("POST ");
  write(path);
  writeHeadLine(" HTTP/1.1");
  writeHeadLine("Content-Type: text/xml; charset=UTF-8");
  writeHeadLine("User-Agent: Falvenor (Windows)");
  write("Host: ");
  writeHeadLine(host);
  write("SOAPAction: \"");
  write(action);
  writeHeadLine("\"");

  char length[16];
  snprintf(length, sizeof length, "%ld", (long)bodyLength);
  write("Content-Length: ");
  writeHeadLine(length);
  writeHeadLine("");
}

void StorageClient::writeEnvelopeOpen() {
  writeLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  write("<soapenv:Envelope xmlns:soapenv=");
  writeLine("\"" FIAP_SOAP_ENVELOPE_NS "\">");
  writeLine("<soapenv:Body>");
  writeLine("<ns2:dataRQ xmlns:ns2=\"" FIAP_SOAP_NS "\">");
  writeLine("<transport xmlns=\"" FIAP_TRANSPORT_NS "\">");
}

void StorageClient::writeEnvelopeClose() {
  writeLine("</transport>");
  writeLine("</ns2:dataRQ>");
  writeLine("</soapenv:Body>");
  writeLine("</soapenv:Envelope>");
  writeLine("");
}

int32_t StorageClient::receiveAnswer(char *buffer, int32_t capacity) {
  AnswerFraming answer(buffer, capacity);
  bool failed = false;
  bool timedOut = false;
  while (!answer.complete() && !answer.malformed() && answer.spaceLeft() > 0) {
    /* A storage that never answers, or never ends its answer, must not
     * hold the program for ever. */
    int ready = waitReadable(sock, answerDeadline - monotonicMs());
    if (ready <= 0) {
      timedOut = ready == 0;
      failed = ready < 0;
      break;
    }
    int n = recv(sock, answer.space(), answer.spaceLeft(), 0);
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    answer.take(n);
  }

  if (answer.malformed()) {
    printf("サーバーの応答のチャンク形式が不正です\n");
  }
  int32_t length = answer.textLength();
  if (length == 0) {
    if (timedOut) {
      printf("サーバーが%d秒以内に応答しませんでした\n", FIAP_RECEIVE_TIMEOUT_S);
    }
    return failed || timedOut ? -1 : 0;
  }
  if (timedOut) {
    printf("サーバーが%d秒以内に応答を終えませんでした\n", FIAP_RECEIVE_TIMEOUT_S);
  }
  return length;
}
