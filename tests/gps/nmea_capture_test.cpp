// Real receiver output (tests/data/nmea, recorded by the GPSD project) fed
// through the reader, whole and in pieces, and damaged on purpose.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gps/nmea_reader.h"
#include "host/log.h"
#include "host/standin/standin.h"
#include "tests/gps/nmea_fixture.h"

namespace nmea_test {
namespace {

constexpr double kKnot = 0.514444;  // metres per second

std::string readCapture(const std::string& name) {
  std::ifstream in(std::string(NMEA_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open capture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t countLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

GpsLocation location(uint16_t flags, double lat, double lon, double alt, double speed_knots,
                     float bearing, float accuracy, GpsUtcTime timestamp) {
  GpsLocation f{};
  f.size = sizeof f;
  f.flags = flags;
  f.latitude = lat;
  f.longitude = lon;
  f.altitude = alt;
  f.speed = static_cast<float>(speed_knots * kKnot);
  f.bearing = bearing;
  f.accuracy = accuracy;
  f.timestamp = timestamp;
  return f;
}

struct CaptureCase {
  const char* file;
  size_t fixes;             // locations posted over the whole capture
  GpsLocation first;        // the first one, worked out from its lines
};

using NmeaCapture = ReaderTest;

TEST_F(NmeaCapture, FixesMatchTheLinesWorkedByHand) {
  const CaptureCase kCases[] = {
      // $GPGGA,030719.000,3747.0873,S,17518.8938,E,1,08,1.1,59.9,M,...
      // $GPGSA,A,3,17,28,06,01,30,20,26,13,,,,,1.8,1.1,1.5
      // $GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A
      {"bu353s4.log", 25,
       location(0x1F, -(37 + 47.0873 / 60), 175 + 18.8938 / 60, 59.9, 0.69, 181.39f, 1.8f,
                1419995239000 /* 2014-12-31 03:07:19 UTC */)},
      // $GPGGA,020935.000,4404.1351,N,12118.8556,W,1,08,0.9,1123.9,M,...  (and GLGGA alike)
      // $GNGSA,A,3,15,17,30,28,01,19,24,11,,,,,1.8,0.9,1.5
      // $GNRMC,020935.000,A,4404.1351,N,12118.8556,W,0.04,359.11,050219,,,A
      {"sirfstarv-nmea.log", 59,
       location(0x1F, 44 + 4.1351 / 60, -(121 + 18.8556 / 60), 1123.9, 0.04, 359.11f, 1.8f,
                1549332575000 /* 2019-02-05 02:09:35 UTC */)},
      // $GNGSA,A,3,03,19,27,13,,,,,,,,,2.75,2.56,1.00 (no GGA before the first RMC)
      // $GNRMC,081411.000,A,5541.1955,N,03737.2872,E,0.60,301.29,260514,,,A
      {"bu353-glonass.log", 9,
       location(0x1D, 55 + 41.1955 / 60, 37 + 37.2872 / 60, 0.0, 0.60, 301.29f, 2.75f,
                1401092051000 /* 2014-05-26 08:14:11 UTC */)},
      // Every RMC and GLL has status V: a 2-D fix never comes.
      {"GPSmap-76S.log", 0, {}},
  };
  for (const CaptureCase& c : kCases) {
    SCOPED_TRACE(c.file);
    reset();
    ::flags = 0;
    useCallbacks(kAll);
    const std::string capture = readCapture(c.file);
    feed(capture);
    EXPECT_EQ(fixes_.size(), c.fixes);
    if (c.fixes > 0 && !fixes_.empty()) {
      EXPECT_EQ(fixes_[0], c.first);
    }
    EXPECT_EQ(sentences_.size(), countLines(capture)) << "every line reaches the NMEA callback";
    for (const GpsSvStatus& sv : sv_reports_) EXPECT_LE(sv.num_svs, GPS_MAX_SVS);
  }
}

TEST_F(NmeaCapture, SatellitesOfACompleteSeries) {
  const std::string capture = readCapture("sirfstarv-nmea.log");
  const std::string last = "$GPGSV,3,3,11,24,24,310,18,06,07,167,19,13,37,229,*44\n";
  const size_t end = capture.find(last);
  ASSERT_NE(end, std::string::npos);
  useCallbacks(kAll);
  feed(capture.substr(0, end + last.size()));

  ASSERT_FALSE(sv_reports_.empty());
  const GpsSvStatus& sv = sv_reports_.back();
  EXPECT_EQ(posts_.back(), REQ_NMEA);
  EXPECT_EQ(posts_[posts_.size() - 2], REQ_SV_STATUS) << "the series' last sentence reports it";
  EXPECT_EQ(sv.num_svs, 11);
  const int kPrns[] = {15, 17, 30, 28, 1, 19, 18, 11, 24, 6, 13};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sv.sv_list[i].prn, kPrns[i]) << i;
  // 13,37,229,(no SNR)
  EXPECT_EQ(sv.sv_list[10].elevation, 37.0f);
  EXPECT_EQ(sv.sv_list[10].azimuth, 229.0f);
  EXPECT_EQ(sv.sv_list[10].snr, 0.0f);
  // $GNGSA,A,3,15,17,30,28,01,19,18,11,24,,,,1.6,0.9,1.3 (the GLONASS GNGSA
  // after it starts with 73, above 64, and leaves the mask alone)
  const uint32_t mask = 1u << 14 | 1u << 16 | 1u << 29 | 1u << 27 | 1u << 0 | 1u << 18 | 1u << 17 |
                        1u << 10 | 1u << 23;
  EXPECT_EQ(sv.used_in_fix_mask, mask);
}

// The receiver's bytes arrive in reads of any size; the result must not
// depend on where they were cut.
TEST_F(NmeaCapture, ChunkingDoesNotMatter) {
  std::string all;
  for (const char* f : {"bu353s4.log", "GPSmap-76S.log", "bu353-glonass.log", "sirfstarv-nmea.log"})
    all += readCapture(f);

  useCallbacks(kAll);
  feed(all);
  const std::vector<int> posts = posts_;
  const std::vector<GpsLocation> fixes = fixes_;
  const std::vector<std::string> sentences = sentences_;
  ASSERT_GT(fixes.size(), 80u);

  std::mt19937 rng(20141231);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ::flags = 0;
    reset();
    useCallbacks(kAll);
    std::uniform_int_distribution<size_t> size(1, 512);
    for (size_t at = 0; at < all.size();) {
      const size_t n = std::min(size(rng), all.size() - at);
      feed(std::string_view(all).substr(at, n));
      at += n;
    }
    EXPECT_EQ(posts_, posts);
    EXPECT_EQ(fixes_, fixes);
    EXPECT_EQ(sentences_, sentences);
  }
}

// Damaged lines: bytes flipped, dropped, doubled, lines run together past
// 83 characters. None may crash, break the record's bounds or stop the
// next good cycle from producing the right fix.
TEST_F(NmeaCapture, SurvivesDamagedLines) {
  std::vector<std::string> lines;
  {
    std::istringstream in(readCapture("sirfstarv-nmea.log") + readCapture("GPSmap-76S.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const std::string kNoise = ",,,$*.-0123456789AENSVWxGPGSVRMC\r\n\x00\xff ";
  std::mt19937 rng(30394);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  standin::set_log_min_priority(ANDROID_LOG_ERROR);  // keep the output readable
  useCallbacks(kAll);
  for (int i = 0; i < 20000; ++i) {
    std::string l = lines[pick(lines.size())];
    const int edits = static_cast<int>(pick(6));
    for (int e = 0; e < edits && !l.empty(); ++e) {
      const size_t at = pick(l.size());
      switch (pick(4)) {
        case 0: l[at] = kNoise[pick(kNoise.size())]; break;
        case 1: l.erase(at, 1); break;
        case 2: l.insert(at, 1, kNoise[pick(kNoise.size())]); break;
        default: l.insert(at, l.substr(0, pick(l.size()) + 1)); break;  // runs long
      }
    }
    feed(l);
    if (pick(8) != 0) feed("\n");
    ASSERT_GE(reader_.line_length, 0);
    ASSERT_LE(reader_.line_length, NMEA_MAX_SIZE);
    ASSERT_GE(reader_.sv_status.num_svs, 0);
    ASSERT_LE(reader_.sv_status.num_svs, GPS_MAX_SVS);
  }
  standin::set_log_min_priority(ANDROID_LOG_VERBOSE);

  // A clean cycle after the damage decodes as if nothing had happened.
  feed("\n");
  ::flags = 0;
  reader_.fix_ready = 0;
  clearPosts();
  feed("$GNGSA,A,3,15,17,30,28,01,19,24,11,,,,,1.8,0.9,1.5*2C\r\n");
  feed("$GNRMC,020935.000,A,4404.1351,N,12118.8556,W,0.04,359.11,050219,,,A*6C\r\n");
  ASSERT_EQ(fixes_.size(), 1u);
  EXPECT_EQ(fixes_[0].flags, 0x1D);
  EXPECT_TRUE(near(fixes_[0].latitude, 44 + 4.1351 / 60));
  EXPECT_TRUE(near(fixes_[0].longitude, -(121 + 18.8556 / 60)));
  EXPECT_EQ(fixes_[0].timestamp, 1549332575000);
}

}  // namespace
}  // namespace nmea_test
