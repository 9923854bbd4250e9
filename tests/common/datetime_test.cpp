/*
 * Checks the date and time helpers. TDateTime counts days from 30 December 1899, with the time of
 * day as the fraction. The tests round-trip it through its parts, parse it from many text layouts,
 * and format it as UTC, internet-style and picture strings. Tests that depend on the local zone
 * run under ZoneGuard, which sets TZ for the guard's lifetime.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/common.h"

namespace velora {
namespace {

// Runs the test body in a fixed time zone and restores the previous one.
class ZoneGuard {
 public:
  // TZ is saved only if it is set, so the destructor can tell an unset variable from a set one.
  // tzset makes the C library re-read TZ after each change.
  explicit ZoneGuard(const char* zone) {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
      had_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(DateTime, EncodeDecodeRoundTrip) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  // The day count starts at 30 December 1899, so 1 January 1900 is 2, and noon adds 0.5.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1), 2.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2012, 12, 25, 12), 41268.5);
  DateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.millisecond, 999);
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(2012, 12, 25)).dayOfWeek, 3);  // Tuesday
  // An impossible date such as 29 February 2023 gives kNoDate rather than rolling over into March.
  EXPECT_EQ(EncodeDateTime(2023, 2, 29), kNoDate);
}

TEST(DateTime, ConvertADateTable) {
  struct Case {
    const char* text;
    TDateTime expected;
  } cases[] = {
      {"25/12/2012 10:30:15 PM", EncodeDateTime(2012, 12, 25, 22, 30, 15)},
      {"25/12/2012 10:30:15 AM", EncodeDateTime(2012, 12, 25, 10, 30, 15)},
      {"25/12/2012 12:30:00 PM", EncodeDateTime(2012, 12, 25, 12, 30, 0)},
      {"12/25/2012", EncodeDateTime(2012, 12, 25)},
      {"2012-12-25", EncodeDateTime(2012, 12, 25)},
      {"20121225103015", EncodeDateTime(2012, 12, 25, 10, 30, 15)},
      {"20121225", EncodeDateTime(2012, 12, 25)},
      {"2012", EncodeDateTime(2012, 1, 1)},
      {"2012/13/45", kNoDate},
      {"", kNoDate},
      {"25/12", kNoDate},
      {"1.2.3.4", kNoDate},
      {"25.12.2012 08:05:09.250", EncodeDateTime(2012, 12, 25, 8, 5, 9, 250)},
      {"10:30:15 25/12/2012", EncodeDateTime(2012, 12, 25, 10, 30, 15)},
      {"31/02/2012", kNoDate},
  };
  // Every row must parse to its expected value. Both 25/12/2012 and 12/25/2012 give the same day,
  // a time may come before or after the date, and an impossible day or a partial date gives
  // kNoDate.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(convertadate(c.text), c.expected) << c.text;
}

// A two-digit year resolves inside a window around the current year. In 2026, for example, 36
// gives 2036 and 96 gives 1996.
TEST(DateTime, TwoDigitYearsUseFiftyYearWindow) {
  int year = DecodeDateTime(Now()).year;
  int yy = (year + 10) % 100;  // ten years ahead stays in this century window
  char text[32];
  std::snprintf(text, sizeof text, "01/06/%02d", yy);
  EXPECT_EQ(DecodeDateTime(convertadate(text)).year, year + 10);
  yy = (year - 30 + 100) % 100;  // thirty years back
  std::snprintf(text, sizeof text, "01/06/%02d", yy);
  EXPECT_EQ(DecodeDateTime(convertadate(text)).year, year - 30);
}

TEST(DateTime, UtcTimestampAndInternetTime) {
  {
    ZoneGuard zone("Australia/Sydney");
    TDateTime summer = EncodeDateTime(2012, 12, 5, 15, 3, 9, 120);
    // Sydney is UTC+11 in December, so 15:03 local time is 04:03 UTC.
    EXPECT_EQ(UTCTimestamp(summer), "2012-12-05T04:03:09.120Z");
    EXPECT_EQ(InternetTime(summer), "Wed, 5 Dec 2012 3:03:09 PM+1100");
  }
  {
    ZoneGuard zone("Australia/Adelaide");
    TDateTime winter = EncodeDateTime(2012, 7, 2, 9, 0, 0);
    // Adelaide in July is +0930; the hour has no leading zero and is followed by AM or PM.
    EXPECT_EQ(InternetTime(winter), "Mon, 2 Jul 2012 9:00:00 AM+0930");
  }
  {
    ZoneGuard zone("America/New_York");
    // Midnight prints as 12 AM in the twelve-hour form.
    EXPECT_EQ(InternetTime(EncodeDateTime(2012, 1, 2, 0, 5, 0)), "Mon, 2 Jan 2012 12:05:00 AM-0500");
  }
}

TEST(DateTime, FormatPictures) {
  TDateTime t = EncodeDateTime(2012, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2012-03-04 05:06:07");
  EXPECT_EQ(FormatDateTime("mmm dd hh:nn:ss", t), "Mar 04 05:06:07");
  EXPECT_EQ(FormatDateTime("yyyymm-dd-DDD-MMM", t), "201203-04-Sun-Mar");
  EXPECT_EQ(FormatDateTime("yyyymm MMMM", t), "201203 March");
  // After hh, mm means minutes (06), and zzz is milliseconds padded to three digits.
  EXPECT_EQ(FormatDateTime("hh:mm zzz", t), "05:06 008");
  // Quoted text is copied literally; a quote left open throws.
  EXPECT_EQ(FormatDateTime("\"at\" h", t), "at 5");
  EXPECT_THROW(FormatDateTime("\"open", t), std::runtime_error);
}

TEST(DateTime, RecordText) {
  TDateTime t = EncodeDateTime(2012, 12, 25, 12);
  // Record text is the plain day count. Reading it back also accepts a comma as the decimal mark
  // and gives kNoDate for anything else.
  EXPECT_EQ(DateTimeToRecordText(t), "41268.5");
  EXPECT_DOUBLE_EQ(RecordTextToDateTime("41268.5"), t);
  EXPECT_DOUBLE_EQ(RecordTextToDateTime("41268,5"), t);
  EXPECT_EQ(RecordTextToDateTime("soon"), kNoDate);
}

}  // namespace
}  // namespace velora
