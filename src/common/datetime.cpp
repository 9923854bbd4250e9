// Date-time numbers, formatting and the lenient date reader.
#include <cctype>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "common/common.h"

namespace velora {

namespace {

// This is the scale between a TDateTime's day fraction and clock time: a fraction of 0.5 is
// 43200000 ms, which is 12:00.
constexpr double kMsPerDay = 86400000.0;
// FormatDateTime indexes these by dayOfWeek - 1, Sunday first, and the month tables by month - 1.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of a year and January and
  // February belong to the year before. The year is split into its 400-year era of 146097 days and
  // its year of era, with the (y - 399) step making negative years round down. Day of year and day
  // of era then follow from whole-number division. For example, 1970-01-01 gives y 1969, era 4,
  // year of era 369, day of year 306 and day of era 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// This reverses DaysFromCivil: it moves the count to the same era origin and finds the era, year
// of era and March-based day of year. It then turns the March-based month back into 1..12 and
// moves January and February into the following year. Day 0 gives 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr int64_t kEpochOffsetDays = 25569;  // 1899-12-30 .. 1970-01-01

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12. TryEncodeDateTime checks the month first, and its || chain stops at the first
// failed test, so this table is never indexed with a bad month.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The fallback is returned unless the trimmed text is only decimal digits, so "07" gives 7 while
// "7a" or "-3" give the fallback.
int NumberOr(std::string_view text, int fallback) {
  int v = DigitsValue(Trim(text));
  return v < 0 ? fallback : v;
}

int CurrentYear() { return DecodeDateTime(Now()).year; }

// Two-digit year in a 50-year window around the current year.
int WindowYear(int twoDigits) {
  // The clock is read on every call. In 2025 the window is 1975 to 2074: 30 gives 2030, and 80
  // first gives 2080, which is moved back to 1980.
  int now = CurrentYear();
  int year = (now / 100) * 100 + twoDigits;
  if (year > now + 49) year -= 100;
  if (year < now - 50) year += 100;
  return year;
}

// Milliseconds are dropped. tm_isdst is set to -1 so that mktime decides itself whether daylight
// saving applies at that local moment.
std::tm ToTm(TDateTime local) {
  DateTimeParts p = DecodeDateTime(local);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_isdst = -1;
  return tm;
}

// The value is zero-filled on the left up to width; a longer value is kept whole, so Pad(2012, 2)
// is "2012".
std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

// All range checks run before any arithmetic, and result is written only on success, which
// EncodeDateTime relies on. For example, 2012-12-05 is day 15679 after 1970-01-01; adding 25569
// gives 41248, and 12:00 adds 43200000 / 86400000 = 0.5, giving 41248.5. 29 February 2013 fails.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || millisecond < 0 || millisecond > 999) {
    return false;
  }
  double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                                  static_cast<unsigned>(day)) + kEpochOffsetDays);
  double ms = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond;
  result = days + ms / kMsPerDay;
  return true;
}

// result is preset to kNoDate, so invalid parts such as month 13 or 31 April come back as kNoDate.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  TDateTime result = kNoDate;
  TryEncodeDateTime(year, month, day, hour, minute, second, millisecond, result);
  return result;
}

DateTimeParts DecodeDateTime(TDateTime value) {
  DateTimeParts p;
  // floor is used rather than truncation, so a value before the base date splits correctly: -1.25
  // becomes day -2 with fraction 0.75, which is 18:00.
  double dayPart = std::floor(value);
  int64_t ms = std::llround((value - dayPart) * kMsPerDay);
  int64_t days = static_cast<int64_t>(dayPart);
  // Rounding to milliseconds can reach a whole day. A fraction of 0.9999999999 rounds to 86400000
  // ms, which is carried into the next day at 00:00:00.000.
  if (ms >= static_cast<int64_t>(kMsPerDay)) {
    ms -= static_cast<int64_t>(kMsPerDay);
    ++days;
  }
  CivilFromDays(days - kEpochOffsetDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  int64_t unixDays = days - kEpochOffsetDays;  // 1970-01-01 was a Thursday
  // In C++, % on a negative count gives a negative remainder, so 7 is added and the remainder
  // taken again. The 4 aligns Thursday, and the final +1 makes Sunday 1: unixDays 0 gives 5, which
  // is Thursday.
  p.dayOfWeek = static_cast<int>(((unixDays % 7) + 7 + 4) % 7) + 1;
  return p;
}

// localtime_r applies the local zone and its daylight saving rules, and the millisecond passes
// through unchanged.
TDateTime UnixToLocal(int64_t seconds, int millisecond) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, millisecond);
}

