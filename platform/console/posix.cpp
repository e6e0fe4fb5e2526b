/* The platform layer over POSIX sockets, termios and the C library clock. */
#include "console_platform.h"

#include <errno.h>
#include <fcntl.h>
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

int64_t monotonicMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* poll on one socket for `events`, for at most `milliseconds` in all, also
 * when a signal interrupts the wait. */
static int pollFor(SOCKET sock, short events, int64_t milliseconds) {
  int64_t deadline = monotonicMs() + milliseconds;
  struct pollfd entry = {sock, events, 0};
  for (;;) {
    int64_t left = deadline - monotonicMs();
    int ready = poll(&entry, 1, left > 0 ? (int)(left < INT32_MAX ? left : INT32_MAX) : 0);
    if (ready >= 0 || errno != EINTR) {
      return ready > 0 ? 1 : ready;
    }
  }
}

int connectWithin(SOCKET sock, const struct sockaddr_in *addr, int seconds) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    return -1;
  }
  int result = 1;
  if (connect(sock, (const struct sockaddr *)addr, sizeof *addr) != 0) {
    if (errno != EINPROGRESS) {
      result = -1;
    } else {
      int ready = pollFor(sock, POLLOUT, (int64_t)seconds * 1000);
      if (ready <= 0) {
        result = ready;
      } else {
        /* Writable means the attempt has ended; SO_ERROR says how. */
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          result = -1;
        } else if (error != 0) {
          errno = error;
          result = -1;
        }
      }
    }
  }
  int saved = errno;
  fcntl(sock, F_SETFL, flags);
  errno = saved;
  return result;
}

int waitReadable(SOCKET sock, int64_t milliseconds) { return pollFor(sock, POLLIN, milliseconds); }

void allowQuickRebind(SOCKET listener) {
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
