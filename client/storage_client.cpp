#include "storage_client.h"

#include <stdio.h>
#include <string.h>

#include "fiap_settings.h"

/* The namespaces of SOAP 1.1 and of the FIAP (IEEE 1888) service and
 * transport schema. The SOAP action is the service namespace followed by
 * the action word. */
#define SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define FIAP_SOAP_NS "http://soap.fiap.org/"
#define FIAP_TRANSPORT_NS "http://gutp.jp/fiap/2009/11/"

StorageClient::StorageClient(const char *host, const char *path, int32_t port, const char *pointId)
    : host(host), path(path), port(port), pointId(pointId), sock(INVALID_SOCKET),
      measuring(false), measured(0) {}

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

  if (connect(sock, (struct sockaddr *)&saddr, sizeof saddr) == SOCKET_ERROR) {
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
  } else if (n > 0) {
    /* A failed send is not examined here: it shows in the answer. */
    send(sock, text, n, 0);
  }
  return n;
}

int32_t StorageClient::writeLine(const char *text) {
  int32_t n = write(text);
  write("\n");
  return n + 1;
}

void StorageClient::writeRequestHead(const char *action, int32_t bodyLength) {
  write("POST ");
  write(path);
  writeLine(" HTTP/1.1");
  writeLine("Content-Type: text/xml; charset=UTF-8");
  writeLine("User-Agent: Falvenor (Windows)");
  write("Host: ");
  writeLine(host);
  write("SOAPAction: \"" FIAP_SOAP_NS);
  write(action);
  writeLine("\"");

  char length[16];
  snprintf(length, sizeof length, "%ld", (long)bodyLength);
  write("Content-Length: ");
  writeLine(length);
  writeLine("");
}

void StorageClient::writeEnvelopeOpen() {
  writeLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  write("<soapenv:Envelope xmlns:soapenv=");
  writeLine("\"" SOAP_ENVELOPE_NS "\">");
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
  /* A storage that accepts and never answers must not hold the program for
   * ever; the wait sets no socket option, and the receive stays one call. */
  if (waitReadable(sock, FIAP_RECEIVE_TIMEOUT_S) == 0) {
    printf("サーバーが%d秒以内に応答しませんでした\n", FIAP_RECEIVE_TIMEOUT_S);
    return -1;
  }
  return (int32_t)recv(sock, buffer, capacity, 0);
}

int32_t scanStatusCode(const char *answer, int32_t count) {
  int32_t code = 0;
  int spaces = 0;
  for (int32_t i = 0; i < count; i++) {
    signed char c = (signed char)answer[i];
    if (spaces == 1 && c >= '0' && c <= '9') {
      /* Wraps modulo 2^32 like the 32-bit arithmetic it stands for. */
      code = (int32_t)((uint32_t)code * 10u + (uint32_t)(c - '0'));
      continue;
    }
    if (c == ' ') {
      spaces++;
    }
    if (spaces == 2 || c == '\n') {
      break;
    }
  }
  return code;
}
