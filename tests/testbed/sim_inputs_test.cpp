// kestrel-sim's reading of a capture: what counts as NMEA, and which steps
// in the capture's clock are replayed as they are.
#include <gtest/gtest.h>

#include "testbed/sim/inputs.h"

namespace {

using std::chrono::milliseconds;

// Checks how replayableBursts() turns a capture into bursts for replay: it fills the bursts and
// notes and returns true, or returns false with the reason in why. gga() builds minimal sentences
// that differ only in their time, so a case's gaps follow from the times alone. Short steps
// forward keep their length, while long or backward ones become one second and leave a note.
std::string gga(const char* time) {
  return std::string("$GPGGA,") + time + ",,,,,0,00,,,M,,M,,*00\n";
}

TEST(SimInputs, StepsOfMoreThanAMinuteInTheCapturesClockBecomeOneSecond) {
  struct Case {
    const char* name;
    std::string capture;
    std::vector<milliseconds> gaps;
    std::vector<std::string> notes;
  };
  // 60000 ms passes unchanged and 61000 ms becomes 1000 with a note. In these cases direction
  // follows the shorter way round the clock: 22:00:00 to 01:00:00 is 3 h ahead across midnight,
  // not 21 h back, while 01:00:00 to 00:59:59 is 1 s back. The $GPGSA line has no time and joins
  // burst 2, so the last sentence is burst 3.
  const Case cases[] = {
      {"a second apart", gga("120000.000") + gga("120001.000"), {milliseconds(0), milliseconds(1000)},
       {}},
      {"across midnight", gga("235959.500") + gga("000000.500"),
       {milliseconds(0), milliseconds(1000)}, {}},
      {"a minute is still waited for", gga("120000") + gga("120100"),
       {milliseconds(0), milliseconds(60000)}, {}},
      {"a minute and a second is not", gga("120000") + gga("120101"),
       {milliseconds(0), milliseconds(1000)},
       {"the time jumps ahead from 12:00:00 to 12:01:01 (burst 2): replayed as a pause of 1 s"}},
      {"back by an hour", gga("120000") + gga("110000") + gga("110001"),
       {milliseconds(0), milliseconds(1000), milliseconds(1000)},
       {"the time goes back from 12:00:00 to 11:00:00 (burst 2): replayed as a pause of 1 s"}},
      {"ahead past midnight, then back",
       gga("220000") + gga("010000") + "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\n" + gga("005959"),
       {milliseconds(0), milliseconds(1000), milliseconds(1000)},
       {"the time jumps ahead from 22:00:00 to 01:00:00 (burst 2): replayed as a pause of 1 s",
        "the time goes back from 01:00:00 to 00:59:59 (burst 3): replayed as a pause of 1 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testbed::NmeaBurst> bursts;
    std::vector<std::string> notes;
    std::string why;
    ASSERT_TRUE(kestrel_sim::replayableBursts(c.capture, &bursts, &notes, &why)) << why;
    std::vector<milliseconds> gaps;
    for (const testbed::NmeaBurst& b : bursts) gaps.push_back(b.gap);
    EXPECT_EQ(gaps, c.gaps);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST(SimInputs, ACaptureMustHoldASentence) {
  struct Case {
    const char* name;
    std::string capture;
    bool nmea;
  };
  // A sentence needs a dollar, an upper-case address and then a comma or asterisk: $GPTXT*00
  // counts, $GPGGA on its own and $gpgga,1 do not. One such line is enough, even among noise.
  const Case cases[] = {
      {"one sentence among noise", "\x01\x02garbage\n$GPGSA,A,1,,,,,,,,,,,,,,,*1E\n\xff\n", true},
      {"a sentence without fields", "$GPTXT*00\r\n", true},
      {"comments only", "# Name: a receiver\n# Date = 2014-12-31\n", false},
      {"text", "hello world\nthis is no capture\n", false},
      {"a dollar and no address", "$\n$GP\n$gpgga,1\n$GPGGA\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testbed::NmeaBurst> bursts;
    std::vector<std::string> notes;
    std::string why;
    EXPECT_EQ(kestrel_sim::replayableBursts(c.capture, &bursts, &notes, &why), c.nmea);
    if (!c.nmea) {
      EXPECT_EQ(why, "holds no NMEA sentence (lines such as \"$GPGGA,...\")");
    }
  }
}

}  // namespace
