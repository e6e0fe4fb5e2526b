/* The platform layer over Windows: Winsock is used as it is; the console and
 * the clock come from conio and the C run time. */
#include "console_platform.h"

#include <mstcpip.h>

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

int64_t monotonicMs(void) { return (int64_t)GetTickCount64(); }

/* select over the given sets, for at most `milliseconds`. */
static int selectFor(fd_set *readable, fd_set *writable, fd_set *failed, int64_t milliseconds) {
  if (milliseconds < 0) {
    milliseconds = 0;
  }
  struct timeval limit = {(long)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000};
  int ready = select(0, readable, writable, failed, &limit);
  return ready > 0 ? 1 : (ready == 0 ? 0 : -1);
}

/*
 * Windows answers a reset to its SYN by sending the SYN again, twice, so a
 * refused connection fails only after about two seconds. On a loopback
 * address the reset comes from this machine's own stack and no SYN is lost
 * on the way, so the retries only delay the failure: there the SYN is sent
 * once (Windows 8 and later; older systems refuse the request and keep
 * their retries). Other addresses keep them, since they also bridge SYNs
 * lost on the network.
 */
static void failFastOnLoopback(SOCKET sock, const struct sockaddr_in *addr) {
  if ((ntohl(addr->sin_addr.s_addr) >> 24) != 127) {
    return;
  }
  TCP_INITIAL_RTO_PARAMETERS rto;
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  WSAIoctl(sock, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, NULL, 0, &returned, NULL, NULL);
}

int connectWithin(SOCKET sock, const struct sockaddr_in *addr, int seconds) {
  failFastOnLoopback(sock, addr);
  u_long nonBlocking = 1;
  if (ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) {
    return -1;
  }
  int result = 1;
  if (connect(sock, (const struct sockaddr *)addr, sizeof *addr) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      result = -1;
    } else {
      /* Windows reports a failed attempt in the exception set, a
       * completed one in the write set. */
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(sock, &writable);
      FD_SET(sock, &failed);
      int ready = selectFor(NULL, &writable, &failed, (int64_t)seconds * 1000);
      if (ready <= 0) {
        result = ready;
      } else if (FD_ISSET(sock, &failed)) {
        int error = 0;
        int length = sizeof error;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, (char *)&error, &length);
        WSASetLastError(error);
        result = -1;
      }
    }
  }
  int saved = WSAGetLastError();
  u_long blocking = 0;
  ioctlsocket(sock, FIONBIO, &blocking);
  WSASetLastError(saved);
  return result;
}

int waitReadable(SOCKET sock, int64_t milliseconds) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock, &readable);
  return selectFor(&readable, NULL, NULL, milliseconds);
}

/* SO_REUSEADDR on Windows would let another program take over the port;
 * Windows rebinds a stopped server's port without it. */
void allowQuickRebind(SOCKET listener) { (void)listener; }
