// Input-device discovery, seen through the module on the board: which device
// the accelerometer switches on, and what is logged.
#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "tests/sensors/sensors_fixture.h"

namespace sensors_test {
namespace {

constexpr char kNotFound[] = "couldn't find 'KESTRELSensor' input device";

std::string enablePath(int eventNumber) {
  return "/sys/class/input/event" + std::to_string(eventNumber) + "/device/enable";
}

// The module found no device: it logged that once, opens no attribute and
// refuses to be switched or paced.
void expectNoDevice(sensors_poll_device_t* dev, const testbed::Board& board) {
  EXPECT_EQ(dev->activate(dev, 0, 1), -1);
  EXPECT_EQ(dev->activate(dev, 0, 0), 0);  // already off: nothing to change
  EXPECT_EQ(dev->setDelay(dev, 0, 20000000), -1);
  EXPECT_TRUE(board.attributeWrites().empty());
}

using Discovery = SensorsDeviceTest;

TEST_F(Discovery, SwitchesOnTheDeviceWithTheExactName) {
  board.inputDevice("KESTRELSensor2", 1)
      .inputDevice("kestrelsensor", 2)
      .accelerometerInput(kEventNumber)
      .inputDevice("KESTRELSenso", 4);
  openDevice();
  EXPECT_EQ(writesTo(kEnablePath), std::vector<std::string>{std::string("1\0", 2)});
  EXPECT_EQ(board.attributeWrites().size(), 1u);
  EXPECT_EQ(input().attribute("enable"), std::string("1\0", 2));
}

TEST_F(Discovery, TakesTheFirstMatchInDirectoryOrder) {
  board.inputDevice("KESTRELSensor", 1).inputDevice("KESTRELSensor", 2).inputDevice(
      "KESTRELSensor", 5);
  // The order the module will see is the order this process sees.
  std::vector<int> order;
  DIR* dir = opendir("/dev/input");
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = readdir(dir)) {
    int n = -1;
    if (sscanf(e->d_name, "event%d", &n) == 1) order.push_back(n);
  }
  closedir(dir);
  ASSERT_EQ(order.size(), 3u);

  openDevice();
  const std::vector<testbed::AttributeWrite> writes = board.attributeWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, enablePath(order[0]));
  closeDevice();
  EXPECT_EQ(writesTo(enablePath(order[0])),
            (std::vector<std::string>{std::string("1\0", 2), std::string("0\0", 2)}));
}

TEST_F(Discovery, SkipsEntriesThatCannotBeOpenedOrAreNotDevices) {
  board.unopenableInput(0)
      .unopenableInput(1)
      .devDirectory("/dev/input/by-path")
      .accelerometerInput(kEventNumber)
      .unopenableInput(7);
  openDevice();
  EXPECT_EQ(writesTo(kEnablePath), std::vector<std::string>{std::string("1\0", 2)});
}

TEST_F(Discovery, WithoutInputDirectoryLogsNothingAndCannotSwitch) {
  openDevice();
  expectNoDevice(dev, board);
  closeDevice();
  EXPECT_TRUE(board.attributeWrites().empty());
  EXPECT_TRUE(log.texts(kTag, ANDROID_LOG_ERROR).empty());
}

// Devices whose names must not match "KESTRELSensor".
struct NameCase {
  const char* label;
  std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class DiscoveryMismatch : public SensorsDeviceTest,
                          public ::testing::WithParamInterface<NameCase> {};

TEST_P(DiscoveryMismatch, FindsNothingAndNeverBuildsAPath) {
  board.inputDevice(GetParam().name, kEventNumber);
  log.expectError(kTag, kNotFound);
  openDevice();
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, kNotFound), 1u);
  expectNoDevice(dev, board);
  closeDevice();
  EXPECT_TRUE(board.attributeWrites().empty());
  EXPECT_EQ(input().attribute("enable"), "0");
}

const NameCase kMismatches[] = {
    {"OtherCase", "kestrelsensor"},
    {"LongerName", "KESTRELSensor "},
    {"Prefix", "KESTRELSenso"},
    {"Empty", ""},
    // The answer is cut at 79 bytes and still compared as a whole string.
    {"VeryLong", "KESTRELSensor" + std::string(200, 'x')},
};

INSTANTIATE_TEST_SUITE_P(Names, DiscoveryMismatch, ::testing::ValuesIn(kMismatches),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace sensors_test
