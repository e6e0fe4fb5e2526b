#include "live_clock.h"

#include <stdio.h>
#include <string.h>

#include "console_platform.h"

/* Offsets of the fields in the calendar text "Www Mmm dd hh:mm:ss yyyy\n". */
#define MONTH_AT 4
#define DAY_AT 8
#define HOUR_AT 11
#define MINUTE_AT 14
#define SECOND_AT 17
#define YEAR_AT 20
/* The year's four digits end here; a longer year just reads on to the LF. */
#define SHORTEST_TEXT 24

/* One decimal field starting at `field`: blanks skipped, digits up to the
 * first other character. */
static int32_t readNumber(const char *field) {
  int dummy = 0;
  sscanf(field, "%d", &dummy);
  return dummy;
}

uint8_t monthFromName(const char *name) {
  switch (name[0]) {
    case 'A':
      return name[1] == 'p' ? 4 : 8;
    case 'D':
      return 12;
    case 'F':
      return 2;
    case 'J':
      if (name[1] == 'a') {
        return 1;
      }
      return name[2] == 'l' ? 7 : 6;
    case 'M':
      return name[2] == 'y' ? 5 : 3;
    case 'N':
      return 11;
    case 'O':
      return 10;
    case 'S':
      return 9;
    default:
      return 99;
  }
}

int readCalendarText(PointSample &sample, const char *text) {
  /* Every position read below must lie inside the text. */
  if (text == NULL || strlen(text) < SHORTEST_TEXT) {
    return -1;
  }
  sample.year = readNumber(text + YEAR_AT);
  /* The 8-bit fields keep the low 8 bits, which every calendar value fits. */
  sample.day = (uint8_t)readNumber(text + DAY_AT);
  sample.hour = (uint8_t)readNumber(text + HOUR_AT);
  sample.minute = (uint8_t)readNumber(text + MINUTE_AT);
  sample.second = (uint8_t)readNumber(text + SECOND_AT);
  sample.month = monthFromName(text + MONTH_AT);
  return 0;
}

int readClock(PointSample &sample) {
  int64_t ltime = clockNow();
  return readCalendarText(sample, clockText(ltime));
}
