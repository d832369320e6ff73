// The GPS module's NMEA reader, fed byte by byte through the module's own
// exported functions, as the reader thread feeds it from the receiver.
//
// Input: the received bytes. When the first byte is below 16 it is not fed
// but chooses the callbacks the host registers (1 location, 2 satellite
// status, 4 sentence) and, with 8, that the input goes in as text through
// nmea_reader_add, one string per line; otherwise all three callbacks are
// registered and every byte is fed through nmea_reader_addc. After the input, the target sends line feeds and a GSA line, a GSV
// series and an RMC line, and checks that they decode to exactly what they
// say: no garbage before them may leave the reader unable to take a fix.
//
// Checked throughout: the line stays within its buffer, every field's value
// from the fast decimal conversion equals strtod's bit for bit, num_svs within
// 0..GPS_MAX_SVS, the record sizes untouched, nothing written before or past
// the record, only requests for registered callbacks posted, never a host
// callback called by the reader itself, no pending flag bit lost.
#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "gps/field_strtod.h"
#include "gps/nmea_reader.h"
#include "gps/nmea_tokenizer.h"
#include "host/log.h"
#include "host/standin/standin.h"

namespace {

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint16_t kKnownFlags = GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_ALTITUDE |
                                 GPS_LOCATION_HAS_SPEED | GPS_LOCATION_HAS_BEARING |
                                 GPS_LOCATION_HAS_ACCURACY;

// The reader between two guard areas that nothing may write.
struct Guarded {
  uint8_t before[kGuardBytes];
  nmea_reader reader;
  uint8_t after[kGuardBytes];
};

enum Mode : unsigned { kLocation = 1, kSvStatus = 2, kNmea = 4, kAsText = 8 };

// The reader only posts requests; the callback thread calls the host.
void locationCb(GpsLocation*) { FUZZ_CHECK(false, "the reader called location_cb itself"); }
void svStatusCb(GpsSvStatus*) { FUZZ_CHECK(false, "the reader called sv_status_cb itself"); }
void nmeaCb(GpsUtcTime, const char*, int) { FUZZ_CHECK(false, "the reader called nmea_cb itself"); }

struct Run {
  Guarded* g = nullptr;
  unsigned callbacks = 0;
  // Registering delivers whatever is there, an empty fix and sentence too;
  // from then on a fix is posted only with flags, a sentence only whole.
  bool registered = false;
  // Fix flags of every REQ_LOCATION posted since the last clear.
  uint16_t posted_flags = 0;
  int locations = 0;
};
Run run;

void checkRecord(const nmea_reader& r) {
  FUZZ_CHECK(r.line_length >= 0 && r.line_length <= NMEA_MAX_SIZE, "line_length %d", r.line_length);
  FUZZ_CHECK(r.discarding == 0 || r.discarding == 1, "discarding %d", r.discarding);
  FUZZ_CHECK(r.line[NMEA_MAX_SIZE] == 0, "the line buffer's last byte was written");
  FUZZ_CHECK(r.sv_status.num_svs >= 0 && r.sv_status.num_svs <= GPS_MAX_SVS, "num_svs %d",
             r.sv_status.num_svs);
  FUZZ_CHECK(r.fix.size == sizeof(GpsLocation), "fix.size %zu", r.fix.size);
  FUZZ_CHECK(r.sv_status.size == sizeof(GpsSvStatus), "sv_status.size %zu", r.sv_status.size);
  FUZZ_CHECK(r.sv_status.ephemeris_mask == 0 && r.sv_status.almanac_mask == 0,
             "ephemeris or almanac mask set");
  for (int i = 0; i < r.sv_status.num_svs; ++i) {
    FUZZ_CHECK(r.sv_status.sv_list[i].size == sizeof(GpsSvInfo), "sv_list[%d].size %zu", i,
               r.sv_status.sv_list[i].size);
    FUZZ_CHECK(r.sv_status.sv_list[i].prn > 0, "sv_list[%d].prn %d", i, r.sv_status.sv_list[i].prn);
  }
  FUZZ_CHECK((flags & ~kKnownFlags) == 0, "flags 0x%x", flags);
  FUZZ_CHECK(r.location_cb == ((run.callbacks & kLocation) ? locationCb : nullptr), "location_cb changed");
  FUZZ_CHECK(r.sv_status_cb == ((run.callbacks & kSvStatus) ? svStatusCb : nullptr), "sv_status_cb changed");
  FUZZ_CHECK(r.nmea_cb == ((run.callbacks & kNmea) ? nmeaCb : nullptr), "nmea_cb changed");
}

void checkGuards(const Guarded& g) {
  for (size_t i = 0; i < kGuardBytes; ++i) {
    FUZZ_CHECK(g.before[i] == kGuardByte, "byte %zu before the record was written", kGuardBytes - i);
    FUZZ_CHECK(g.after[i] == kGuardByte, "byte %zu past the record was written", i);
  }
}

void postRequest(int code) {
  const nmea_reader& r = run.g->reader;
  switch (code) {
    case REQ_LOCATION:
      FUZZ_CHECK(run.callbacks & kLocation, "REQ_LOCATION without a location callback");
      FUZZ_CHECK((r.fix.flags != 0 || !run.registered) && (r.fix.flags & ~kKnownFlags) == 0,
                 "fix posted with flags 0x%x", r.fix.flags);
      run.posted_flags |= r.fix.flags;
      ++run.locations;
      break;
    case REQ_SV_STATUS:
      FUZZ_CHECK(run.callbacks & kSvStatus, "REQ_SV_STATUS without a satellite callback");
      FUZZ_CHECK(r.sv_status.num_svs >= 0 && r.sv_status.num_svs <= GPS_MAX_SVS,
                 "satellite status posted with num_svs %d", r.sv_status.num_svs);
      break;
    case REQ_NMEA:
      FUZZ_CHECK(run.callbacks & kNmea, "REQ_NMEA without a sentence callback");
      // Registering delivers the empty sentence; later, only whole lines.
      FUZZ_CHECK(!run.registered || (r.line_length > 0 && r.line_length <= NMEA_MAX_SIZE &&
                                     r.line[r.line_length - 1] == '\n'),
                 "sentence posted with line_length %d", r.line_length);
      break;
    default:
      FUZZ_CHECK(false, "the reader posted request %d", code);
  }
}

// Every field of a completed line, as the decoder sees it. This is where a
// conversion of a field's text is compared with its reference (strtod for
// the decimal fields), one field at a time.
// The decoder's decimal conversion against strtod on a NUL-terminated copy:
// the same double, bit for bit, and the same errno.
void checkDecimal(const char* begin, const char* end) {
  const std::string copy(begin, end);
  errno = 0;
  const double expected = strtod(copy.c_str(), nullptr);
  const int expectedErrno = errno;
  errno = 0;
  const double got = field_strtod(begin, end);
  const int gotErrno = errno;
  uint64_t a;
  uint64_t b;
  memcpy(&a, &expected, sizeof a);
  memcpy(&b, &got, sizeof b);
  FUZZ_CHECK(a == b && expectedErrno == gotErrno,
             "field '%s': strtod %a (errno %d), fast conversion %a (errno %d)", copy.c_str(),
             expected, expectedErrno, got, gotErrno);
}

void checkField(const char* line, size_t length, nmea_token field) {
  FUZZ_CHECK(field.begin >= line && field.begin <= field.end && field.end <= line + length,
             "field outside its line");
  checkDecimal(field.begin, field.end);
}

void checkLine(const char* line, size_t length) {
  nmea_tokenizer tokenizer;
  const int32_t count = nmea_tokenizer_init(&tokenizer, line, line + length);
  for (int32_t i = 0; i < count; ++i) checkField(line, length, nmea_tokenizer_get(&tokenizer, i));
}

void feed(nmea_reader* r, uint8_t c) {
  // The line this byte completes, kept as the decoder will see it.
  const bool completes = c == '\n' && !r->discarding && r->line_length < NMEA_MAX_SIZE;
  std::string line;
  if (completes) {
    line.assign(r->line, static_cast<size_t>(r->line_length));
    line += '\n';
  }
  nmea_reader_addc(r, c);
  FUZZ_CHECK(r->line_length >= 0 && r->line_length <= NMEA_MAX_SIZE, "line_length %d", r->line_length);
  if (completes) {
    FUZZ_CHECK(r->line_length == 0, "line_length %d after a line feed", r->line_length);
    checkLine(line.data(), line.size());
    checkRecord(*r);
    checkGuards(*run.g);
  }
}

void feedText(nmea_reader* r, const char* text) {
  for (const char* p = text; *p; ++p) feed(r, static_cast<uint8_t>(*p));
}

// The lines sent after the input, and what they must leave in the reader.
constexpr const char* kCheckLines[] = {
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
    "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74\r\n",
    "$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00*74\r\n",
    "$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00,,,,*4D\r\n",
    "$GPRMC,123519,A,4807.038,N,01131.000,W,022.4,084.4,230324,003.1,W*6A\r\n",
};
constexpr int kCheckPrns[] = {3, 4, 6, 13, 14, 16, 18, 19, 22, 24, 27};
constexpr float kCheckSnr[] = {0, 0, 0, 0, 0, 39, 40, 0, 42, 43, 0};
constexpr uint32_t kCheckUsedMask = 1u << 3 | 1u << 4 | 1u << 8 | 1u << 11 | 1u << 23;

bool near(double a, double b) { return fabs(a - b) <= 1e-9 * fmax(1.0, fabs(b)); }

void checkFixAfterGarbage(nmea_reader* r) {
  // Two line feeds end whatever the input left: a partial line, a full one,
  // or the skipping of an over-long one.
  feed(r, '\n');
  feed(r, '\n');
  FUZZ_CHECK(r->line_length == 0 && r->discarding == 0, "two line feeds left line_length %d discarding %d",
             r->line_length, r->discarding);

  run.posted_flags = 0;
  for (const char* line : kCheckLines) feedText(r, line);

  tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 3 - 1;
  when.tm_mday = 23;
  when.tm_hour = 12;
  when.tm_min = 35;
  when.tm_sec = 19;
  const int64_t timestamp = static_cast<int64_t>(timegm(&when)) * 1000;

  const GpsLocation& fix = r->fix;
  FUZZ_CHECK(r->date_year == 2024 && r->date_month == 3 && r->date_day == 23, "date %d-%d-%d",
             r->date_year, r->date_month, r->date_day);
  FUZZ_CHECK(fix.timestamp == timestamp, "timestamp %lld, expected %lld",
             static_cast<long long>(fix.timestamp), static_cast<long long>(timestamp));
  FUZZ_CHECK(near(fix.latitude, 48.0 + 7.038 / 60), "latitude %.12f", fix.latitude);
  FUZZ_CHECK(near(fix.longitude, -(11.0 + 31.0 / 60)), "longitude %.12f", fix.longitude);
  FUZZ_CHECK(fix.speed == static_cast<float>(22.4 * 0.514444), "speed %.9g", fix.speed);
  FUZZ_CHECK(fix.bearing == 84.4f, "bearing %.9g", fix.bearing);
  FUZZ_CHECK(fix.accuracy == 2.5f, "accuracy %.9g", fix.accuracy);
  // Every bit the lines set is either still pending or went out with a fix.
  constexpr uint16_t kSet = GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_SPEED |
                            GPS_LOCATION_HAS_BEARING | GPS_LOCATION_HAS_ACCURACY;
  FUZZ_CHECK(((flags | run.posted_flags) & kSet) == kSet, "flags 0x%x, posted 0x%x", flags,
             run.posted_flags);
  if (run.callbacks & kLocation) FUZZ_CHECK(run.locations > 0, "no fix posted");

  const GpsSvStatus& sv = r->sv_status;
  FUZZ_CHECK(sv.used_in_fix_mask == kCheckUsedMask, "used_in_fix_mask 0x%x", sv.used_in_fix_mask);
  FUZZ_CHECK(sv.num_svs == 11, "num_svs %d after a series of 11", sv.num_svs);
  for (int i = 0; i < 11; ++i) {
    FUZZ_CHECK(sv.sv_list[i].prn == kCheckPrns[i] && sv.sv_list[i].snr == kCheckSnr[i],
               "sv_list[%d] prn %d snr %g", i, sv.sv_list[i].prn, sv.sv_list[i].snr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  standin::set_log_min_priority(ANDROID_LOG_SILENT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Guarded* const g = new Guarded;
  memset(g, kGuardByte, sizeof *g);
  run = Run{};
  run.g = g;
  run.callbacks = kLocation | kSvStatus | kNmea;
  bool as_text = false;
  if (size > 0 && data[0] < 16) {
    run.callbacks = data[0] & (kLocation | kSvStatus | kNmea);
    as_text = data[0] & kAsText;
    ++data;
    --size;
  }

  nmea_reader* r = &g->reader;
  nmea_reader_init(r);
  flags = 0;
  r->post_request = postRequest;
  GpsCallbacks cb{};
  cb.size = sizeof cb;
  if (run.callbacks & kLocation) cb.location_cb = locationCb;
  if (run.callbacks & kSvStatus) cb.sv_status_cb = svStatusCb;
  if (run.callbacks & kNmea) cb.nmea_cb = nmeaCb;
  nmea_reader_set_callbacks(r, &cb);
  run.registered = true;
  checkRecord(*r);

  if (as_text) {
    // nmea_reader_add takes a string and ends it with a line feed itself.
    std::string text;
    for (size_t i = 0; i <= size; ++i) {
      if (i < size && data[i] != '\n' && data[i] != '\0') {
        text += static_cast<char>(data[i]);
        continue;
      }
      nmea_reader_add(r, text.c_str());
      checkRecord(*r);
      text.clear();
    }
  } else {
    for (size_t i = 0; i < size; ++i) feed(r, data[i]);
  }
  checkRecord(*r);
  checkGuards(*g);

  checkFixAfterGarbage(r);
  checkRecord(*r);
  checkGuards(*g);
  return 0;
}
