// timegm64: broken-down UTC time to 64-bit seconds since the epoch.
#include "host/time64.h"

#include "host/hardware.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar
// (month 1..12), counted through 400-year eras of 146097 days.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = floor_div(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

extern "C" KESTREL_EXPORT time64_t timegm64(const struct tm* tm) {
  // Months out of 0..11 move the year; every other field is carried by
  // adding it in its own unit, which is what timegm's normalisation comes to.
  int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
  int64_t month = tm->tm_mon;
  year += floor_div(month, 12);
  month -= floor_div(month, 12) * 12;
  const int64_t days = days_from_civil(year, month + 1, 1) + static_cast<int64_t>(tm->tm_mday) - 1;
  return days * kSecondsPerDay + static_cast<int64_t>(tm->tm_hour) * 3600 +
         static_cast<int64_t>(tm->tm_min) * 60 + tm->tm_sec;
}
