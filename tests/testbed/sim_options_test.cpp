// kestrel-sim's option parsing and the poses it offers.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>

#include "testbed/sim/options.h"
#include "testbed/sim/summary.h"

namespace {

using kestrel_sim::Options;

// Builds the arguments as main would get them. The vector is taken by value because argv needs
// pointers to writable characters, and these strings live until the call returns.
std::optional<Options> parse(std::vector<std::string> args, int* exitNow) {
  // The program's name goes in before any pointer is taken: inserting later would move the strings
  // and leave the pointers in argv dangling.
  args.insert(args.begin(), "kestrel-sim");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // As in main, a null pointer follows the last argument; the count passed on leaves it out.
  argv.push_back(nullptr);
  return kestrel_sim::parseOptions(static_cast<int>(args.size()), argv.data(), exitNow);
}

// The orientation probe's rule over the axes it reads: 16-bit signed for
// the 0x3a chip, the low byte unsigned for the 0x3b chip.
std::string probeWord(kestrel_sim::Vector3 v, bool eightBit) {
  // The two readings part on negative values: -1 stays -1 for the 16-bit chip, which is under the
  // limit of 127, but becomes 255 for the 8-bit one, which is over it. A pose that must read alike
  // on both needs values such as 0 to 127 for "under" and 128 to 255 for "over".
  auto axis = [&](int value) {
    return eightBit ? (value & 0xff) : static_cast<int16_t>(value);
  };
  // The order decides: the first axis at 127 or less gives the word, so "right" needs both x and y
  // above 127, and "inverted" needs all three.
  if (axis(v.x) <= 127) return "normal";
  if (axis(v.y) <= 127) return "left";
  if (axis(v.z) <= 127) return "right";
  return "inverted";
}

TEST(SimOptions, PosesReadAsTheirOwnWordOnBothChips) {
  for (const char* word : {"normal", "left", "right", "inverted"}) {
    const auto v = kestrel_sim::tiltFromText(word);
    // Stops the test here, as the value is dereferenced below.
    ASSERT_TRUE(v.has_value()) << word;
    EXPECT_EQ(probeWord(*v, false), word);
    EXPECT_EQ(probeWord(*v, true), word);
  }
}

// The "--" ends the simulator's own options: the second "--cmdline" belongs to the command and
// must neither replace "a b" nor be missed for lacking a value.
TEST(SimOptions, ParsesValuesAndKeepsTheCommandWhole) {
  int exitNow = 0;
  const auto o = parse({"--cmdline", "a b", "--tilt", "1,-2,3", "--tilt-type", "0x3b",
                        "--write-cycle", "0.5", "--accel", "0,0,256", "--refuse-module", "pwm_ctrl",
                        "--i2c-nostart", "2", "--eeprom-bus", "3", "--i2c-nostart", "3",
                        "--", "sh", "-c", "--cmdline"},
                       &exitNow);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->cmdline, "a b");
  EXPECT_EQ(o->tiltAxes.y, -2);
  EXPECT_EQ(o->tiltIdentity, 0x3b);
  // The option is in milliseconds and may have a fraction: 0.5 is 500 microseconds.
  EXPECT_EQ(o->writeCycle, std::chrono::microseconds(500));
  EXPECT_EQ(o->refusedLoads, std::vector<std::string>{"pwm_ctrl"});
  // Repeating the option adds to the list, in the order given. Bus 3 is on the board only because
  // --eeprom-bus puts the EEPROM there.
  EXPECT_EQ(o->nostartBuses, (std::vector<int>{2, 3})) << "buses judged once all are known";
  EXPECT_EQ(o->command, (std::vector<std::string>{"sh", "-c", "--cmdline"}));
}

