// Cutting an NMEA capture into the bursts a receiver sends per fix.
#include <gtest/gtest.h>

#include "testbed/nmea_capture.h"

namespace {

using std::chrono::milliseconds;

// Feeds literal sentences to sentenceTimeMs() and whole captures to splitCapture(), which cuts
// wherever a sentence carries a time other than the open burst's. Sentences without a time stay
// with the burst already open, and a burst's gap is the time step from the one before.
TEST(NmeaCapture, ReadsTheTimeOfTheSentencesThatCarryOne) {
  struct Case {
    const char* sentence;
    long long ms;
  };
  // Milliseconds since midnight, so 030719.000 is (3 * 3600 + 7 * 60 + 19) * 1000 = 11239000; -1
  // stands for no usable time, be the field absent, empty, malformed or out of range.
  const Case cases[] = {
      {"$GPGGA,030719.000,3747.0873,S,17518.8938,E,1,08,1.1,59.9,M,23.7,M,,0000*7D", 11239000},
      {"$GPRMC,235959.25,A,,,,,,,311214,,,A*7D", 86399250},
      {"$GPGLL,4916.45,N,12311.12,W,225444,A*31", 82484000},
      {"$GNZDA,000001.00,31,12,2014,00,00*4D", 1000},
      {"$GPGSA,A,3,17,28,06,01,30,20,26,13,,,,,1.8,1.1,1.5*33", -1},
      {"$GPGGA,,,,,,0,00,,,M,,M,,*66", -1},
      {"$GPGGA,2460x0,*00", -1},
      {"$GPGGA,246000,*00", -1},
      {"garbage", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testbed::sentenceTimeMs(c.sentence), c.ms) << c.sentence;
  }
}

TEST(NmeaCapture, StartsABurstAtEachNewTimeAndSkipsComments) {
  const auto bursts = testbed::splitCapture(
      "# Name: a receiver\n"
      "$GPGSV,1,1,00*79\n"
      "$GPGGA,235959.000,,,,,0,00,,,M,,M,,*00\r\n"
      "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\n"
      "$GPRMC,235959.000,V,,,,,,,311214,,,N*00\n"
      "$GPGGA,000000.500,,,,,0,00,,,M,,M,,*00\n"
      "\n"
      "$GPGGA,000002.500,,,,,0,00,,,M,,M,,*00");
  ASSERT_EQ(bursts.size(), 4u);
  EXPECT_EQ(bursts[0].bytes, "$GPGSV,1,1,00*79\r\n");
  EXPECT_EQ(bursts[1].gap, milliseconds(0)) << "no time before it to measure from";
  EXPECT_EQ(bursts[1].bytes,
            "$GPGGA,235959.000,,,,,0,00,,,M,,M,,*00\r\n$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n"
            "$GPRMC,235959.000,V,,,,,,,311214,,,N*00\r\n");
  // 500 - 86399000 is negative, so a day of 86400000 ms is added: 1500.
  EXPECT_EQ(bursts[2].gap, milliseconds(1500)) << "across midnight";
  EXPECT_EQ(bursts[3].gap, milliseconds(2000));
  EXPECT_EQ(bursts[3].bytes, "$GPGGA,000002.500,,,,,0,00,,,M,,M,,*00\r\n");
}

TEST(NmeaCapture, EmptyCaptureHasNoBursts) {
  EXPECT_TRUE(testbed::splitCapture("").empty());
  EXPECT_TRUE(testbed::splitCapture("# only a comment\n").empty());
}

}  // namespace
