#include "loopback_storage.h"

#include <string.h>

namespace {

const char kRequestEnd[] = "</soapenv:Envelope>\n\n";

SOCKET listenOnLoopback(int *port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = inet_addr("127.0.0.1");
  addr.sin_port = 0;
  bind(s, (struct sockaddr *)&addr, sizeof addr);
  listen(s, 1);
  socklen_t len = sizeof addr;
  getsockname(s, (struct sockaddr *)&addr, &len);
  *port = ntohs(addr.sin_port);
  return s;
}

/* Waits at most a few seconds for data, so a broken client fails the test
 * instead of hanging it. */
bool readable(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  struct timeval limit = {5, 0};
  return select((int)s + 1, &set, NULL, NULL, &limit) > 0;
}

}  // namespace

LoopbackStorage::LoopbackStorage(std::string answer, Ending ending)
    : answer_(std::move(answer)), ending_(ending), firstPiece_(0), listener_(INVALID_SOCKET), port_(0) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 0), &data);
  listener_ = listenOnLoopback(&port_);
  thread_ = std::thread(&LoopbackStorage::serve, this);
}

LoopbackStorage::~LoopbackStorage() {
  if (thread_.joinable()) {
    thread_.join();
  }
  closesocket(listener_);
}

std::string LoopbackStorage::request() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return request_;
}

size_t LoopbackStorage::firstPiece() {
  request();
  return firstPiece_;
}

void LoopbackStorage::serve() {
  if (!readable(listener_)) {
    return;
  }
  SOCKET conn = accept(listener_, NULL, NULL);
  if (conn == INVALID_SOCKET) {
    return;
  }
  /* The request is whole once the envelope's end tag and the final empty
   * line have arrived; its Content-Length is what the tests check, so it is
   * not used to find the end. */
  char chunk[4096];
  while (request_.size() < strlen(kRequestEnd) ||
         request_.compare(request_.size() - strlen(kRequestEnd), std::string::npos, kRequestEnd) != 0) {
    if (!readable(conn)) {
      break;
    }
    int n = recv(conn, chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    if (request_.empty()) {
      firstPiece_ = (size_t)n;
    }
    request_.append(chunk, n);
  }
  if (!answer_.empty()) {
    send(conn, answer_.data(), (int)answer_.size(), 0);
  }
  if (ending_ == RESET) {
    /* A zero linger time makes the close abortive: the client's receive
     * fails instead of seeing an orderly end. */
    struct linger abortive = {1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, (const char *)&abortive, sizeof abortive);
  }
  closesocket(conn);
}

int LoopbackStorage::closedPort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 0), &data);
  int port = 0;
  SOCKET s = listenOnLoopback(&port);
  closesocket(s);
  return port;
}
