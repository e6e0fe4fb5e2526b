/*
 * A stand-in FIAP storage for the benchmark: it reads each request whole
 * (the head up to its blank line, then Content-Length bytes of body), sends
 * one fixed answer, and closes the connection.
 *
 *   standin -l ADDRESS -p PORT -a ANSWER_FILE -o LOG_FILE [-c CAPTURE_FILE] [-t SECONDS]
 *
 * ANSWER_FILE holds the answer's exact bytes, status line to body. For each
 * connection one line goes to LOG_FILE: "ok" when the request was whole and
 * its body is the same as the first request's body, "diff" when it was whole
 * with another body, "short" when the client stopped before the request was
 * whole (or sent one too large or without Content-Length). The first whole
 * request is also written to CAPTURE_FILE. The process ends by itself after
 * SECONDS (600 by default).
 *
 * A few threads wait in accept on the one listening socket, so the next
 * client never waits for the previous answer to be written. The sockets keep
 * the system's defaults: Nagle's algorithm and delayed acknowledgements act
 * on the client's request as they would at a real storage.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#define WORKERS 4
/* Far above the largest request of the clients under test (about 1 KB). */
#define MAX_REQUEST 65536
/* A client that stops sending mid-request frees its worker after this. */
#define RECEIVE_TIMEOUT_S 10

static int listener;
static int logFd;
static const char *capturePath;
static char *answer;
static size_t answerLength;

/* The body of the first whole request: every later body is compared with it. */
static pthread_mutex_t firstLock = PTHREAD_MUTEX_INITIALIZER;
static char *firstBody;
static size_t firstBodyLength;
static int haveFirst;

static void die(const char *what) {
  fprintf(stderr, "standin: %s: %s\n", what, strerror(errno));
  exit(1);
}

static char *readFile(const char *path, size_t *length) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    die(path);
  }
  char *data = malloc(MAX_REQUEST);
  *length = fread(data, 1, MAX_REQUEST, f);
  fclose(f);
  if (*length == 0 || *length == MAX_REQUEST) {
    fprintf(stderr, "standin: %s must hold 1 to %d bytes\n", path, MAX_REQUEST - 1);
    exit(1);
  }
  return data;
}

