#include "fetch_client.h"

#include <stdio.h>
#include <string.h>

/* Every query asks under this one id. */
#define QUERY_ID "0a93f2fa-bdb4-47ff-89d3-661d2af6ff4c"

/* At most this many value elements are taken out of one answer. */
#define MAX_ROWS 128
/* A row holds a time text of timeWidth (31) bytes and its terminating zero. */
#define TIME_ROW_SIZE 32
/* A value text has at most 9 characters; the row leaves room to spare. */
#define VALUE_ROW_SIZE 20
/* A value text ends at the first "<" among this many bytes; a value that
 * reaches further gives an empty row rather than a shortened one. */
#define VALUE_SCAN 10

FetchClient::FetchClient(const char *host, const char *path, int32_t port, const char *pointId)
    : StorageClient(host, path, port, pointId) {}

void FetchClient::writeBody(const char *queryCondition) {
  writeEnvelopeOpen();
  /* The whole header is one line: its only line end follows </header>. */
  write("<header>");
  write("<query type=\"storage\" id=\"" QUERY_ID "\">");
  write("<key attrName =\"time\" id= \"");
  write(pointId);
  write("\" ");
  write(queryCondition);
  write("/> </query>");
  writeLine("</header>");
  writeEnvelopeClose();
}

int FetchClient::post(const char *queryCondition) {
  int result = open();
  if (result != EXCHANGE_DONE) {
    return result;
  }

  writeRequest("query", [&] { writeBody(queryCondition); });
  printf("送信しました\n");
  /* The socket stays open: receive reads the answer and closes it. */
  return EXCHANGE_DONE;
}

int FetchClient::receive() {
  /* A socket that post did not leave open was never set or is already
   * closed (and its number may belong to another socket by now), so it is
   * not used: the answer is reported as a failed receive. */
  int32_t received = -1;
  if (sock != INVALID_SOCKET) {
    received = receiveAnswer(recvBuf, FETCH_ANSWER_CAPACITY);
    closesocket(sock);
    sock = INVALID_SOCKET;
  }
  return readQueryAnswer(recvBuf, received);
}

/* The number of bytes of `text` before its terminating zero, counting no
 * further than `limit`. */
static int32_t lengthWithin(const char *text, int32_t limit) {
  int32_t n = 0;
  while (n < limit && text[n] != '\0') {
    n++;
  }
  return n;
}

/*
 * Prints the time and value of each "<value time=" element in `text`, in
 * order, at most MAX_ROWS of them. The elements are found by text search and
 * cut out by fixed widths, not parsed: the time is the timeWidth bytes after
 * the start-tag text, and the value starts one byte after the time.
 *
 * The cursor never moves past the terminating zero of `text`. An answer cut
 * off inside an element therefore ends the search cleanly: a time row that
 * the text ends within is printed with what is left of it, its value line
 * is empty, and no further element can be found. A value that the text ends
 * within before its "<" is empty, like a value without "<".
 */
static void printReadings(const char *text) {
  static const char startTag[] = "<value time=";
  /* Serves only for its length: the quoted time of one element. */
  static const char timeSample[] = "\"2012-02-20T00:00:00.000+09:00\"";
  const int32_t timeWidth = (int32_t)strlen(timeSample);

  char timeBuf[MAX_ROWS][TIME_ROW_SIZE];
  char valueBuf[MAX_ROWS][VALUE_ROW_SIZE];

  printf("%d\n", (int)timeWidth);
  const char *cursor = text;
  for (int j = 0; j < MAX_ROWS; j++) {
    const char *found = strstr(cursor, startTag);
    if (found == NULL) {
      break;
    }
    cursor = found + strlen(startTag);

    /* strncpy stops reading at the zero and pads the row with zeros. */
    strncpy(timeBuf[j], cursor, timeWidth);
    timeBuf[j][timeWidth] = '\0';
    printf("%s\n", timeBuf[j]);

    /* Over the time and the ">" after it, but never past the text's end. */
    cursor += lengthWithin(cursor, timeWidth + 1);

    int32_t n = 0;
    for (int32_t i = 0; i < VALUE_SCAN && cursor[i] != '\0'; i++) {
      if (cursor[i] == '<') {
        n = i;
        break;
      }
    }
    memcpy(valueBuf[j], cursor, n);
    valueBuf[j][n] = '\0';
    printf("%s\n", valueBuf[j]);
    /* The cursor stays on the value: the next search starts there. */
  }
}

int readQueryAnswer(char *answer, int32_t received) {
  /* An empty or failed receive leaves an empty text. */
  answer[received > 0 ? received : 0] = '\0';
  printf("受信文字数: %d\n", (int)received);
  /* Printed and searched only up to its first zero byte. */
  printf("%s", answer);

  int32_t status = scanStatusCode(answer, received);
  printf("リターンコード: %i\n", (int)status);
  if (status != 200) {
    return EXCHANGE_BAD_STATUS;
  }
  printReadings(answer);
  return EXCHANGE_DONE;
}
