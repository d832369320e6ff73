// kestrel-sim's option parsing and the poses it offers.
#include <gtest/gtest.h>

#include "testbed/sim/options.h"
#include "testbed/sim/summary.h"

namespace {

using kestrel_sim::Options;

std::optional<Options> parse(std::vector<std::string> args, int* exitNow) {
  args.insert(args.begin(), "kestrel-sim");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return kestrel_sim::parseOptions(static_cast<int>(args.size()), argv.data(), exitNow);
}

// The orientation probe's rule over the axes it reads: 16-bit signed for
// the 0x3a chip, the low byte unsigned for the 0x3b chip.
std::string probeWord(kestrel_sim::Vector3 v, bool eightBit) {
  auto axis = [&](int value) {
    return eightBit ? (value & 0xff) : static_cast<int16_t>(value);
  };
  if (axis(v.x) <= 127) return "normal";
  if (axis(v.y) <= 127) return "left";
  if (axis(v.z) <= 127) return "right";
  return "inverted";
}

TEST(SimOptions, PosesReadAsTheirOwnWordOnBothChips) {
  for (const char* word : {"normal", "left", "right", "inverted"}) {
    const auto v = kestrel_sim::tiltFromText(word);
    ASSERT_TRUE(v.has_value()) << word;
    EXPECT_EQ(probeWord(*v, false), word);
    EXPECT_EQ(probeWord(*v, true), word);
  }
}

TEST(SimOptions, ParsesValuesAndKeepsTheCommandWhole) {
  int exitNow = 0;
  const auto o = parse({"--cmdline", "a b", "--tilt", "1,-2,3", "--tilt-type", "0x3b",
                        "--write-cycle", "0.5", "--accel", "0,0,256", "--refuse-module", "x",
                        "--i2c-nostart", "2", "--eeprom-bus", "3", "--i2c-nostart", "3",
                        "--", "sh", "-c", "--cmdline"},
                       &exitNow);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->cmdline, "a b");
  EXPECT_EQ(o->tiltAxes.y, -2);
  EXPECT_EQ(o->tiltIdentity, 0x3b);
  EXPECT_EQ(o->writeCycle, std::chrono::microseconds(500));
  EXPECT_EQ(o->refusedLoads, std::vector<std::string>{"x"});
  EXPECT_EQ(o->nostartBuses, (std::vector<int>{2, 3})) << "buses judged once all are known";
  EXPECT_EQ(o->command, (std::vector<std::string>{"sh", "-c", "--cmdline"}));
}

TEST(SimOptions, RefusesBadValues) {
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
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse(args, &exitNow).has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--help"), std::string::npos);
    EXPECT_EQ(exitNow, -1);
  }
}

TEST(SimSummary, ShowsAttributeBytesEscaped) {
  EXPECT_EQ(kestrel_sim::printable(std::string("1\0\n\"\x7f", 5)), "1\\x00\\n\\\"\\x7f");
}

}  // namespace
