/*
 * The benchmark's reference client: what an upload costs when the request
 * leaves in one piece. It reads the request's bytes from a file, connects,
 * sends them with one send call, receives once, prints what came and ends.
 *
 *   onesend ADDRESS PORT REQUEST_FILE
 *
 * Exit status 0 when the whole request went out in that one call and an
 * answer came within 30 seconds; 1 (or the end by SIGALRM) otherwise.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Larger than any request or answer of the benchmark. */
#define BUFFER_SIZE 65536

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: onesend ADDRESS PORT REQUEST_FILE\n");
    return 2;
  }
  /* A storage that never answers (or a link that is gone) ends the run as
   * a failure rather than holding it: SIGALRM's default action. */
  alarm(30);
  static char request[BUFFER_SIZE];
  static char answer[BUFFER_SIZE];

  FILE *f = fopen(argv[3], "rb");
  if (f == NULL) {
    perror(argv[3]);
    return 1;
  }
  size_t length = fread(request, 1, sizeof request, f);
  fclose(f);
  if (length == 0 || length == sizeof request) {
    fprintf(stderr, "onesend: %s must hold 1 to %d bytes\n", argv[3], BUFFER_SIZE - 1);
    return 1;
  }

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    fprintf(stderr, "onesend: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) < 0) {
    perror("onesend: connect");
    return 1;
  }
  ssize_t sent = send(sock, request, length, MSG_NOSIGNAL);
  if (sent != (ssize_t)length) {
    fprintf(stderr, "onesend: one send took %zd of %zu bytes\n", sent, length);
    return 1;
  }
  ssize_t received = recv(sock, answer, sizeof answer, 0);
  close(sock);
  if (received <= 0) {
    fprintf(stderr, "onesend: no answer\n");
    return 1;
  }
  fwrite(answer, 1, (size_t)received, stdout);
  return 0;
}