TEST(SimOptions, RefusesBadValues) {
  // Besides bad values, the list has an option without its value, two that exclude each other, and
  // a line without a command. Here only the refusal and the pointer to the help are checked; the
  // tests below pin the wording.
  const std::vector<std::vector<std::string>> cases = {
      {"--tilt", "sideways", "--", "true"},
      {"--tilt", "1,2,70000", "--", "true"},
      {"--tilt-type", "256", "--", "true"},
      {"--accel", "1,2", "--", "true"},
      {"--nmea-speed", "-1", "--", "true"},
      {"--write-cycle", "fast", "--", "true"},
      {"--gps-device", "ttyGPS", "--", "true"},
      {"--accel", "1,2,3", "--accel-file", "f", "--", "true"},
      {"--eeprom-bus"},
      {"--i2c-nostart", "5", "--", "true"},
      {"--i2c-nostart", "one", "--", "true"},
      {"--cmdline", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    int exitNow = 0;
    // Capturing starts before the parse and is read after it, so the text holds what this one case
    // printed.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse(args, &exitNow).has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--help"), std::string::npos);
    // exitNow went in as 0, so -1 shows that the parser set it. It is -1 for accepted options too,
    // in the tests below: the missing Options value, not this number, marks a refusal.
    EXPECT_EQ(exitNow, -1);
  }
}

// An option that names a part of the board takes only what the board has,
// and one that shapes something another option brings takes it only with
// that option: each refusal says why, names what the board has, and points
// to the help (kestrel-sim then exits with 125 before anything starts).
TEST(SimOptions, RefusesWhatTheBoardDoesNotHaveAndOptionsWithoutTheOneTheyNeed) {
  const std::string modules = "it has pwm-tessel.ko (pwm_tessel), pwm-ctrl.ko (pwm_ctrl)";
  // Begins with a blank because the option's name is put in front of it.
  const std::string needsCapture = " shapes the replay of a capture: it needs --nmea FILE";
  const std::string evemu =
      "--evemu replays recorded reports at their own pace and values: it excludes --accel, "
      "--accel-file, --accel-rate and --accel-noise";
  struct Case {
    std::vector<std::string> options;
    std::string reason;  // empty: taken
  };
  // A module may be named with hyphens, with underscores or by its .ko file, but a mere beginning
  // such as "pwm" matches none. The buses follow the other options: with --tilt-bus 1 the
  // accelerometer leaves bus 2, and bus 2 is then refused. With --evemu, giving --accel-rate is
  // enough for a refusal, even at 0.
  const Case cases[] = {
      {{"--refuse-module", "pwm-tessel"}, ""},
      {{"--refuse-module", "pwm_tessel"}, ""},
      {{"--refuse-module", "pwm-ctrl.ko", "--refuse-module", "pwm_ctrl"}, ""},
      {{"--refuse-module", "pwm-tesel"},
       "--refuse-module pwm-tesel: the board has no such module; " + modules},
      {{"--refuse-module", "pwm"}, "--refuse-module pwm: the board has no such module; " + modules},
      {{"--i2c-nostart", "2"}, ""},
      {{"--i2c-nostart", "5"},
       "--i2c-nostart 5: the board has no adapter on that bus; it has bus 1 (the EEPROM) and bus 2 "
       "(the orientation accelerometer)"},
      {{"--tilt-bus", "1", "--i2c-nostart", "2"},
       "--i2c-nostart 2: the board has no adapter on that bus; it has bus 1 (the EEPROM and the "
       "orientation accelerometer)"},
      {{"--nmea", "c.log", "--nmea-speed", "0", "--nmea-loop", "--nmea-now"}, ""},
      {{"--nmea", "c.log", "--nmea-keep-open", "--nmea-now"}, ""},
      {{"--nmea-speed", "1"}, "--nmea-speed" + needsCapture},
      {{"--nmea-loop"}, "--nmea-loop" + needsCapture},
      {{"--nmea-keep-open"}, "--nmea-keep-open" + needsCapture},
      {{"--nmea-now"}, "--nmea-now" + needsCapture},
      {{"--nmea", "c.log", "--nmea-loop", "--nmea-keep-open"},
       "--nmea-keep-open keeps the line up after the capture, which --nmea-loop never ends: give "
       "one of them"},
      {{"--evemu", "t.evemu", "--accel-rate", "0"}, evemu},
      {{"--evemu", "t.evemu", "--accel-noise", "2"}, evemu},
      {{"--accel-file", "s.txt", "--accel-noise", "0", "--accel-rate", "50"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    std::string trace;
    for (const std::string& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    // A command is added to every case, so that its absence cannot be the reason for a refusal.
    args.insert(args.end(), {"--", "true"});
    int exitNow = 0;
    testing::internal::CaptureStderr();
    const bool taken = parse(args, &exitNow).has_value();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitNow, -1);
    if (c.reason.empty()) {
      EXPECT_TRUE(taken) << err;
    } else {
      EXPECT_FALSE(taken);
      // The whole of standard error is compared, so a second message or a changed word fails the
      // case.
      EXPECT_EQ(err, "kestrel-sim: " + c.reason + "\nTry 'kestrel-sim --help'.\n");
    }
  }
}

TEST(SimOptions, BoundsEveryNumberSoThatNothingComputedFromItOverflows) {
  // Each bound: the last value taken and the first refused (with a reason
  // and where to look for help; kestrel-sim then exits with 125).
  struct Case {
    // Exactly an option and its value: the loop below reads elements 0 and 1.
    std::vector<std::string> option;
    bool taken;
  };
  // 10000.001 beside 10000 shows that the value is not cut to a whole number before the check.
  // 4294967296 is 2^32 and would turn into a harmless-looking 0 if narrowed to 32 bits. NaN
  // compares false with both limits, so a test for "too small or too large" alone would let it
  // through. For --accel-rate, 0 is taken although the smallest other rate is 0.001.
  const Case cases[] = {
      {{"--nmea-speed", "0"}, true},
      {{"--nmea-speed", "10000"}, true},
      {{"--nmea-speed", "10000.001"}, false},
      {{"--nmea-speed", "inf"}, false},
      {{"--nmea-speed", "nan"}, false},
      {{"--accel-rate", "0"}, true},
      {{"--accel-rate", "0.001"}, true},
      {{"--accel-rate", "0.000999"}, false},
      {{"--accel-rate", "1e-10"}, false},  // 1e9 / rate: a period beyond 64 bits
      {{"--accel-rate", "10000"}, true},
      {{"--accel-rate", "10000.001"}, false},
      {{"--write-cycle", "10000"}, true},
      {{"--write-cycle", "10000.001"}, false},
      {{"--write-cycle", "-0.001"}, false},
      {{"--timeout", "86400"}, true},
      {{"--timeout", "86401"}, false},
      {{"--timeout", "-1"}, false},
      {{"--accel", "-512,-512,512"}, true},
      {{"--accel", "-513,0,0"}, false},
      {{"--accel", "0,0,513"}, false},
      {{"--accel", "0,4294967296,0"}, false},  // beyond an int: no wrap-around
      {{"--accel", "0, 0,0x10"}, false},
      {{"--tilt", "-32768,0,32767"}, true},
      {{"--tilt", "0,32768,0"}, false},
      {{"--tilt", "0,0,-4294967296"}, false},
      {{"--tilt-type", "255"}, true},
      {{"--tilt-type", "256"}, false},
      {{"--tilt-bus", "255"}, true},
      {{"--tilt-bus", "256"}, false},
      {{"--eeprom-bus", "0"}, true},
      {{"--eeprom-bus", "-1"}, false},
      {{"--i2c-nostart", "99999999999999999999"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option[0] + " " + c.option[1]);
    // With a capture, which the replay's options need.
    std::vector<std::string> args = {"--nmea", "c.log"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    args.insert(args.end(), {"--", "true"});
    int exitNow = 0;
    testing::internal::CaptureStderr();
    const bool taken = parse(args, &exitNow).has_value();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, c.taken) << err;
    EXPECT_EQ(exitNow, -1);
    if (!c.taken) {
      // This wording ties the refusal to the value itself, not to a missing capture or an unknown
      // bus.
      EXPECT_NE(err.find("bad " + c.option[0] + " (want "), std::string::npos) << err;
      EXPECT_NE(err.find("--help"), std::string::npos) << err;
    }
  }
  // Being taken is not enough: the outermost values must also arrive unclamped and with their
  // sign.
  int exitNow = 0;
  const auto o = parse({"--accel", "-512,0,512", "--", "true"}, &exitNow);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->accelVector->x, -512);
  EXPECT_EQ(o->accelVector->z, 512);
}

TEST(SimSummary, ShowsAttributeBytesEscaped) {
  // The length 5 is given because the text has a NUL as its second byte, where a string made from
  // the bare literal would end. NUL and 0x7f come out as \x and two digits, the newline and the
  // quote as their usual escapes.
  EXPECT_EQ(kestrel_sim::printable(std::string("1\0\n\"\x7f", 5)), "1\\x00\\n\\\"\\x7f");
}

}  // namespace

// The summary counts every transfer from the board's tallies, also those past
// the record's limit, and lists the first ones it holds.
TEST(SimSummary, CountsTransfersPastTheRecordAndListsTheFirst) {
  // The numbers agree with each other: 3 transfers on record and 997 unrecorded make the tally's
  // 1000 requests.
  kestrel_sim::Seen seen;
  for (int i = 0; i < 3; ++i) {
    testbed::I2cTransfer t;
    t.bus = 1;
    t.request = testbed::I2cRequest::Slave;
    t.code = I2C_SLAVE;
    t.argument = 0x50;
    seen.transfers.push_back(t);
  }
  testbed::I2cTally tally;
  tally.requests = 1000;
  tally.failed = 7;
  tally.polls = 90;
  tally.unrecorded = 997;
  // The tallies are kept by bus number, the same 1 that the recorded transfers carry.
  seen.tallies[1] = tally;
  // The 2 limits the list, not the count: one of the three recorded transfers goes unlisted, and
  // the remainder is 1000 - 2 = 998, not 997.
  const std::string text = kestrel_sim::summarize(seen, 2);
  EXPECT_NE(text.find("  I2C bus 1: 1000 requests, 7 failed; 90 acknowledge polls while the chip was busy\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ... and 998 more\n"), std::string::npos) << text;
  // Here npos is the wanted result: the line for a run without transfers must be absent.
  EXPECT_EQ(text.find("I2C: no transfers"), std::string::npos) << text;
}