static int sendAll(int sock, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(sock, data, length, MSG_NOSIGNAL);
    if (n <= 0) {
      return -1;
    }
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* The end of the head: just past its first empty line (LF or CR LF line
 * ends), or 0 while the head is not complete. */
static size_t headEnd(const char *buf, size_t length) {
  for (size_t i = 0; i + 1 < length; i++) {
    if (buf[i] != '\n') {
      continue;
    }
    if (buf[i + 1] == '\n') {
      return i + 2;
    }
    if (buf[i + 1] == '\r' && i + 2 < length && buf[i + 2] == '\n') {
      return i + 3;
    }
  }
  return 0;
}

/* The Content-Length of a complete head, or -1 when it has none. */
static long contentLength(const char *head, size_t length) {
  static const char name[] = "content-length:";
  const size_t nameLength = sizeof name - 1;
  for (size_t i = 0; i + nameLength < length; i++) {
    if ((i == 0 || head[i - 1] == '\n') && strncasecmp(head + i, name, nameLength) == 0) {
      return strtol(head + i + nameLength, NULL, 10);
    }
  }
  return -1;
}

static void writeLog(const char *line) {
  /* One write per line on an O_APPEND file: lines of the workers never mix. */
  if (write(logFd, line, strlen(line)) < 0) {
    die("log");
  }
}

/* Reads one whole request into `buf`; returns its length, or 0 when the
 * client stopped short of a whole request. `bodyStart` receives the offset
 * of the body. */
static size_t readRequest(int sock, char *buf, size_t *bodyStart) {
  size_t have = 0;
  size_t end = 0;
  long bodyLength = -1;
  for (;;) {
    if (end == 0) {
      end = headEnd(buf, have);
      if (end != 0) {
        bodyLength = contentLength(buf, end);
        if (bodyLength < 0 || bodyLength > (long)(MAX_REQUEST - end)) {
          return 0;
        }
      }
    }
    if (end != 0 && have >= end + (size_t)bodyLength) {
      *bodyStart = end;
      return end + (size_t)bodyLength;
    }
    if (have == MAX_REQUEST) {
      return 0;
    }
    ssize_t n = recv(sock, buf + have, MAX_REQUEST - have, 0);
    if (n <= 0) {
      return 0;
    }
    have += (size_t)n;
  }
}

static const char *judge(const char *request, size_t length, size_t bodyStart) {
  const char *body = request + bodyStart;
  size_t bodyLength = length - bodyStart;
  const char *verdict = "ok\n";
  pthread_mutex_lock(&firstLock);
  if (!haveFirst) {
    haveFirst = 1;
    firstBody = malloc(bodyLength + 1);
    memcpy(firstBody, body, bodyLength);
    firstBodyLength = bodyLength;
    if (capturePath != NULL) {
      FILE *f = fopen(capturePath, "wb");
      if (f == NULL || fwrite(request, 1, length, f) != length || fclose(f) != 0) {
        die(capturePath);
      }
    }
  } else if (bodyLength != firstBodyLength || memcmp(body, firstBody, bodyLength) != 0) {
    verdict = "diff\n";
  }
  pthread_mutex_unlock(&firstLock);
  return verdict;
}

static void *serve(void *unused) {
  (void)unused;
  char *buf = malloc(MAX_REQUEST);
  for (;;) {
    int sock = accept(listener, NULL, NULL);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      die("accept");
    }
    struct timeval timeout = {RECEIVE_TIMEOUT_S, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    size_t bodyStart = 0;
    size_t length = readRequest(sock, buf, &bodyStart);
    if (length == 0) {
      writeLog("short\n");
    } else {
      const char *verdict = judge(buf, length, bodyStart);
      sendAll(sock, answer, answerLength);
      writeLog(verdict);
    }
    close(sock);
  }
  return NULL;
}

int main(int argc, char **argv) {
  const char *address = "127.0.0.1";
  const char *answerPath = NULL;
  const char *logPath = NULL;
  int port = 0;
  unsigned lifetime = 600;
  int opt;
  while ((opt = getopt(argc, argv, "l:p:a:o:c:t:")) != -1) {
    switch (opt) {
      case 'l': address = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'a': answerPath = optarg; break;
      case 'o': logPath = optarg; break;
      case 'c': capturePath = optarg; break;
      case 't': lifetime = (unsigned)atoi(optarg); break;
      default: return 2;
    }
  }
  if (port <= 0 || port > 65535 || answerPath == NULL || logPath == NULL || lifetime == 0) {
    fprintf(stderr, "usage: standin -l ADDRESS -p PORT -a ANSWER_FILE -o LOG_FILE "
                    "[-c CAPTURE_FILE] [-t SECONDS]\n");
    return 2;
  }
  /* It ends with the benchmark that started it, and in any case after its
   * lifetime (SIGALRM's default action ends the process). */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  alarm(lifetime);

  answer = readFile(answerPath, &answerLength);
  logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
  if (logFd < 0) {
    die(logPath);
  }

  listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    die("socket");
  }
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
    fprintf(stderr, "standin: not an IPv4 address: %s\n", address);
    return 2;
  }
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) < 0) {
    die("bind");
  }
  if (listen(listener, 64) < 0) {
    die("listen");
  }
  /* The caller waits for this line before it starts any client. */
  printf("listening on %s:%d\n", address, port);
  fflush(stdout);

  pthread_t workers[WORKERS];
  for (int i = 0; i < WORKERS; i++) {
    if (pthread_create(&workers[i], NULL, serve, NULL) != 0) {
      die("pthread_create");
    }
  }
  for (int i = 0; i < WORKERS; i++) {
    pthread_join(workers[i], NULL);
  }
  return 0;
}
