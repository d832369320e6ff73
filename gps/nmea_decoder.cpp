#include "gps/nmea_decoder.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gps/field_strtod.h"
#include "gps/gps_internal.h"
#include "host/time64.h"

namespace {

// A line this short (its line feed included) cannot hold a sentence.
constexpr int32_t kMinLineLength = 9;
// "GPRMC": two talker characters, then the three that name the sentence.
constexpr int32_t kMinIdLength = 5;
// Latitude ddmm.m and longitude dddmm.m need at least this many characters.
constexpr int32_t kMinLatLongLength = 6;
// parse_decimal_float reads a longer token as 0.0.
constexpr int32_t kMaxFloatLength = 15;
// Dilution of precision that receivers send for "no value".
constexpr float kNoDilution = 99.99f;
// The year of an RMC date is 2000 plus its two digits.
constexpr int32_t kRmcCentury = 2000;
constexpr int64_t kMsPerSecond = 1000;

int32_t tokenLength(nmea_token tok) { return static_cast<int32_t>(tok.end - tok.begin); }
bool isEmpty(nmea_token tok) { return tok.begin == tok.end; }

// The characters [from, from + count) of tok, clipped to it.
nmea_token subToken(nmea_token tok, int32_t from, int32_t count) {
  const int32_t length = tokenLength(tok);
  if (from > length) from = length;
  if (count > length - from) count = length - from;
  return nmea_token{tok.begin + from, tok.begin + from + count};
}

// True when x truncated toward zero fits in a 32-bit int (false for NaN):
// converting anything else is undefined behaviour.
bool fitsInt32(double x) { return x > -2147483649.0 && x < 2147483648.0; }

nmea_token field(const nmea_tokenizer& tz, int32_t index) { return nmea_tokenizer_get(&tz, index); }

// Narrows the decoded value of `tok` to a float in *out. A value that is not
// a finite number within float's range (beyond about 3.4e38) has no float
// (converting it is undefined behaviour): it is refused, logged, and the
// field counts as empty. Returns true when *out was set.
bool narrowToFloat(double value, nmea_token tok, float* out) {
  if (!(value >= -FLT_MAX && value <= FLT_MAX)) {
    GPS_LOGD("value out of range: '%.*s'", tokenLength(tok), tok.begin);
    return false;
  }
  *out = static_cast<float>(value);
  return true;
}

// $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47
// Only the altitude is taken, and only with a fix (quality above 0).
void parseGga(nmea_reader* r, const nmea_tokenizer& tz) {
  const nmea_token quality = field(tz, 6);
  if (static_cast<unsigned char>(*quality.begin) <= '0') return;
  const nmea_token altitude = field(tz, 9);
  if (isEmpty(altitude)) return;
  flags |= GPS_LOCATION_HAS_ALTITUDE;
  r->fix.altitude = parse_decimal_float(altitude);
}

// $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
// Field 15, the position dilution of precision, is passed on as the accuracy.
void parseGsa(nmea_reader* r, const nmea_tokenizer& tz) {
  constexpr int32_t kFirstSvField = 3;
  constexpr int32_t kLastSvField = 14;
  constexpr int32_t kMaxSvNumber = 64;
  const nmea_token fix_type = field(tz, 2);
  if (isEmpty(fix_type) || *fix_type.begin == '1') return;

  const nmea_token pdop = field(tz, 15);
  if (!isEmpty(pdop) && narrowToFloat(parse_decimal_float(pdop), pdop, &r->fix.accuracy)) {
    if (r->fix.accuracy != kNoDilution) flags |= GPS_LOCATION_HAS_ACCURACY;
  }

  const int32_t first = parse_decimal_int(field(tz, kFirstSvField));
  if (first == 0 || first > kMaxSvNumber) return;
  r->sv_status.used_in_fix_mask = 0;
  for (int32_t i = kFirstSvField; i <= kLastSvField; ++i) {
    const int32_t prn = parse_decimal_int(field(tz, i));
    if (prn <= 0) continue;
    r->sv_status_updated = 1;
    if (prn <= GPS_MAX_SVS) r->sv_status.used_in_fix_mask |= 1u << (prn - 1);
  }
}

// $GPGLL,4916.45,N,12311.12,W,225444,A,*1D
void parseGll(nmea_reader* r, const nmea_tokenizer& tz) {
  if (*field(tz, 6).begin != 'A') return;
  nmea_reader_update_latlong(r, field(tz, 1), *field(tz, 2).begin, field(tz, 3), *field(tz, 4).begin);
}

// Stores the date of an RMC sentence (ddmmyy). Returns false, logged, when
// the field is not six digits.
bool updateDate(nmea_reader* r, nmea_token date) {
  constexpr int32_t kDateLength = 6;
  if (tokenLength(date) != kDateLength) {
    GPS_LOGD("date not properly formatted: '%.*s'", tokenLength(date), date.begin);
    return false;
  }
  const int32_t day = parse_decimal_int(subToken(date, 0, 2));
  const int32_t month = parse_decimal_int(subToken(date, 2, 2));
  const int32_t year = parse_decimal_int(subToken(date, 4, 2));
  if (day < 0 || month < 0 || year < 0) {
    GPS_LOGD("date not properly formatted: '%.*s'", kDateLength, date.begin);
    return false;
  }
  r->date_year = year + kRmcCentury;
  r->date_month = month;
  r->date_day = day;
  return true;
}

// Sets the fix's timestamp from an RMC time (hhmmss[.sss]) on the stored
// date. A field under six characters leaves it alone.
void updateTime(nmea_reader* r, nmea_token time) {
  constexpr int32_t kMinTimeLength = 6;
  if (tokenLength(time) < kMinTimeLength) return;
  const int32_t hour = parse_decimal_int(subToken(time, 0, 2));
  const int32_t minute = parse_decimal_int(subToken(time, 2, 2));
  const double seconds = parse_decimal_float(subToken(time, 4, tokenLength(time) - 4));
  const double seconds_ms = seconds * 1000.0;
  if (!fitsInt32(seconds_ms)) {
    GPS_LOGD("time not properly formatted: '%.*s'", tokenLength(time), time.begin);
    return;
  }
  struct tm tm {};
  tm.tm_year = r->date_year - 1900;
  tm.tm_mon = r->date_month - 1;
  tm.tm_mday = r->date_day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  const int64_t whole = static_cast<int64_t>(timegm64(&tm)) * kMsPerSecond;
  r->fix.timestamp = whole + static_cast<int32_t>(seconds_ms);
}

// $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A
void parseRmc(nmea_reader* r, const nmea_tokenizer& tz) {
  if (*field(tz, 2).begin != 'A') return;
  if (updateDate(r, field(tz, 9))) updateTime(r, field(tz, 1));
  nmea_reader_update_latlong(r, field(tz, 3), *field(tz, 4).begin, field(tz, 5), *field(tz, 6).begin);
  const nmea_token course = field(tz, 8);
  if (!isEmpty(course) && narrowToFloat(parse_decimal_float(course), course, &r->fix.bearing)) {
    flags |= GPS_LOCATION_HAS_BEARING;
  }
  const nmea_token speed = field(tz, 7);
  if (!isEmpty(speed) &&
      narrowToFloat(parse_decimal_float(speed) * kMetresPerSecondPerKnot, speed, &r->fix.speed)) {
    flags |= GPS_LOCATION_HAS_SPEED;
  }
}

// $GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74
// A series of sentences lists the satellites in view, four per sentence.
void parseGsv(nmea_reader* r, const nmea_tokenizer& tz) {
  constexpr int32_t kFirstGroupField = 4;
  constexpr int32_t kFieldsPerGroup = 4;
  constexpr int32_t kGroupsPerSentence = 4;
  const int32_t in_view = parse_decimal_int(field(tz, 3));
  if (in_view <= 0) return;
  const int32_t total = parse_decimal_int(field(tz, 1));
  const int32_t number = parse_decimal_int(field(tz, 2));
  GpsSvStatus& status = r->sv_status;
  if (number == 1) {
    status.num_svs = 0;
    r->sv_status_updated = 0;
  }
  // sv_list holds GPS_MAX_SVS entries; a series announcing more (several
  // systems in one series, or a lost first sentence) has the rest dropped.
  const int32_t limit = in_view < GPS_MAX_SVS ? in_view : GPS_MAX_SVS;
  for (int32_t g = 0; g < kGroupsPerSentence && status.num_svs < limit; ++g) {
    const int32_t k = kFirstGroupField + g * kFieldsPerGroup;
    const int32_t prn = parse_decimal_int(field(tz, k));
    if (prn <= 0) continue;
    GpsSvInfo& sv = status.sv_list[status.num_svs];
    sv.size = sizeof sv;
    sv.prn = prn;
    // A refused value reads as an empty field does: 0.
    sv.elevation = sv.azimuth = sv.snr = 0.0f;
    narrowToFloat(parse_decimal_float(field(tz, k + 1)), field(tz, k + 1), &sv.elevation);
    narrowToFloat(parse_decimal_float(field(tz, k + 2)), field(tz, k + 2), &sv.azimuth);
    narrowToFloat(parse_decimal_float(field(tz, k + 3)), field(tz, k + 3), &sv.snr);
    ++status.num_svs;
  }
  if (number == total) r->sv_status_updated = 1;
}

// $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A*25
// Mode N (not valid) and a missing mode (receivers before NMEA 2.3) are ignored.
void parseVtg(nmea_reader* r, const nmea_tokenizer& tz) {
  const nmea_token mode = field(tz, 9);
  if (isEmpty(mode) || *mode.begin == 'N') return;
  const nmea_token course = field(tz, 1);
  if (!isEmpty(course) && narrowToFloat(parse_decimal_float(course), course, &r->fix.bearing)) {
    flags |= GPS_LOCATION_HAS_BEARING;
  }
  const nmea_token speed = field(tz, 5);
  if (!isEmpty(speed) &&
      narrowToFloat(parse_decimal_float(speed) * kMetresPerSecondPerKnot, speed, &r->fix.speed)) {
    flags |= GPS_LOCATION_HAS_SPEED;
  }
}

struct SentenceHandler {
  char id[4];  // the sentence type after the two-character talker prefix
  void (*parse)(nmea_reader* r, const nmea_tokenizer& tz);
};

// Searched in this order; the first match decodes the line.
constexpr SentenceHandler kHandlers[] = {
    {"GGA", parseGga}, {"GSA", parseGsa}, {"GLL", parseGll},
    {"RMC", parseRmc}, {"GSV", parseGsv}, {"VTG", parseVtg},
};

}  // namespace

