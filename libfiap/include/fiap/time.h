// SPDX-License-Identifier: Apache-2.0
// Times as FIAP writes them: 2012-03-31T07:26:07.000+09:00.
#ifndef FIAP_TIME_H
#define FIAP_TIME_H

#include <string>

namespace fiap {

struct TimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;  // the fraction's digits as written, maybe none
  int offsetMinutes = 0;  // the zone, east of UTC
};

// Reads a time as the storage takes it: a four-digit year, a real date and
// time of day, at most 12 fraction digits and a zone (Z or +hh:mm up to
// 14 hours). On failure returns false and says why in `why`.
bool parseTime(const std::string &text, TimeParts &parts, std::string &why);

// The time in the zone it was given in, with its fraction padded to three
// digits: 2012-03-31T07:26:07.000+09:00.
std::string formatTime(const TimeParts &parts);

// The same instant in UTC as spreadsheets read a date and time, the
// fraction without its trailing zeros but at least three digits:
// 2012-03-30 22:26:07.000. The year has at least four digits and lies in
// 0000 or 10000 at the calendar's edges.
std::string utcText(const TimeParts &parts);

}  // namespace fiap

#endif
