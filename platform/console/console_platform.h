/*
 * The four console programs' boundary with the operating system. The fiap
 * library and program have a boundary of their own, in platform/fiap/, in
 * ordinary C++ with the heap; this one keeps to the programs' C style,
 * with fixed buffers and nothing on the heap.
 *
 * The programs are written against the Windows Sockets names (SOCKET,
 * INVALID_SOCKET, WSAStartup, closesocket, ...) together with the calls that
 * both socket libraries share (socket, connect, send, recv, bind, listen,
 * accept, sendto, inet_addr, inet_ntoa, htons, htonl). On Windows those names
 * are the real Winsock; elsewhere this header and posix.cpp stand in for
 * them; platform/CMakeLists.txt picks the file. The console key wait and
 * the clock get names of their own, since their Windows forms (_getch,
 * _time64, _ctime64) are reserved names in C++.
 *
 * Nothing outside platform/ asks which system it is on: the `#ifdef` below
 * is the only one the four programs see.
 */
#ifndef FIAP_CONSOLE_PLATFORM_H
#define FIAP_CONSOLE_PLATFORM_H

#include <stdint.h>

#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

typedef int SOCKET;
typedef uint16_t WORD;

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define MAKEWORD(low, high) ((WORD)(((uint8_t)(low)) | ((WORD)((uint8_t)(high))) << 8))

/* Filled by WSAStartup on Windows; here it only keeps the call's shape. */
struct WSADATA {
  WORD wVersion;
};

/*
 * Starts the sockets layer: 0 on success. Here it also makes a send on a
 * connection that the peer has reset fail with an error instead of raising
 * SIGPIPE, which would end the process without a word.
 */
int WSAStartup(WORD version, WSADATA *data);
int WSACleanup(void);
int closesocket(SOCKET sock);
/* The error number of the last failed socket call (errno here). */
int WSAGetLastError(void);

#endif

/*
 * Waits for one key press at the console, without echo, and discards it.
 * Anything printed so far is flushed first, so the user sees it before the
 * wait. When standard input is not a console, one byte is read instead, and
 * the wait ends at once at the end of input: a run with no input never hangs.
 */
void waitForKey(void);

/* The current calendar time, in seconds, as a 64-bit count. */
int64_t clockNow(void);

/*
 * The C library's calendar text of `seconds` in local time, such as
 * "Thu Jul 05 08:09:07 2012\n", in storage that the next call overwrites;
 * NULL when the C library cannot convert that time.
 */
const char *clockText(int64_t seconds);

/* A clock for measuring waits, in milliseconds from an arbitrary start;
 * it never goes back when the calendar time is set. */
int64_t monotonicMs(void);

/*
 * Connects `sock` to `addr` like connect, but waits at most `seconds` for
 * the server to accept. Returns 1 when connected, 0 when the time ran out
 * (the attempt is then abandoned) and -1 when the connection failed, with
 * WSAGetLastError telling why. The socket is left in blocking mode.
 */
int connectWithin(SOCKET sock, const struct sockaddr_in *addr, int seconds);

/*
 * Waits until `sock` has data to read, or its peer has closed or reset the
 * connection, for at most `milliseconds`. Returns 1 then, 0 when the time
 * ran out, and -1 when the wait itself failed.
 */
int waitReadable(SOCKET sock, int64_t milliseconds);

/*
 * Prepares a listening socket before bind. Where a port stays held for a
 * while after its server stopped (TIME_WAIT of the last connection), this
 * lets a restarted server bind again at once, as it does on Windows; it
 * never lets two servers listen on one port.
 */
void allowQuickRebind(SOCKET listener);

#endif
