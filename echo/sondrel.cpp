/* Sondrel: a TCP echo server that serves one client at a time, prints every
 * block a client sends and sends the same bytes back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fiap_settings.h"
#include "console_platform.h"

/* The most that one receive takes. A block is printed and echoed before the
 * next receive, so the server never holds more than one. */
#define ECHO_BLOCK_SIZE 2048

/*
 * Ends the process after a failed socket step. The error number is taken
 * before anything is written, since writing may change it.
 */
[[noreturn]] static void abortWithSocketError(const char *message) {
  int error = WSAGetLastError();
  fprintf(stderr, "%s: %d\n", message, error);
  exit(99);
}

int main() {
  uint16_t listenPort = ECHO_SERVER_PORT;

  WSADATA wsaData;
  if (WSAStartup(MAKEWORD(2, 0), &wsaData) != 0) {
    abortWithSocketError("WSA初期化に失敗");
  }

  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  /* The handle type is unsigned where it is Winsock's; the invalid value has
   * every bit set, so as a signed 32-bit number it is the one below zero. */
  if ((int32_t)listener < 0) {
    abortWithSocketError("ソケット生成に失敗");
  }

  struct sockaddr_in serverAddr;
  memset(&serverAddr, 0, sizeof serverAddr);
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  serverAddr.sin_port = htons(listenPort);

  /* A server stopped while a client was connected leaves that connection
   * holding the port for a while; a restart must still bind at once. */
  allowQuickRebind(listener);
  if (bind(listener, (struct sockaddr *)&serverAddr, sizeof serverAddr) < 0) {
    abortWithSocketError("バインドに失敗");
  }
  if (listen(listener, 5) < 0) {
    abortWithSocketError("リッスン起動に失敗");
  }

  struct sockaddr_in cliantAddr;
  /* One byte more than a block, for the zero stored behind a full one. */
  char echoBuffer[ECHO_BLOCK_SIZE + 1];

  /* Every line is flushed as it is printed: the server is only ever stopped
   * from outside, and a log in a file or pipe must not lose its tail. */
  for (;;) {
    socklen_t clntLen = sizeof cliantAddr;
    SOCKET client = accept(listener, (struct sockaddr *)&cliantAddr, &clntLen);
    if (client == INVALID_SOCKET) {
      abortWithSocketError("アクセプトに失敗");
    }
    printf("Accepted %s\n", inet_ntoa(cliantAddr.sin_addr));
    fflush(stdout);

    for (;;) {
      /* A failed receive (a reset, say) ends the connection just as the
       * client's close does; it is no reason to stop serving others. */
      int32_t received = (int32_t)recv(client, echoBuffer, ECHO_BLOCK_SIZE, 0);
      if (received < 1) {
        break;
      }
      /* Printed up to its first zero byte, but echoed whole. */
      echoBuffer[received] = '\0';
      printf("%s\n", echoBuffer);
      fflush(stdout);

      int32_t sent = (int32_t)sendto(client, echoBuffer, received, 0,
                                     (struct sockaddr *)&cliantAddr, sizeof cliantAddr);
      if (sent != received) {
        abortWithSocketError("送信と受信バイト数不一致");
      }
    }

    printf("Closed\n");
    fflush(stdout);
    closesocket(client);
  }
}
