/*
 * Parses and writes the library's times: text of the shape yyyy-mm-ddThh:mm:ss, an optional
 * fraction and a required Z or ±hh:mm zone. parseTime splits a text into TimeParts, checking shape
 * first and ranges after. formatTime writes the parts back with at least three fraction digits and
 * an explicit offset. utcText shifts them to UTC through a day count from 1970-01-01. Both writers
 * go through appendDateTime.
 */
#include "fiap/time.h"

namespace fiap {
namespace {

// Reads count ASCII digits from at; it returns false past the end or at a non-digit, with value
// then partly built.
bool digits(const std::string &text, std::size_t at, std::size_t count, int &value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool leapYear(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12; parseTime checks that before calling, by the order of its conditions.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date, and back (Howard
// Hinnant's algorithms), valid well past the years 0 and 10000.
long long daysFromCivil(long long y, int m, int d) {
  // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(long long z, long long &y, int &m, int &d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// At least three digits, as milliseconds: "5" becomes "500", and "1234" stays as it is.
std::string paddedFraction(const std::string &fraction) {
  std::string padded = fraction;
  while (padded.size() < 3) padded += '0';
  return padded;
}

const int kMaxFractionDigits = 12;

// `value` as printf's %0<width>d writes it: at least `width` characters,
// the zeros after a minus sign. Two-digit fields, the common case, are
// written without a conversion: a query's CSV has a time on every line.
void appendPadded(std::string &text, long long value, std::size_t width) {
  if (width == 2 && value >= 0 && value <= 99) {
    text += static_cast<char>('0' + value / 10);
    text += static_cast<char>('0' + value % 10);
    return;
  }
  // For -5 at width 4: "-5" is two characters, so two zeros go after the sign, giving "-005".
  std::string digits = std::to_string(value);
  std::size_t sign = value < 0 ? 1 : 0;
  text.append(digits, 0, sign);
  if (digits.size() < width) text.append(width - digits.size(), '0');
  text.append(digits, sign, std::string::npos);
}

// The one way both texts write a date and a time of day:
// yyyy-mm-dd<between>hh:mm:ss.
void appendDateTime(std::string &text, long long year, int month, int day, char between, long long hour,
                    int minute, int second) {
  appendPadded(text, year, 4);
  text += '-';
  appendPadded(text, month, 2);
  text += '-';
  appendPadded(text, day, 2);
  text += between;
  appendPadded(text, hour, 2);
  text += ':';
  appendPadded(text, minute, 2);
  text += ':';
  appendPadded(text, second, 2);
}

}  // namespace

bool parseTime(const std::string &text, TimeParts &p, std::string &why) {
  why.clear();
  int zoneHours = 0, zoneMinutes = 0;
  // Each separator is checked at its fixed index, so every field has exactly its digit count.
  bool shape = digits(text, 0, 4, p.year) && text.size() > 4 && text[4] == '-' && digits(text, 5, 2, p.month) &&
               text.size() > 7 && text[7] == '-' && digits(text, 8, 2, p.day) && text.size() > 10 &&
               text[10] == 'T' && digits(text, 11, 2, p.hour) && text.size() > 13 && text[13] == ':' &&
               digits(text, 14, 2, p.minute) && text.size() > 16 && text[16] == ':' &&
               digits(text, 17, 2, p.second);
  std::size_t at = 19;
  p.fraction.clear();
  if (shape && at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') p.fraction += text[at++];
    shape = !p.fraction.empty();
  }
  // The zone must end the text: either Z, or a sign with hh:mm, which is exactly six characters.
  if (shape && at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
    p.offsetMinutes = 0;
  } else if (shape && at < text.size() && (text[at] == '+' || text[at] == '-') && at + 6 == text.size() &&
             digits(text, at + 1, 2, zoneHours) && text[at + 3] == ':' && digits(text, at + 4, 2, zoneMinutes)) {
    // Offsets up to 14 hours are taken: +14:00 passes, while +14:01 and +09:60 do not.
    if (zoneMinutes > 59 || zoneHours * 60 + zoneMinutes > 14 * 60) {
      why = "its zone offset is out of range";
      return false;
    }
    p.offsetMinutes = (zoneHours * 60 + zoneMinutes) * (text[at] == '-' ? -1 : 1);
  } else if (shape && at == text.size()) {
    why = "it has no zone offset (add Z or +hh:mm)";
    return false;
  } else {
    why = "it is not a time such as 2012-03-31T07:26:07+09:00";
    return false;
  }
  if (p.fraction.size() > kMaxFractionDigits) {
    why = "it has more than 12 fraction digits";
    return false;
  }
  // Year 0000 and second 60 are refused. The month test comes before daysInMonth, which indexes by
  // month. Fields of p may be written even when this fails.
  if (p.year < 1 || p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysInMonth(p.year, p.month) ||
      p.hour > 23 || p.minute > 59 || p.second > 59) {
    why = "it is not a valid date and time";
    return false;
  }
  return true;
}

std::string formatTime(const TimeParts &p) {
  // Always a sign and hh:mm, never Z: -330 gives "-05:30", and 0 gives "+00:00".
  int offset = p.offsetMinutes < 0 ? -p.offsetMinutes : p.offsetMinutes;
  std::string text;
  text.reserve(40);
  appendDateTime(text, p.year, p.month, p.day, 'T', p.hour, p.minute, p.second);
  text += '.';
  text += paddedFraction(p.fraction);
  text += p.offsetMinutes < 0 ? '-' : '+';
  appendPadded(text, offset / 60, 2);
  text += ':';
  appendPadded(text, offset % 60, 2);
  return text;
}

std::string utcText(const TimeParts &p) {
  long long seconds = daysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second -
                      static_cast<long long>(p.offsetMinutes) * 60;
  // Rounds down for times before 1970: seconds -1 gives day -1 and rest 86399, which is 23:59:59
  // on 1969-12-31.
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long rest = seconds - days * 86400;
  long long year;
  int month, day;
  civilFromDays(days, year, month, day);
  std::string fraction = p.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text;
  text.reserve(40);
  appendDateTime(text, year, month, day, ' ', rest / 3600, static_cast<int>(rest / 60 % 60),
                 static_cast<int>(rest % 60));
  text += '.';
  return text + paddedFraction(fraction);
}

}  // namespace fiap