// The clock is read as UTC seconds. Nanoseconds are cut, not rounded, to milliseconds before the
// value is turned into local time.
TDateTime Now() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  return UnixToLocal(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

// mktime reads the parts as local time and returns whole seconds, so milliseconds are lost; it
// returns -1 when the moment cannot be represented.
int64_t LocalToUnix(TDateTime local) {
  std::tm tm = ToTm(local);
  return static_cast<int64_t>(std::mktime(&tm));
}

// The offset is taken at that instant, so it follows daylight saving. tm_gmtoff counts seconds
// east of UTC, so 39600 gives 660 minutes.
int LocalUtcOffsetMinutes(TDateTime local) {
  std::time_t t = static_cast<std::time_t>(LocalToUnix(local));
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff / 60);
}

// The format is walked once. A quoted run is copied without its quotes, a run of one picture
// letter in any case is counted and replaced, and any other character is copied. The twelve-hour
// choice is made once for the whole format. For example, "dd/mm/yyyy" with 41248.5 gives
// "05/12/2012".
std::string FormatDateTime(std::string_view format, TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  bool twelveHour = ContainsText(format, "am/pm");
  std::string out;
  bool lastWasHour = false;
  size_t i = 0;
  // run counts how many characters from i equal c ignoring case, so "YYYY" is one four-letter run,
  // the same as "yyyy".
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < format.size() && std::tolower(static_cast<unsigned char>(format[i + n])) == c) ++n;
    return n;
  };
  while (i < format.size()) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
    // A quote with no closing partner throws instead of copying the rest of the format.
    if (format[i] == '"' || format[i] == '\'') {
      size_t end = format.find(format[i], i + 1);
      if (end == std::string_view::npos) throw std::runtime_error("Invalid date format");
      out.append(format.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // AM/PM is written in upper case whatever case the format used, decided from the 24-hour hour:
    // 12:00 and later is PM.
    if (StartsText(format.substr(i), "am/pm")) {
      out += p.hour < 12 ? "AM" : "PM";
      i += 5;
      continue;
    }
    size_t n = 0;
    switch (c) {
      case 'y':
        n = run('y');
        // One or two y give the last two digits and three or more give the full year, so 2012
        // gives "12" or "2012".
        out += n <= 2 ? Pad(p.year % 100, 2) : Pad(p.year, 4);
        break;
      case 'm':
        n = run('m');
        // mm means minutes only when an h came before it with nothing but blanks and colons in
        // between, so "hh:mm" gives minutes and "dd/mm" gives the month. Three or more m always
        // give a month name.
        if (lastWasHour && n <= 2) {
          out += n == 2 ? Pad(p.minute, 2) : std::to_string(p.minute);
        } else if (n >= 4) {
          out += kLongMonths[p.month - 1];
        } else if (n == 3) {
          out += kShortMonths[p.month - 1];
        } else {
          out += n == 2 ? Pad(p.month, 2) : std::to_string(p.month);
        }
        break;
      case 'd':
        n = run('d');
        if (n >= 4) {
          out += kLongDays[p.dayOfWeek - 1];
        } else if (n == 3) {
          out += kShortDays[p.dayOfWeek - 1];
        } else {
          out += n == 2 ? Pad(p.day, 2) : std::to_string(p.day);
        }
        break;
      case 'h': {
        n = run('h');
        int h = p.hour;
        // The twelve-hour form maps 0 to 12 and 13..23 to 1..11, so 15:03 prints its hour as 3.
        if (twelveHour) {
          h %= 12;
          if (h == 0) h = 12;
        }
        out += n >= 2 ? Pad(h, 2) : std::to_string(h);
        break;
      }
      case 'n':
        n = run('n');
        out += n >= 2 ? Pad(p.minute, 2) : std::to_string(p.minute);
        break;
      case 's':
        n = run('s');
        out += n >= 2 ? Pad(p.second, 2) : std::to_string(p.second);
        break;
      case 'z':
        n = run('z');
        out += n >= 3 ? Pad(p.millisecond, 3) : std::to_string(p.millisecond);
        break;
      // c expands to the whole date and time in a day-first form through a recursive call.
      case 'c':
        n = 1;
        out += FormatDateTime("dd/mm/yyyy hh:nn:ss", value);
        break;
      // Characters that are not picture letters, such as separators and digits, are copied
      // unchanged.
      default:
        n = 1;
        out.push_back(format[i]);
        break;
    }
    // Quoted text and AM/PM skip this step through continue and leave the flag as it was.
    if (c == 'h') {
      lastWasHour = true;
    } else if (c != ' ' && c != ':') {
      lastWasHour = false;
    }
    i += n;
  }
  return out;
}

