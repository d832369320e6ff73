// timegm64 against dates worked out by hand, far from 1970 and across 2038.
#include <gtest/gtest.h>

#include "host/time64.h"

namespace {

// Checks timegm64, which turns a broken-down UTC time into 64-bit seconds since 1970, in two ways:
// against a table of fixed dates, and against the system's timegm over a grid of years and months.
// Both include fields outside their usual range, which must carry into the next larger unit.
struct Case {
  const char* name;
  int year, mon, mday, hour, min, sec;  // as in struct tm: years since 1900, months 0..11
  int64_t expected;
};

TEST(Timegm64, MatchesTheCalendar) {
  const Case cases[] = {
      {"1901-12-13T20:45:52, lowest 32-bit time", 1, 11, 13, 20, 45, 52, -2147483648LL},
      {"1969-12-31T23:59:59", 69, 11, 31, 23, 59, 59, -1},
      {"1970-01-01", 70, 0, 1, 0, 0, 0, 0},
      {"2000-02-29T12:00:00", 100, 1, 29, 12, 0, 0, 951825600},
      {"2038-01-19T03:14:07", 138, 0, 19, 3, 14, 7, 2147483647LL},
      {"2038-01-19T03:14:08", 138, 0, 19, 3, 14, 8, 2147483648LL},
      {"2100-03-01, 2100 no leap year", 200, 2, 1, 0, 0, 0, 4107542400LL},
      {"2400-02-29, 2400 a leap year", 500, 1, 29, 0, 0, 0, 13574563200LL},
      {"1600-01-01", -300, 0, 1, 0, 0, 0, -11676096000LL},
      {"day 0 is the last of the month before: 2024-03-00 = 02-29", 124, 2, 0, 0, 0, 0,
       1709164800},
      {"month 12 is January of the next year: 2023-13-01", 123, 12, 1, 0, 0, 0, 1704067200},
      {"month -1 is December of the year before", 124, -1, 1, 0, 0, 0, 1701388800},
      {"hours, minutes, seconds carried: 1970-01-01 25:61:61", 70, 0, 1, 25, 61, 61,
       25 * 3600 + 61 * 60 + 61},
      {"negative seconds borrow", 70, 0, 1, 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct tm tm {};
    tm.tm_year = c.year;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    // timegm normalizes the struct it is given; timegm64 must not, so a tm_mday of 0 has to be
    // still 0 after the call.
    struct tm before = tm;
    EXPECT_EQ(timegm64(&tm), c.expected);
    EXPECT_EQ(memcmp(&before, &tm, sizeof tm), 0) << "input changed";
  }
}

TEST(Timegm64, AgreesWithTimegmAcrossTheYears) {
  // The system's timegm is 64-bit on this build's host; on the 32-bit board
  // build it is limited to 1901..2038, so only those years are compared there.
  const int first = sizeof(time_t) == 8 ? -1000 : 2;
  // Years count from 1900: the wide range is 900 to 3000, the narrow one 1902 to 2037.
  const int last = sizeof(time_t) == 8 ? 1100 : 137;
  for (int year = first; year <= last; year += 7) {
    // Months run from -13 to 23, so they carry into earlier and later years.
    for (int mon = -13; mon <= 25; mon += 6) {
      struct tm tm {};
      tm.tm_year = year;
      tm.tm_mon = mon;
      // The remainder takes the sign of the dividend, so days fall between -42 and 36, before and
      // past the month's ends. Year -1000 with month -13 gives -13013 % 40 - 3 = -16.
      tm.tm_mday = (year * 13 + mon) % 40 - 3;
      tm.tm_hour = 5;
      struct tm copy = tm;
      const int64_t ours = timegm64(&tm);
      // Month carry can still leave the 32-bit range: year 2 with month -13 is December 1900,
      // which a 4-byte time_t cannot hold.
      if (sizeof(time_t) == 4 && (ours < INT32_MIN || ours > INT32_MAX)) continue;
      ASSERT_EQ(ours, static_cast<int64_t>(timegm(&copy))) << year << "/" << mon;
    }
  }
}

}  // namespace
