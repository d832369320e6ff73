// A reader fed by hand, whose posted requests are recorded with a copy of
// what each one would deliver, as the callback thread would read it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gps/nmea_reader.h"
#include "host/gps.h"
#include "tests/support/log_recorder.h"

// The host records are global, so their comparisons and printers are too,
// where gtest looks for them. Doubles and floats are compared to a few units in their last place: the
// expected values are worked out by hand, not by the decoder's arithmetic.
inline bool nmeaNear(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fabs(b)); }
inline bool nmeaNear(float a, float b) { return std::fabs(a - b) <= 1e-6f * std::fmax(1.0f, std::fabs(b)); }

inline bool operator==(const GpsLocation& a, const GpsLocation& b) {
  return a.size == b.size && a.flags == b.flags && nmeaNear(a.latitude, b.latitude) &&
         nmeaNear(a.longitude, b.longitude) && nmeaNear(a.altitude, b.altitude) && nmeaNear(a.speed, b.speed) &&
         nmeaNear(a.bearing, b.bearing) && nmeaNear(a.accuracy, b.accuracy) && a.timestamp == b.timestamp;
}

inline bool operator==(const GpsSvInfo& a, const GpsSvInfo& b) {
  return a.size == b.size && a.prn == b.prn && nmeaNear(a.snr, b.snr) && nmeaNear(a.elevation, b.elevation) &&
         nmeaNear(a.azimuth, b.azimuth);
}

inline bool operator==(const GpsSvStatus& a, const GpsSvStatus& b) {
  if (a.size != b.size || a.num_svs != b.num_svs || a.ephemeris_mask != b.ephemeris_mask ||
      a.almanac_mask != b.almanac_mask || a.used_in_fix_mask != b.used_in_fix_mask)
    return false;
  for (int i = 0; i < GPS_MAX_SVS; ++i)
    if (!(a.sv_list[i] == b.sv_list[i])) return false;
  return true;
}

inline void PrintTo(const GpsLocation& f, std::ostream* os) {
  os->precision(12);
  *os << "{size " << f.size << " flags 0x" << std::hex << f.flags << std::dec << " lat " << f.latitude
      << " lon " << f.longitude << " alt " << f.altitude << " speed " << f.speed << " bearing "
      << f.bearing << " accuracy " << f.accuracy << " timestamp " << f.timestamp << "}";
}

inline void PrintTo(const GpsSvStatus& s, std::ostream* os) {
  *os << "{size " << s.size << " num_svs " << s.num_svs << " used 0x" << std::hex << s.used_in_fix_mask
      << std::dec << " eph " << s.ephemeris_mask << " alm " << s.almanac_mask << " [";
  for (int i = 0; i < GPS_MAX_SVS; ++i) {
    const GpsSvInfo& v = s.sv_list[i];
    if (v.size || v.prn) *os << " #" << i << ":" << v.prn << "/" << v.elevation << "/" << v.azimuth << "/" << v.snr;
  }
  *os << " ]}";
}

namespace nmea_test {

inline bool near(double a, double b) { return nmeaNear(a, b); }

constexpr char kTag[] = "libkestrel-gps";

// What the decoder may change: the fix, the date, the satellite status and
// the pending flags.
struct Decoded {
  uint16_t flags;
  int32_t date_year, date_month, date_day;
  GpsLocation fix;
  GpsSvStatus sv;
  int32_t sv_status_updated;
};

inline Decoded snapshot(const nmea_reader& r) {
  return Decoded{::flags, r.date_year, r.date_month, r.date_day, r.fix, r.sv_status,
                 r.sv_status_updated};
}

inline bool operator==(const Decoded& a, const Decoded& b) {
  return a.flags == b.flags && a.date_year == b.date_year && a.date_month == b.date_month &&
         a.date_day == b.date_day && a.fix == b.fix && a.sv == b.sv &&
         a.sv_status_updated == b.sv_status_updated;
}

inline void PrintTo(const Decoded& d, std::ostream* os) {
  *os << "flags 0x" << std::hex << d.flags << std::dec << " date " << d.date_year << "-" << d.date_month
      << "-" << d.date_day << " sv_updated " << d.sv_status_updated << "\n  fix ";
  PrintTo(d.fix, os);
  *os << "\n  sv ";
  PrintTo(d.sv, os);
}

// The reader must never call a host callback itself: these fail if it does.
inline void locationCb(GpsLocation*) { ADD_FAILURE() << "reader called location_cb"; }
inline void svStatusCb(GpsSvStatus*) { ADD_FAILURE() << "reader called sv_status_cb"; }
inline void nmeaCb(GpsUtcTime, const char*, int) { ADD_FAILURE() << "reader called nmea_cb"; }

enum Callbacks : unsigned { kNone = 0, kLocation = 1, kSvStatus = 2, kNmea = 4, kAll = 7 };

inline GpsCallbacks makeCallbacks(unsigned which) {
  GpsCallbacks cb{};
  cb.size = sizeof cb;
  if (which & kLocation) cb.location_cb = locationCb;
  if (which & kSvStatus) cb.sv_status_cb = svStatusCb;
  if (which & kNmea) cb.nmea_cb = nmeaCb;
  return cb;
}

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() {
    current_ = this;
    ::flags = 0;
    reset();
  }
  ~ReaderTest() override { current_ = nullptr; }

  // A freshly initialised reader posting into this fixture, as the engine
  // sets it up; nothing recorded yet.
  void reset() {
    nmea_reader_init(&reader_);
    reader_.post_request = &ReaderTest::record;
    clearPosts();
  }

  // Registers the callbacks and forgets what registering posted.
  void useCallbacks(unsigned which) {
    const GpsCallbacks cb = makeCallbacks(which);
    nmea_reader_set_callbacks(&reader_, &cb);
    clearPosts();
  }
  void clearPosts() {
    posts_.clear();
    fixes_.clear();
    sv_reports_.clear();
    sentences_.clear();
  }
  void feed(std::string_view bytes) {
    for (char c : bytes) nmea_reader_addc(&reader_, static_cast<unsigned char>(c));
  }
  // One sentence as a receiver sends it, ended by CR LF.
  void feedLine(std::string_view sentence) {
    feed(sentence);
    feed("\r\n");
  }

  kestrel_test::LogRecorder log_;
  nmea_reader reader_;
  std::vector<int> posts_;
  std::vector<GpsLocation> fixes_;        // the fix at each REQ_LOCATION
  std::vector<GpsSvStatus> sv_reports_;   // the status at each REQ_SV_STATUS
  std::vector<std::string> sentences_;    // the line at each REQ_NMEA

 private:
  static void record(int code) {
    ReaderTest* t = current_;
    ASSERT_NE(t, nullptr);
    t->posts_.push_back(code);
    if (code == REQ_LOCATION) t->fixes_.push_back(t->reader_.fix);
    if (code == REQ_SV_STATUS) t->sv_reports_.push_back(t->reader_.sv_status);
    if (code == REQ_NMEA)
      t->sentences_.emplace_back(t->reader_.line, static_cast<size_t>(t->reader_.line_length));
  }
  static inline ReaderTest* current_ = nullptr;
};

}  // namespace nmea_test
