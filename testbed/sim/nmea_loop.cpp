#include "testbed/sim/nmea_loop.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kestrel_sim {
namespace {

constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;

// Where field `index` of `s` starts and ends (0 is the address); false
// when it has fewer fields.
bool fieldBounds(const std::string& s, size_t index, size_t* start, size_t* end) {
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) {
    at = s.find(',', at);
    if (at == std::string::npos) return false;
    ++at;
  }
  *start = at;
  const size_t stop = s.find_first_of(",*", at);
  *end = stop == std::string::npos ? s.size() : stop;
  return true;
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void civilFromDays(long long z, long long* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// A time field, hhmmss[.f...], moved by `ms`; the days it crossed into
// *days. False when the field is no such time.
bool shiftTime(const std::string& field, long long ms, std::string* out, long long* days) {
  const long long t = testbed::sentenceTimeMs("$GPGGA," + field + ",");
  if (t < 0) return false;
  const size_t dot = field.find('.');
  const size_t digits = dot == std::string::npos ? 0 : field.size() - dot - 1;
  const long long moved = t + ms;
  *days = moved >= 0 ? moved / kMsPerDay : -((-moved + kMsPerDay - 1) / kMsPerDay);
  const long long inDay = moved - *days * kMsPerDay;
  char text[32];
  snprintf(text, sizeof text, "%02lld%02lld%02lld", inDay / 3600000, inDay / 60000 % 60,
           inDay / 1000 % 60);
  *out = text;
  if (dot != std::string::npos) {
    // The milliseconds to as many digits as the field had (beyond three:
    // zeros).
    snprintf(text, sizeof text, "%03lld", inDay % 1000);
    std::string fraction = text;
    fraction.resize(digits, '0');
    *out += "." + fraction;
  }
  return true;
}

void replaceField(std::string* s, size_t index, const std::string& value) {
  size_t start, end;
  if (fieldBounds(*s, index, &start, &end)) s->replace(start, end - start, value);
}

std::string field(const std::string& s, size_t index) {
  size_t start, end;
  return fieldBounds(s, index, &start, &end) ? s.substr(start, end - start) : std::string();
}

// RMC's ddmmyy moved on by `days`; two-digit years 80 to 99 are the 1900s.
bool shiftRmcDate(const std::string& date, long long days, std::string* out) {
  if (date.size() != 6 || !allDigits(date)) return false;
  const int d = atoi(date.substr(0, 2).c_str()), m = atoi(date.substr(2, 2).c_str());
  const int yy = atoi(date.substr(4, 2).c_str());
  if (d < 1 || d > 31 || m < 1 || m > 12) return false;
  long long y = yy < 80 ? 2000 + yy : 1900 + yy;
  int nm, nd;
  civilFromDays(daysFromCivil(y, m, d) + days, &y, &nm, &nd);
  char text[16];
  snprintf(text, sizeof text, "%02d%02d%02lld", nd, nm, y % 100);
  *out = text;
  return true;
}

// The checksum of a sentence with one ("$...*hh"), made anew.
void renewChecksum(std::string* s) {
  const size_t star = s->rfind('*');
  if (s->empty() || (*s)[0] != '$' || star == std::string::npos || star + 3 != s->size()) return;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>((*s)[i]);
  char hex[3];
  snprintf(hex, sizeof hex, "%02X", sum & 0xff);
  s->replace(star + 1, 2, hex);
}

}  // namespace

std::string shiftSentence(const std::string& sentence, long long ms) {
  if (ms == 0 || sentence.size() < 7 || sentence[0] != '$') return sentence;
  const std::string type = sentence.substr(3, 3);
  const size_t timeField = type == "GLL" ? 5 : 1;
  if (type != "GGA" && type != "GNS" && type != "RMC" && type != "ZDA" && type != "GLL") {
    return sentence;
  }
  std::string out = sentence;
  std::string time;
  long long days = 0;
  if (!shiftTime(field(out, timeField), ms, &time, &days)) return sentence;
  replaceField(&out, timeField, time);
  if (type == "RMC") {
    std::string date;
    if (!shiftRmcDate(field(out, 9), days, &date)) return sentence;
    replaceField(&out, 9, date);
  } else if (type == "ZDA") {
    const std::string d = field(out, 2), m = field(out, 3), y = field(out, 4);
    if (!allDigits(d) || !allDigits(m) || !allDigits(y)) return sentence;
    long long year = atoll(y.c_str());
    int month, day;
    civilFromDays(daysFromCivil(year, atoi(m.c_str()), atoi(d.c_str())) + days, &year, &month, &day);
    char text[16];
    snprintf(text, sizeof text, "%02d", day);
    replaceField(&out, 2, text);
    snprintf(text, sizeof text, "%02d", month);
    replaceField(&out, 3, text);
    snprintf(text, sizeof text, "%04lld", year);
    replaceField(&out, 4, text);
  }
  renewChecksum(&out);
  return out;
}

NmeaLoop::NmeaLoop(const std::vector<testbed::NmeaBurst>& bursts) {
  long long first = -1, previous = -1, span = 0, shortest = 0;
  for (const testbed::NmeaBurst& burst : bursts) {
    const long long t = testbed::sentenceTimeMs(burst.bytes.substr(0, burst.bytes.find('\r')));
    if (t < 0) continue;
    if (first < 0) first = t;
    if (previous >= 0) {
      // A time before the one before is the next day's.
      const long long gap = (t - previous + kMsPerDay) % kMsPerDay;
      span += gap;
      if (gap > 0 && (shortest == 0 || gap < shortest)) shortest = gap;
    }
    previous = t;
  }
  if (shortest > 0) interval_ = std::chrono::milliseconds(shortest);
  step_ = std::chrono::milliseconds(span) + interval_;
}

std::string NmeaLoop::pass(const testbed::NmeaBurst& burst, long long pass) const {
  if (pass == 0) return burst.bytes;
  const long long ms = pass * step_.count();
  std::string out;
  size_t start = 0;
  while (start < burst.bytes.size()) {
    size_t end = burst.bytes.find("\r\n", start);
    if (end == std::string::npos) end = burst.bytes.size();
    out += shiftSentence(burst.bytes.substr(start, end - start), ms) + "\r\n";
    start = end + 2;
  }
  return out;
}

}  // namespace kestrel_sim