// The first colon marks a time. The time piece starts two characters before the colon and ends at
// the next blank, and AM or PM is searched for from four characters after the colon. The date is
// the text before the time. For example, "2012-12-05 15:03:09.120" gives the date "2012-12-05" and
// the time "15:03:09.120".
TDateTime convertadate(std::string_view text) {
  std::string datePart, timePart;
  int hourOffset = 0;
  bool pm = false;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    datePart = Trim(text);
  } else {
    size_t start = colon >= 2 ? colon - 2 : 0;
    size_t blank = text.find(' ', start);
    timePart = Trim(text.substr(start, blank == std::string_view::npos ? std::string_view::npos
                                                                       : blank - start));
    size_t from = colon + 4;
    if (from <= text.size()) {
      std::string_view tail = text.substr(from);
      if (tail.find("AM") != std::string_view::npos) {
        hourOffset = 0;
      } else if (tail.find("PM") != std::string_view::npos) {
        hourOffset = 12;
        pm = true;
      }
    }
    datePart = Trim(text.substr(0, start));
    // When the time comes first, the date is taken after the first blank following the colon:
    // "15:03 05/12/2012" gives the time "15:03" and the date "05/12/2012".
    if (datePart.empty()) {
      size_t b = text.find(' ', colon);
      if (b != std::string_view::npos) datePart = Trim(text.substr(b + 1));
    }
  }

  // Text without a date is refused, so a bare time gives kNoDate.
  if (datePart.empty()) return kNoDate;
  std::vector<std::string> parts;
  {
    size_t s = 0;
    // The date is split at '/', '-', '.' and blanks. Adjacent separators produce empty parts that
    // still count, so "5//12" has three parts.
    for (size_t i = 0; i <= datePart.size(); ++i) {
      if (i == datePart.size() || datePart[i] == '/' || datePart[i] == '-' || datePart[i] == '.' ||
          datePart[i] == ' ') {
        parts.push_back(datePart.substr(s, i - s));
        s = i + 1;
      }
    }
  }

  TDateTime result = kNoDate;
  // A date with no separators is read by position as yyyymmddhhnnsszzz. Pieces past the end, or
  // pieces that are not all digits, take the fallback (1 for month and day, 0 otherwise). So
  // "20121205" is 2012-12-05 00:00, and "201212" is 2012-12-01.
  if (parts.size() == 1) {
    const std::string& s = parts[0];
    auto piece = [&](size_t pos, size_t len, int fallback) {
      if (pos >= s.size()) return fallback;
      return NumberOr(s.substr(pos, len), fallback);
    };
    TryEncodeDateTime(piece(0, 4, 0), piece(4, 2, 1), piece(6, 2, 1), piece(8, 2, 0),
                      piece(10, 2, 0), piece(12, 2, 0), piece(14, 3, 0), result);
    return result;
  }
  // A date of two parts, or of four or more, gives kNoDate.
  if (parts.size() != 3) return kNoDate;

  int year, month, day;
  // A four-character first part means year first; otherwise the date is read day first, and a last
  // part of other than four characters is windowed as a two-digit year. So "5/12/12" is 5 December
  // 2012 in 2025, and "12/25/2012" swaps its 25 into the day.
  if (parts[0].size() == 4) {
    year = NumberOr(parts[0], 0);
    month = NumberOr(parts[1], 0);
    day = NumberOr(parts[2], 0);
  } else {
    day = NumberOr(parts[0], 0);
    month = NumberOr(parts[1], 0);
    year = NumberOr(parts[2], 0);
    if (parts[2].size() != 4) year = WindowYear(year % 100);
  }
  if (month > 12) std::swap(day, month);

  // With PM, hour 3 becomes 15, while hour 12 stays 12.
  int hour = NumberOr(field(timePart, ':', 1), 0);
  if (!(hour == 12 && pm)) hour += hourOffset;
  int minute = NumberOr(field(timePart, ':', 2), 0);
  // For "15:03:09.120", field 3 up to the point gives 9 seconds, and the part after the first '.'
  // of the time gives 120 ms.
  int second = NumberOr(leftofchars(field(timePart, ':', 3), "."), 0);
  int millisecond = NumberOr(field(timePart, '.', 2), 0);
  // An impossible combination, such as 31/02 or hour 25, leaves result at kNoDate.
  TryEncodeDateTime(year, month, day, hour, minute, second, millisecond, result);
  return result;
}

