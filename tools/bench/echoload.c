/*
 * Echo throughput load: sends COUNT bytes through one connection to an echo
 * server while a second thread reads them back, and checks that every byte
 * returns unchanged and in order.
 *
 *   echoload ADDRESS PORT COUNT [SECONDS]
 *
 * Exit status 0 when all COUNT bytes came back intact; 1 on a mismatch, a
 * socket failure, or when SECONDS (120 by default) pass first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CHUNK 65536

static int sock;
static uint64_t total;

/* The byte at stream offset i. Its period, 251, is prime and so never lines
 * up with a buffer size: a lost, repeated or swapped block shows. The
 * pattern holds no zero byte, which a server that prints blocks as text
 * would cut at. */
static inline unsigned char patternAt(uint64_t i) { return (unsigned char)(1 + i % 251); }

static void *sendAll(void *unused) {
  (void)unused;
  static unsigned char chunk[CHUNK];
  uint64_t offset = 0;
  while (offset < total) {
    size_t n = total - offset < CHUNK ? (size_t)(total - offset) : CHUNK;
    for (size_t i = 0; i < n; i++) {
      chunk[i] = patternAt(offset + i);
    }
    size_t done = 0;
    while (done < n) {
      ssize_t sent = send(sock, chunk + done, n - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        perror("echoload: send");
        exit(1);
      }
      done += (size_t)sent;
    }
    offset += n;
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: echoload ADDRESS PORT COUNT [SECONDS]\n");
    return 2;
  }
  total = strtoull(argv[3], NULL, 10);
  unsigned seconds = argc == 5 ? (unsigned)atoi(argv[4]) : 120;
  if (total == 0 || seconds == 0) {
    fprintf(stderr, "echoload: COUNT and SECONDS must be positive\n");
    return 2;
  }
  /* SIGALRM's default action ends the process with a failure status. */
  alarm(seconds);

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    fprintf(stderr, "echoload: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) < 0) {
    perror("echoload: connect");
    return 1;
  }

  pthread_t sender;
  if (pthread_create(&sender, NULL, sendAll, NULL) != 0) {
    perror("echoload: pthread_create");
    return 1;
  }
  static unsigned char chunk[CHUNK];
  uint64_t received = 0;
  while (received < total) {
    ssize_t n = recv(sock, chunk, CHUNK, 0);
    if (n <= 0) {
      fprintf(stderr, "echoload: the connection ended after %llu of %llu bytes\n",
              (unsigned long long)received, (unsigned long long)total);
      return 1;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (chunk[i] != patternAt(received + (uint64_t)i)) {
        fprintf(stderr, "echoload: byte %llu came back wrong\n",
                (unsigned long long)(received + (uint64_t)i));
        return 1;
      }
    }
    received += (uint64_t)n;
  }
  pthread_join(sender, NULL);
  close(sock);
  return 0;
}
