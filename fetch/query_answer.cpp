#include "query_answer.h"

#include <stdio.h>
#include <string.h>

#include "answer_framing.h"
#include "exchange_result.h"

/* At most this many value elements are taken out of one answer. */
#define MAX_ROWS 128
/* A row holds a time text of timeWidth (31) bytes and its terminating zero. */
#define TIME_ROW_SIZE 32
/* A value text has at most 9 characters; the row leaves room to spare. */
#define VALUE_ROW_SIZE 20
/* A value text ends at the first "<" among this many bytes; a value that
 * reaches further gives an empty row rather than a shortened one. */
#define VALUE_SCAN 10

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
 * A row is printed only when its time and its value lie whole in the text:
 * the time, the byte after it, and the value up to its "<" (or the whole
 * scan, for a value without "<"). An answer cut off inside an element, where
 * the buffer ran full, ends the search there without a row for that element,
 * which would be a reading that was never sent. No byte past the text's
 * terminating zero is read.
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
    const char *time = found + strlen(startTag);
    /* The time and the ">" after it, then the value. */
    if (lengthWithin(time, timeWidth + 1) < timeWidth + 1) {
      break;
    }
    const char *value = time + timeWidth + 1;
    int32_t n = 0;
    bool whole = true;
    for (int32_t i = 0; i < VALUE_SCAN; i++) {
      if (value[i] == '\0') {
        whole = false;
        break;
      }
      if (value[i] == '<') {
        n = i;
        break;
      }
    }
    if (!whole) {
      break;
    }

    memcpy(timeBuf[j], time, timeWidth);
    timeBuf[j][timeWidth] = '\0';
    printf("%s\n", timeBuf[j]);
    memcpy(valueBuf[j], value, n);
    valueBuf[j][n] = '\0';
    printf("%s\n", valueBuf[j]);
    /* The cursor stays on the value: the next search starts there. */
    cursor = value;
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