// mktime and gmtime_r give the UTC parts in whole seconds, so the milliseconds come from the local
// value, since a time_t has none.
std::string UTCTimestamp(TDateTime local) {
  DateTimeParts p = DecodeDateTime(local);
  std::time_t t = static_cast<std::time_t>(LocalToUnix(local));
  std::tm utc{};
  gmtime_r(&t, &utc);
  return Pad(utc.tm_year + 1900, 4) + "-" + Pad(utc.tm_mon + 1, 2) + "-" + Pad(utc.tm_mday, 2) +
         "T" + Pad(utc.tm_hour, 2) + ":" + Pad(utc.tm_min, 2) + ":" + Pad(utc.tm_sec, 2) + "." +
         Pad(p.millisecond, 3) + "Z";
}

std::string InternetTime(TDateTime local) {
  // The offset in minutes becomes a sign and hhmm: 660 gives "+1100", and -210 gives "-0330".
  int offset = LocalUtcOffsetMinutes(local);
  std::string zone = offset >= 0 ? "+" : "-";
  int a = offset < 0 ? -offset : offset;
  zone += Pad(a / 60, 2) + Pad(a % 60, 2);
  return FormatDateTime("ddd, d mmm yyyy h:nn:ss AM/PM", local) + zone;
}

// Ten decimals resolve 1e-10 of a day, about 8.64 µs, which is finer than the millisecond clock.
// The zero-trimming loop stops at the point, so integer digits are never removed: 41248.5 gives
// "41248.5", and 41248 gives "41248".
std::string DateTimeToRecordText(TDateTime value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", value);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Commas become points, so text written with a comma as decimal separator reads back. Blank text
// gives kNoDate, and so does anything left after the number, as in "41248.5x".
TDateTime RecordTextToDateTime(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return kNoDate;
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == nullptr || *end != '\0') return kNoDate;
  return v;
}

}  // namespace velora
