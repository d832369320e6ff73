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

// RMC's ddmmyy as days since 1970; two-digit years 80 to 99 are the 1900s.
bool rmcDay(const std::string& date, long long* day) {
  if (date.size() != 6 || !allDigits(date)) return false;
  const int d = atoi(date.substr(0, 2).c_str()), m = atoi(date.substr(2, 2).c_str());
  const int yy = atoi(date.substr(4, 2).c_str());
  if (d < 1 || d > 31 || m < 1 || m > 12) return false;
  *day = daysFromCivil(yy < 80 ? 2000 + yy : 1900 + yy, m, d);
  return true;
}

// ZDA's day, month and year (fields 2 to 4) as days since 1970.
bool zdaDay(const std::string& sentence, long long* day) {
  const std::string d = field(sentence, 2), m = field(sentence, 3), y = field(sentence, 4);
  if (!allDigits(d) || !allDigits(m) || !allDigits(y) || y.size() > 6) return false;
  const int dd = atoi(d.c_str()), mm = atoi(m.c_str());
  if (dd < 1 || dd > 31 || mm < 1 || mm > 12) return false;
  *day = daysFromCivil(atoll(y.c_str()), mm, dd);
  return true;
}

// The date a sentence carries (RMC's, ZDA's) as days since 1970.
bool sentenceDay(const std::string& sentence, long long* day) {
  if (sentence.size() < 7 || sentence[0] != '$') return false;
  const std::string type = sentence.substr(3, 3);
  if (type == "RMC") return rmcDay(field(sentence, 9), day);
  if (type == "ZDA") return zdaDay(sentence, day);
  return false;
}

// RMC's ddmmyy moved on by `days`.
bool shiftRmcDate(const std::string& date, long long days, std::string* out) {
  long long day = 0;
  if (!rmcDay(date, &day)) return false;
  long long y;
  int nm, nd;
  civilFromDays(day + days, &y, &nm, &nd);
  char text[16];
  snprintf(text, sizeof text, "%02d%02d%02lld", nd, nm, y % 100);
  *out = text;
  return true;
}

// The lines of a burst, without their CR LF.
std::vector<std::string> lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Floor division: the whole seconds in `ms`, towards minus infinity.
long long floorSeconds(long long ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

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
    long long start = 0;
    if (!zdaDay(out, &start)) return sentence;
    long long year;
    int month, day;
    civilFromDays(start + days, &year, &month, &day);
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

  // The first fix's moment: its time of day, on the first date the capture
  // gives, counted back by the time from the first fix to that sentence.
  long long firstTime = -1, last = -1, elapsed = 0;
  for (const testbed::NmeaBurst& burst : bursts) {
    for (const std::string& line : lines(burst.bytes)) {
      const long long t = testbed::sentenceTimeMs(line);
      if (t < 0) continue;
      if (firstTime < 0) firstTime = t;
      if (last >= 0) elapsed += (t - last + kMsPerDay) % kMsPerDay;
      last = t;
      long long day = 0;
      if (sentenceDay(line, &day)) {
        firstFix_ = day * kMsPerDay + t - elapsed;
        return;
      }
    }
  }
  firstFix_ = firstTime < 0 ? 0 : firstTime;
}

void NmeaLoop::startAt(long long utcMs) { shift_ = floorSeconds(utcMs - firstFix_) * 1000; }

std::string NmeaLoop::pass(const testbed::NmeaBurst& burst, long long pass) const {
  const long long ms = shift_ + pass * step_.count();
  if (ms == 0) return burst.bytes;
  std::string out;
  for (const std::string& line : lines(burst.bytes)) out += shiftSentence(line, ms) + "\r\n";
  return out;
}

}  // namespace kestrel_sim
