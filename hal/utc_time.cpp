#include "hal/utc_time.h"

#include <inttypes.h>

namespace kestrel_hal {
namespace {

constexpr int64_t kMsPerDay = INT64_C(86400000);
constexpr int64_t kMsPerSecond = 1000;

}  // namespace

Text formatUtc(int64_t ms) {
  // Floor division, so that times before 1970 count back from midnight.
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    days -= 1;
  }
  // Civil date from a day count: the Gregorian calendar in 400-year eras,
  // with years starting on 1 March so that the leap day ends the year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  int64_t seconds = rest / kMsPerSecond;
  return format("%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64
                ".%03" PRId64 "Z",
                year, month, day, seconds / 3600, seconds / 60 % 60, seconds % 60,
                rest % kMsPerSecond);
}

}  // namespace kestrel_hal
