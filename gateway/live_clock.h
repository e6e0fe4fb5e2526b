/* The live clock of Quenmoor1: the date and time of a sample taken from the
 * C library's calendar text of the current local time. */
#ifndef FIAP_LIVE_CLOCK_H
#define FIAP_LIVE_CLOCK_H

#include <stdint.h>

#include "gateway_client.h"

/*
 * Fills the sample's year, month, day, hour, minute and second from one
 * reading of the clock. Returns 0, or -1 when the C library gives no
 * calendar text for the current time; the sample is then left as it was.
 */
int readClock(PointSample &sample);

/*
 * Fills the sample's date and time from a calendar text such as
 * "Thu Jul 05 08:09:07 2012\n", read at its fixed positions. Returns 0, or -1
 * when there is no text or it is too short to hold those positions.
 */
int readCalendarText(PointSample &sample, const char *text);

/* The month (1 to 12) of an English month abbreviation, told from its
 * letters; 99 when the first letter begins no month name. */
uint8_t monthFromName(const char *name);

#endif
