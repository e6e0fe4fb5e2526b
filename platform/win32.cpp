/* The platform layer over Windows: Winsock is used as it is; the console and
 * the clock come from conio and the C run time. */
#include "platform.h"

#include <conio.h>
#include <stdio.h>
#include <time.h>

void waitForKey(void) {
  fflush(stdout);
  _getch();
}

int64_t clockNow(void) { return (int64_t)_time64(NULL); }

const char *clockText(int64_t seconds) {
  __time64_t t = (__time64_t)seconds;
  return _ctime64(&t);
}

int waitReadable(SOCKET sock, int seconds) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock, &readable);
  struct timeval limit = {seconds, 0};
  int ready = select(0, &readable, NULL, NULL, &limit);
  return ready > 0 ? 1 : (ready == 0 ? 0 : -1);
}

/* SO_REUSEADDR on Windows would let another program take over the port;
 * Windows rebinds a stopped server's port without it. */
void allowQuickRebind(SOCKET listener) { (void)listener; }
