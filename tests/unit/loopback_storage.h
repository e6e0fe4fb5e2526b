/*
 * A storage stand-in for the unit tests: it listens on an ephemeral port of
 * 127.0.0.1, accepts one connection, takes the whole request, answers with
 * the bytes it was given (or with nothing) and closes.
 */
#ifndef FIAP_LOOPBACK_STORAGE_H
#define FIAP_LOOPBACK_STORAGE_H

#include <string>
#include <thread>

#include "console_platform.h"

class LoopbackStorage {
 public:
  /* How the stand-in ends the connection after sending its answer. */
  enum Ending { CLOSE, RESET };

  /* Starts listening and serving in the background. */
  explicit LoopbackStorage(std::string answer, Ending ending = CLOSE);
  /* Waits for the exchange to end and closes the listener. */
  ~LoopbackStorage();

  int port() const { return port_; }
  /* The bytes received; valid once the client has read its answer. */
  std::string request();
  /* How many of them the first receive took. */
  size_t firstPiece();

  /* A port of 127.0.0.1 on which nothing listens. */
  static int closedPort();

 private:
  void serve();

  std::string answer_;
  Ending ending_;
  std::string request_;
  size_t firstPiece_;
  SOCKET listener_;
  int port_;
  std::thread thread_;
};

#endif
