/* The platform layer over POSIX sockets, termios and the C library clock. */
#include "platform.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int WSAStartup(WORD version, WSADATA *data) {
  signal(SIGPIPE, SIG_IGN);
  if (data != NULL) {
    data->wVersion = version;
  }
  return 0;
}

int WSACleanup(void) { return 0; }

int closesocket(SOCKET sock) { return close(sock); }

int WSAGetLastError(void) { return errno; }

void waitForKey(void) {
  fflush(stdout);

  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    /* Not a terminal: one byte, or nothing at the end of input. */
    char byte;
    (void)!read(STDIN_FILENO, &byte, 1);
    return;
  }

  /* One key, without waiting for a line and without echo. */
  struct termios raw = saved;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  char key;
  (void)!read(STDIN_FILENO, &key, 1);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

int64_t clockNow(void) { return (int64_t)time(NULL); }

const char *clockText(int64_t seconds) {
  time_t t = (time_t)seconds;
  return ctime(&t);
}

int waitReadable(SOCKET sock, int seconds) {
  struct pollfd entry = {sock, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, seconds * 1000);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 ? 1 : ready;
}

void allowQuickRebind(SOCKET listener) {
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
