// --from and --to as a query takes them: a full time with its zone, a date
// alone (the local zone's midnight that day), now, or a time before now
// (-15m, -1h, -7d), as time-series tools take them.
#include <cctype>
#include <cstdlib>
#include <string>

#include "command.h"
#include "fiap/time.h"
#include "host.h"

namespace fiap {
namespace cli {
namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and
// back (Howard Hinnant's algorithms).
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(long long z, int &year, int &month, int &day) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Seconds of the wall clock since 1970 (the zone's offset not taken off).
long long wallSeconds(const TimeParts &p) {
  return daysFromCivil(p.year, p.month, p.day) * 86400LL + p.hour * 3600LL + p.minute * 60LL + p.second;
}

TimeParts fromWallSeconds(long long seconds, int offsetMinutes) {
  TimeParts p;
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long rest = seconds - days * 86400;
  civilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600);
  p.minute = static_cast<int>(rest / 60 % 60);
  p.second = static_cast<int>(rest % 60);
  p.offsetMinutes = offsetMinutes;
  return p;
}

bool isDateAlone(const std::string &text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

TimeParts localNowParts() {
  host::LocalTime t = host::localNow();
  TimeParts parts;
  parts.year = t.year;
  parts.month = t.month;
  parts.day = t.day;
  parts.hour = t.hour;
  parts.minute = t.minute;
  parts.second = t.second;
  parts.fraction = std::to_string(1000 + t.millisecond).substr(1);
  parts.offsetMinutes = t.offsetMinutes;
  return parts;
}

bool parseQueryTime(const std::string &text, std::string &time, std::string &why) {
  TimeParts parts;
  if (text == "now" || (text.size() >= 3 && text[0] == '-' && std::isdigit(static_cast<unsigned char>(text[1])))) {
    long long back = 0;
    if (text != "now") {
      char *end = nullptr;
      long long count = std::strtoll(text.c_str() + 1, &end, 10);
      long long unit = 0;
      std::string suffix = end;
      if (suffix == "s") unit = 1;
      if (suffix == "m") unit = 60;
      if (suffix == "h") unit = 3600;
      if (suffix == "d") unit = 86400;
      if (suffix == "w") unit = 7 * 86400;
      if (unit == 0 || count > 100000LL * 86400) {
        why = "a time before now is a count and a unit: -30s, -15m, -1h, -7d, -2w";
        return false;
      }
      back = count * unit;
    }
    TimeParts now = localNowParts();
    parts = fromWallSeconds(wallSeconds(now) - back, now.offsetMinutes);
    parts.fraction = now.fraction;
    time = formatTime(parts);
    return true;
  }
  if (isDateAlone(text)) {
    // A real date, checked as a time is: its midnight in the local zone.
    if (!parseTime(text + "T00:00:00Z", parts, why)) return false;
    parts.offsetMinutes = host::localMidnightOffset(parts.year, parts.month, parts.day);
    time = formatTime(parts);
    return true;
  }
  if (!parseTime(text, parts, why)) {
    why += " (a time with its zone, 2012-03-01T00:00:00+09:00; a date, 2012-03-01; now; or a time before now, "
           "-15m, -1h, -7d)";
    return false;
  }
  time = text;
  return true;
}

bool timeAfter(const std::string &a, const std::string &b) {
  TimeParts x, y;
  std::string why;
  if (!parseTime(a, x, why) || !parseTime(b, y, why)) return false;
  long long ax = wallSeconds(x) - x.offsetMinutes * 60LL, by = wallSeconds(y) - y.offsetMinutes * 60LL;
  if (ax != by) return ax > by;
  // The fractions' digits, compared as decimals.
  std::string fx = x.fraction, fy = y.fraction;
  fx.resize(12, '0');
  fy.resize(12, '0');
  return fx > fy;
}

}  // namespace cli
}  // namespace fiap
