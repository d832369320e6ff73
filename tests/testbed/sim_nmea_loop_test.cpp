// kestrel-sim's looped replay: each pass moves the capture's times and
// dates on, with checksums made anew, so that time never goes back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/nmea_capture.h"
#include "testbed/sim/nmea_loop.h"

namespace {

// The sentence with its checksum made by hand (XOR of the bytes between
// '$' and '*').
std::string withChecksum(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char hex[3];
  snprintf(hex, sizeof hex, "%02X", sum);
  return "$" + body + "*" + hex;
}

TEST(NmeaLoop, MovesTimesAndDatesOnAndMakesTheChecksumsAnew) {
  struct Case {
    const char* name;
    std::string sentence;
    long long ms;
    std::string expected;
  };
  const Case kCases[] = {
      {"a time within the day", withChecksum("GPGGA,030743.000,3747.0873,S,17518.8938,E,1,08,0.9,60.2,M,19.4,M,,"),
       25000, withChecksum("GPGGA,030808.000,3747.0873,S,17518.8938,E,1,08,0.9,60.2,M,19.4,M,,")},
      {"midnight, a time without a date",
       withChecksum("GPGGA,235959.000,3747.0873,S,17518.8938,E,1,08,0.9,60.2,M,19.4,M,,"), 1000,
       withChecksum("GPGGA,000000.000,3747.0873,S,17518.8938,E,1,08,0.9,60.2,M,19.4,M,,")},
      {"midnight, the date with it",
       withChecksum("GPRMC,235959.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A"), 2000,
       withChecksum("GPRMC,000001.000,A,3747.0873,S,17518.8938,E,0.69,181.39,010115,,,A")},
      {"the century's end", withChecksum("GPRMC,235959,A,4807.038,N,01131.000,E,022.4,084.4,311299,003.1,W"),
       1000, withChecksum("GPRMC,000000,A,4807.038,N,01131.000,E,022.4,084.4,010100,003.1,W")},
      {"a leap day", withChecksum("GPRMC,235959.50,A,4807.038,N,01131.000,E,0,0,280216,,"), 1000,
       withChecksum("GPRMC,000000.50,A,4807.038,N,01131.000,E,0,0,290216,,")},
      {"no leap day", withChecksum("GPRMC,235959.50,A,4807.038,N,01131.000,E,0,0,280215,,"), 1000,
       withChecksum("GPRMC,000000.50,A,4807.038,N,01131.000,E,0,0,010315,,")},
      {"many days on", withChecksum("GPRMC,120000,A,4807.038,N,01131.000,E,0,0,311214,,"),
       400LL * 86400000, withChecksum("GPRMC,120000,A,4807.038,N,01131.000,E,0,0,040216,,")},
      {"ZDA's four-digit year", withChecksum("GPZDA,235959.00,31,12,2014,00,00"), 2000,
       withChecksum("GPZDA,000001.00,01,01,2015,00,00")},
      {"GLL's time in field 5", withChecksum("GPGLL,4916.45,N,12311.12,W,225444,A"), 60000,
       withChecksum("GPGLL,4916.45,N,12311.12,W,225544,A")},
      {"a fraction to its own digits", withChecksum("GNGNS,120000.0,4807.038,N,01131.000,E,AN,08,0.9,545.4,47.0,,"),
       1500, withChecksum("GNGNS,120001.5,4807.038,N,01131.000,E,AN,08,0.9,545.4,47.0,,")},
      {"without a checksum", "$GPGGA,120000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,", 1000,
       "$GPGGA,120001,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,"},
      {"a sentence without a time", withChecksum("GPGSA,A,3,04,05,,,,,,,,,,,2.5,1.3,2.1"), 1000,
       withChecksum("GPGSA,A,3,04,05,,,,,,,,,,,2.5,1.3,2.1")},
      {"an empty time", withChecksum("GPRMC,,V,,,,,,,,,,N"), 1000, withChecksum("GPRMC,,V,,,,,,,,,,N")},
      {"an unreadable date", withChecksum("GPRMC,120000,A,,,,,,,991399,,"), 1000,
       withChecksum("GPRMC,120000,A,,,,,,,991399,,")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kestrel_sim::shiftSentence(c.sentence, c.ms), c.expected);
  }
}

TEST(NmeaLoop, EachPassStartsOneFixIntervalAfterTheLastTimeOfTheOneBefore) {
  // Three fixes a second apart, the last one after midnight.
  const std::string capture = withChecksum("GPGGA,235958.000,,,,,0,00,,,M,,M,,") + "\n" +
                              withChecksum("GPGSA,A,1,,,,,,,,,,,,,,,") + "\n" +
                              withChecksum("GPRMC,235959.000,V,,,,,,,311214,,,N") + "\n" +
                              withChecksum("GPRMC,000000.000,V,,,,,,,010115,,,N") + "\n";
  const std::vector<testbed::NmeaBurst> bursts = testbed::splitCapture(capture);
  ASSERT_EQ(bursts.size(), 3u);
  const kestrel_sim::NmeaLoop loop(bursts);
  EXPECT_EQ(loop.interval().count(), 1000);
  EXPECT_EQ(loop.step().count(), 3000);
  EXPECT_EQ(loop.pass(bursts[1], 0), bursts[1].bytes) << "the first pass as captured";
  EXPECT_EQ(loop.pass(bursts[0], 1), withChecksum("GPGGA,000001.000,,,,,0,00,,,M,,M,,") + "\r\n" +
                                          withChecksum("GPGSA,A,1,,,,,,,,,,,,,,,") + "\r\n");
  EXPECT_EQ(loop.pass(bursts[2], 2), withChecksum("GPRMC,000006.000,V,,,,,,,010115,,,N") + "\r\n");
  // A pass has as many bytes as the capture: the summary's counts hold.
  EXPECT_EQ(loop.pass(bursts[2], 12345).size(), bursts[2].bytes.size());

  // Without times: a pass a second.
  const kestrel_sim::NmeaLoop untimed(testbed::splitCapture(withChecksum("GPGSV,1,1,00") + "\n"));
  EXPECT_EQ(untimed.step().count(), 1000);
}

}  // namespace
