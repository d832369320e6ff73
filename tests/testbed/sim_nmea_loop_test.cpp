// kestrel-sim's looped replay: each pass moves the capture's times and
// dates on, with checksums made anew, so that time never goes back.
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/nmea_capture.h"
#include "testbed/sim/nmea_loop.h"

namespace {

// The sentence with its checksum made by hand (XOR of the bytes between
// '$' and '*').
std::string withChecksum(const std::string& body) {
  // The body comes without '$' and '*', so every byte of it counts towards the sum.
  unsigned sum = 0;
  // Where plain char is signed, a byte above 0x7f would widen to a negative number and set bits
  // above the low eight; the cast keeps the sum within 0 to 255.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  // Two hex digits and the closing NUL: the sum fits in a byte, so snprintf has nothing to cut
  // off.
  char hex[3];
  snprintf(hex, sizeof hex, "%02X", sum);
  return "$" + body + "*" + hex;
}

// The expected sentences get their checksum from withChecksum, not from the code under test, so a
// sentence with the right fields but a stale checksum still fails.
TEST(NmeaLoop, MovesTimesAndDatesOnAndMakesTheChecksumsAnew) {
  struct Case {
    const char* name;
    std::string sentence;
    // How far the sentence's time moves: 25000 takes 030743.000 to 030808.000, as 43 + 25 = 68
    // seconds carry one minute.
    long long ms;
    std::string expected;
  };
  // The carries run from seconds up to the century: 311299 becomes 010100, and 280216 goes to
  // 290216 where 280215 goes to 010315. 400 days from 311214 are 365 to 311215 and 35 more to
  // 040216; the LL is needed because 400 * 86400000 overflows a 32-bit int. A sentence that has no
  // time, or whose date cannot be one (day 99, month 13), comes back whole: in the last case even
  // its readable time stays at 120000.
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

// The step from pass to pass is the capture's span plus one interval: 23:59:58 to 00:00:00 is 2 s,
// and 1 s more makes 3000 ms. Without that last second, a pass would begin on the very time the
// one before ended with.
TEST(NmeaLoop, EachPassStartsOneFixIntervalAfterTheLastTimeOfTheOneBefore) {
  // Three fixes a second apart, the last one after midnight.
  const std::string capture = withChecksum("GPGGA,235958.000,,,,,0,00,,,M,,M,,") + "\n" +
                              withChecksum("GPGSA,A,1,,,,,,,,,,,,,,,") + "\n" +
                              withChecksum("GPRMC,235959.000,V,,,,,,,311214,,,N") + "\n" +
                              withChecksum("GPRMC,000000.000,V,,,,,,,010115,,,N") + "\n";
  // Four sentences make three bursts: GPGSA carries no time of its own and stays with the GPGGA
  // before it, as the check of pass 1 shows.
  const std::vector<testbed::NmeaBurst> bursts = testbed::splitCapture(capture);
  // An assertion that stops the test, since the lines below index the bursts up to 2.
  ASSERT_EQ(bursts.size(), 3u);
  const kestrel_sim::NmeaLoop loop(bursts);
  EXPECT_EQ(loop.interval().count(), 1000);
  EXPECT_EQ(loop.step().count(), 3000);
  EXPECT_EQ(loop.pass(bursts[1], 0), bursts[1].bytes) << "the first pass as captured";
  // One step on, 23:59:58 + 3 s is 00:00:01, a second after the first pass's last fix. The
  // capture's lines end in a bare newline here, yet the bursts carry CR LF.
  EXPECT_EQ(loop.pass(bursts[0], 1), withChecksum("GPGGA,000001.000,,,,,0,00,,,M,,M,,") + "\r\n" +
                                          withChecksum("GPGSA,A,1,,,,,,,,,,,,,,,") + "\r\n");
  // Two steps are 6 s, so midnight becomes 00:00:06 and the date stays as it was.
  EXPECT_EQ(loop.pass(bursts[2], 2), withChecksum("GPRMC,000006.000,V,,,,,,,010115,,,N") + "\r\n");
  // A pass has as many bytes as the capture: the summary's counts hold.
  EXPECT_EQ(loop.pass(bursts[2], 12345).size(), bursts[2].bytes.size());

  // Without times: a pass a second.
  const kestrel_sim::NmeaLoop untimed(testbed::splitCapture(withChecksum("GPGSV,1,1,00") + "\n"));
  EXPECT_EQ(untimed.step().count(), 1000);
}

// Milliseconds since 1970 of a UTC date and time.
long long utcMs(int year, int month, int day, int hour, int minute, int second, int ms) {
  tm t{};
  // struct tm counts years from 1900 and months from 0, so December 2014 goes in as 114 and 11.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, so the result does not hang on the time zone of the machine,
  // as it would with mktime. The cast comes before the multiplication so that the product is
  // worked out in 64 bits.
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

// Re-dated, the capture's first fix falls on the moment given, to the
// second and never after it; every later time and date moves by as much,
// across midnight and the year's end, with checksums made anew; the loop's
// passes go on from there.
TEST(NmeaLoop, ReDatesTheCaptureSoThatItsFirstFixFallsOnTheMomentGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> capture;  // sentences without '$' and checksum
    long long firstFix;                // the capture's first fix, as read
    long long now;
    // Which pass to render once the loop is re-dated; 0 is the one that begins at the moment
    // given.
    long long pass;
    std::vector<std::string> expected;
  };
  // The shift is a whole number of seconds: for 10:15:42.700 the first fix becomes 10:15:42.000.
  // With a fix at .50 and the moment at 10:00:00.200, 10:00:00.50 would lie ahead of it, so the
  // fix goes to 09:59:59.50. In the second case two fixes a second apart make a step of 2 s, so
  // pass 1 begins at 10:15:44. Without any date, the first fix is read as a time on 1 January
  // 1970.
  const Case kCases[] = {
      {"a dated capture",
       {"GPGGA,030719.000,3747.0873,S,17518.8938,E,1,08,0.9,59.9,M,19.4,M,,",
        "GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A",
        "GPRMC,030720.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A"},
       utcMs(2014, 12, 31, 3, 7, 19, 0), utcMs(2026, 3, 5, 10, 15, 42, 700), 0,
       {"GPGGA,101542.000,3747.0873,S,17518.8938,E,1,08,0.9,59.9,M,19.4,M,,",
        "GPRMC,101542.000,A,3747.0873,S,17518.8938,E,0.69,181.39,050326,,,A",
        "GPRMC,101543.000,A,3747.0873,S,17518.8938,E,0.69,181.39,050326,,,A"}},
      {"the loop's next pass goes on from there",
       {"GPRMC,030719.000,A,,,,,,,311214,,,A", "GPRMC,030720.000,A,,,,,,,311214,,,A"},
       utcMs(2014, 12, 31, 3, 7, 19, 0), utcMs(2026, 3, 5, 10, 15, 42, 700), 1,
       {"GPRMC,101544.000,A,,,,,,,050326,,,A", "GPRMC,101545.000,A,,,,,,,050326,,,A"}},
      {"the date from a later sentence, counted back across midnight",
       {"GPGGA,235959.000,,,,,0,00,,,M,,M,,", "GPRMC,000000.000,V,,,,,,,010115,,,N"},
       utcMs(2014, 12, 31, 23, 59, 59, 0), utcMs(2026, 3, 5, 10, 15, 42, 0), 0,
       {"GPGGA,101542.000,,,,,0,00,,,M,,M,,", "GPRMC,101543.000,V,,,,,,,050326,,,N"}},
      {"across midnight",
       {"GPRMC,120000.000,A,,,,,,,311214,,,A", "GPRMC,120001.000,A,,,,,,,311214,,,A"},
       utcMs(2014, 12, 31, 12, 0, 0, 0), utcMs(2026, 3, 5, 23, 59, 59, 300), 0,
       {"GPRMC,235959.000,A,,,,,,,050326,,,A", "GPRMC,000000.000,A,,,,,,,060326,,,A"}},
      {"across the year's end, ZDA's four-digit year",
       {"GPZDA,120000.00,31,12,2014,00,00", "GPZDA,120001.00,31,12,2014,00,00"},
       utcMs(2014, 12, 31, 12, 0, 0, 0), utcMs(2025, 12, 31, 23, 59, 59, 999), 0,
       {"GPZDA,235959.00,31,12,2025,00,00", "GPZDA,000000.00,01,01,2026,00,00"}},
      {"into a leap day",
       {"GPRMC,120000,A,,,,,,,010714,,,A", "GPRMC,120001,A,,,,,,,010714,,,A"},
       utcMs(2014, 7, 1, 12, 0, 0, 0), utcMs(2028, 2, 28, 23, 59, 59, 0), 0,
       {"GPRMC,235959,A,,,,,,,280228,,,A", "GPRMC,000000,A,,,,,,,290228,,,A"}},
      {"the capture's fractions kept, the fix not after the moment",
       {"GPRMC,120000.50,A,,,,,,,311214,,,A"}, utcMs(2014, 12, 31, 12, 0, 0, 500),
       utcMs(2026, 3, 5, 10, 0, 0, 200), 0, {"GPRMC,095959.50,A,,,,,,,050326,,,A"}},
      {"no date: the times alone",
       {"GPGGA,120000.000,,,,,0,00,,,M,,M,,", "GPGLL,4916.45,N,12311.12,W,120001.000,A"},
       utcMs(1970, 1, 1, 12, 0, 0, 0), utcMs(2026, 3, 5, 8, 30, 0, 0), 0,
       {"GPGGA,083000.000,,,,,0,00,,,M,,M,,", "GPGLL,4916.45,N,12311.12,W,083001.000,A"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string capture, expected;
    for (const std::string& s : c.capture) capture += withChecksum(s) + "\n";
    for (const std::string& s : c.expected) expected += withChecksum(s) + "\r\n";
    const std::vector<testbed::NmeaBurst> bursts = testbed::splitCapture(capture);
    kestrel_sim::NmeaLoop loop(bursts);
    // Checked before startAt, so this is the time read from the capture itself, not the re-dated
    // one.
    EXPECT_EQ(loop.firstFixMs(), c.firstFix);
    // Has to come before the calls of pass, which render the times relative to this start.
    loop.startAt(c.now);
    std::string got;
    // The bursts are joined in capture order and compared as one text, so a lost or doubled
    // sentence shows as well.
    for (const testbed::NmeaBurst& burst : bursts) got += loop.pass(burst, c.pass);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
