#include <gtest/gtest.h>

#include <string.h>

#include "loopback_storage.h"
#include "console_platform.h"

namespace {

struct sockaddr_in loopbackAddress(int port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = inet_addr("127.0.0.1");
  return addr;
}

/* A listener that never accepts, with a backlog of 0 and one connection
 * already queued: the system drops every further SYN, so a connect to it
 * neither succeeds nor fails until the client gives up. */
class HangingListener {
 public:
  HangingListener() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = loopbackAddress(0);
    bind(listener, (struct sockaddr *)&addr, sizeof addr);
    listen(listener, 0);
    socklen_t len = sizeof addr;
    getsockname(listener, (struct sockaddr *)&addr, &len);
    port = ntohs(addr.sin_port);
    queued = socket(AF_INET, SOCK_STREAM, 0);
    connect(queued, (struct sockaddr *)&addr, sizeof addr);
  }
  ~HangingListener() {
    closesocket(queued);
    closesocket(listener);
  }
  SOCKET listener;
  SOCKET queued;
  int port;
};

TEST(ConnectWithin, EndsAtOnceOrAtItsBound) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 0), &data);
  HangingListener hanging;
  LoopbackStorage accepting("HTTP/1.1 200 OK\r\n\r\n");
  const struct Case {
    const char *what;
    int port;
    int expected;
    int64_t minMs;
    int64_t maxMs;
  } cases[] = {
      {"refused", LoopbackStorage::closedPort(), -1, 0, 500},
      {"accepted", accepting.port(), 1, 0, 500},
      {"never accepted", hanging.port, 0, 1000, 2000},
  };
  for (const Case &c : cases) {
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = loopbackAddress(c.port);
    int64_t start = monotonicMs();
    int result = connectWithin(sock, &addr, 1);
    int64_t took = monotonicMs() - start;
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_GE(took, c.minMs) << c.what;
    EXPECT_LT(took, c.maxMs) << c.what;
    if (result == 1) {
      // Back in blocking mode: a send and a receive wait as they always did.
      const char request[] = "</soapenv:Envelope>\n\n";
      EXPECT_EQ(send(sock, request, (int)strlen(request), 0), (int)strlen(request));
      char answer[64];
      EXPECT_EQ(recv(sock, answer, sizeof answer, 0), 19);
    }
    closesocket(sock);
  }
}

}  // namespace