int32_t parse_decimal_int(nmea_token tok) {
  constexpr int32_t kMax = 2147483647;
  int32_t value = 0;
  for (const char* p = tok.begin; p < tok.end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    const int32_t digit = *p - '0';
    // A value beyond 32 bits is as unusable as a non-digit.
    if (value > (kMax - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return value;
}

double parse_decimal_float(nmea_token tok) {
  if (tokenLength(tok) > kMaxFloatLength) return 0.0;
  return field_strtod(tok.begin, tok.end);
}

double degrees_from_ddmm(nmea_token tok) {
  const double value = parse_decimal_float(tok);
  const double hundreds = floor(value) / 100;
  if (!fitsInt32(hundreds)) return NAN;
  const int32_t degrees = static_cast<int32_t>(hundreds);
  return degrees + (value - 100.0 * degrees) / 60.0;
}

int nmea_reader_update_latlong(nmea_reader* r, nmea_token latitude, char lat_hemi,
                               nmea_token longitude, char lon_hemi) {
  if (tokenLength(latitude) < kMinLatLongLength) {
    GPS_LOGD("latitude is too short: '%.*s'", tokenLength(latitude), latitude.begin);
    return -1;
  }
  double lat = degrees_from_ddmm(latitude);
  if (isnan(lat)) {
    GPS_LOGD("latitude is out of range: '%.*s'", tokenLength(latitude), latitude.begin);
    return -1;
  }
  if (lat_hemi == 'S') lat = -lat;

  if (tokenLength(longitude) < kMinLatLongLength) {
    GPS_LOGD("longitude is too short: '%.*s'", tokenLength(longitude), longitude.begin);
    return -1;
  }
  double lon = degrees_from_ddmm(longitude);
  if (isnan(lon)) {
    GPS_LOGD("longitude is out of range: '%.*s'", tokenLength(longitude), longitude.begin);
    return -1;
  }
  r->fix.latitude = lat;
  flags |= GPS_LOCATION_HAS_LAT_LONG;
  r->fix.longitude = lon_hemi == 'W' ? -lon : lon;
  return 0;
}

void nmea_reader_parse_line(nmea_reader* r) {
  if (r->line_length < kMinLineLength) {
    GPS_LOGD("Too short. discarded.");
    return;
  }
  nmea_tokenizer tz;
  nmea_tokenizer_init(&tz, r->line, r->line + r->line_length);

  const nmea_token id = field(tz, 0);
  if (tokenLength(id) < kMinIdLength) {
    GPS_LOGD("sentence id '%.*s' too short, ignored.", tokenLength(id), id.begin);
    return;
  }
  const SentenceHandler* handler = nullptr;
  for (const SentenceHandler& h : kHandlers) {
    if (memcmp(id.begin + 2, h.id, 3) == 0) {
      handler = &h;
      break;
    }
  }
  if (handler) {
    handler->parse(r, tz);
  } else {
    GPS_LOGD("unknown sentence '%.*s", tokenLength(id), id.begin);
  }
  nmea_reader_announce(r);
}
