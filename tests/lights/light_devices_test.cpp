// The module record, the open table and the six lights' operations.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "host/standin/standin.h"
#include "tests/lights/lights_fixture.h"
#include "tests/lights/write_probe.h"

namespace lights_test {
namespace {

using Lines = std::vector<std::string>;

TEST_F(LightsTest, ModuleRecordNamesTheModule) {
  const hw_module_t* module = lights();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->tag, 0x48574d54u);
  EXPECT_EQ(module->module_api_version, 1);
  EXPECT_EQ(module->hal_api_version, 0);
  EXPECT_STREQ(module->id, "lights");
  EXPECT_STREQ(module->name, "Kestrel lights Module");
  EXPECT_STREQ(module->author, "Corvane");
  ASSERT_NE(module->methods, nullptr);
  EXPECT_NE(module->methods->open, nullptr);
  for (uint32_t word : module->reserved) EXPECT_EQ(word, 0u);
  // Loading alone does nothing on the board.
  EXPECT_TRUE(log.texts(kTag).empty());
  EXPECT_TRUE(board.kernelModuleCalls().empty());
}

TEST_F(LightsTest, OpensEachOfTheSixLights) {
  board.cmdline("backlight_pwm=no");
  std::vector<light_device_t*> devices;
  for (const char* name : kLightNames) {
    SCOPED_TRACE(name);
    light_device_t* device = open(name);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->common.tag, 0x48574454u);
    EXPECT_EQ(device->common.version, 0u);
    EXPECT_EQ(device->common.module, lights());
    for (uint32_t word : device->common.reserved) EXPECT_EQ(word, 0u);
    ASSERT_NE(device->common.close, nullptr);
    ASSERT_NE(device->set_light, nullptr);
    for (light_device_t* other : devices) {
      EXPECT_EQ(device->common.close, other->common.close);
      EXPECT_NE(device->set_light, other->set_light);
    }
    devices.push_back(device);
  }
  // A second open of a light is a record of its own with the same operation.
  light_device_t* again = open("battery");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, devices[3]);
  EXPECT_EQ(again->set_light, devices[3]->set_light);
}

TEST_F(LightsTest, OtherLightsAnswerNotImplemented) {
  const char* const kStubs[][2] = {{"keyboard", "set_light_keyboard: Not implemented."},
                                   {"buttons", "set_light_buttons: Not implemented."},
                                   {"battery", "set_light_battery: Not implemented."},
                                   {"notifications", "set_light_notifications: Not implemented."},
                                   {"attention", "set_light_attention: Not implemented."}};
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  ASSERT_NE(open("backlight"), nullptr);
  const auto writesBefore = board.attributeWrites();
  for (const auto& stub : kStubs) {
    SCOPED_TRACE(stub[0]);
    light_device_t* device = open(stub[0]);
    ASSERT_NE(device, nullptr);
    log.clear();
    EXPECT_EQ(setColor(device, 0xffffffff), 0);
    EXPECT_EQ(device->set_light(device, nullptr), 0);  // the state is not even read
    EXPECT_EQ(debugLines(), (Lines{stub[1], stub[1]}));
  }
  EXPECT_EQ(board.attributeWrites().size(), writesBefore.size());
}

// Only the exact names are lights; a refused name leaves no trace but its
// line, and in particular does not run the once-only bring-up.
TEST_F(LightsTest, RefusesEveryOtherName) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  const char* const kRefused[] = {"wifi",        "bluetooth",  "Backlight", "BACKLIGHT",
                                  "backlight ",  " backlight", "backligh",  "backlights",
                                  "backlight\n", "",           "keyboard\t", "lcd-backlight"};
  for (const char* name : kRefused) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    log.clear();
    hw_device_t* untouched = reinterpret_cast<hw_device_t*>(0x1);
    hw_device_t* device = untouched;
    EXPECT_EQ(openRaw(name, &device), -22);
    EXPECT_EQ(device, untouched);
    EXPECT_EQ(debugLines(), Lines{std::string("open_lights: ") + name + " light isn't supported yet."});
  }
  EXPECT_EQ(envBacklight(), nullptr);
  EXPECT_TRUE(board.kernelModuleCalls().empty());

  // The first accepted name still brings the board up.
  log.clear();
  ASSERT_NE(open("backlight"), nullptr);
  EXPECT_EQ(log.count(3, kTag, "in: init_globals"), 1u);
  EXPECT_EQ(loads().size(), 2u);
}

// A host that passes nothing where a name, an out-pointer or a state
// belongs gets -22, not a crash.
TEST_F(LightsTest, NullArgumentsAreRefused) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  hw_device_t* device = nullptr;
  EXPECT_EQ(openRaw(nullptr, &device), -22);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(openRaw("backlight", nullptr), -22);
  EXPECT_TRUE(board.kernelModuleCalls().empty());

  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);
  const size_t writes = board.attributeWrites().size();
  EXPECT_EQ(backlight->set_light(backlight, nullptr), -22);
  EXPECT_EQ(board.attributeWrites().size(), writes);
}

// --- brightness ----------------------------------------------------------------

struct DutyCase {
  unsigned color;
  const char* normal;
  const char* inverted;
};
const DutyCase kDutyCases[] = {
    {0xff000000, "0\n", "726\n"},     // opaque black
    {0xffff0000, "0\n", "726\n"},     // pure red: only the blue channel counts
    {0xff00ff00, "0\n", "726\n"},     // pure green
    {0x00000001, "3\n", "724\n"},
    {0x00000002, "7\n", "721\n"},
    {0x00000019, "96\n", "655\n"},
    {0x12345680, "491\n", "362\n"},
    {0xff0000fe, "975\n", "3\n"},
    {0xffffffff, "979\n", "0\n"},     // opaque white
};

// The mapping follows invert as read at the latest open of the backlight.
TEST_F(LightsTest, BacklightWritesTheDutyForEitherPanel) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  light_device_t* normal = open("backlight");
  ASSERT_NE(normal, nullptr);
  for (bool inverted : {false, true}) {
    SCOPED_TRACE(inverted ? "inverted" : "normal");
    if (inverted) {
      board.cmdline("backlight_pwm=invert");
      ASSERT_NE(open("backlight"), nullptr);
      ASSERT_EQ(invertFlag(), 1);
    }
    for (const DutyCase& c : kDutyCases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.color);
      const std::string text = inverted ? c.inverted : c.normal;
      log.clear();
      // Any device of the backlight will do: the state is module-wide.
      EXPECT_EQ(setColor(normal, c.color), static_cast<int>(text.size()));
      EXPECT_EQ(board.readFile(kDuty), text);
      const auto writes = board.attributeWrites();
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.back().path, kDuty);
      EXPECT_EQ(writes.back().value, text);
      EXPECT_TRUE(log.texts(kTag).empty());
    }
  }
  // freq0 and enable0, then one write per call.
  EXPECT_EQ(board.attributeWrites().size(), 2 + 2 * std::size(kDutyCases));
}

TEST_F(LightsTest, BacklightWithoutDutyAttributeFailsQuietly) {
  board.cmdline("backlight_pwm=no").kernelModuleFiles();
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);
  log.clear();
  EXPECT_EQ(setColor(backlight, 0xffffffff), -1);
  EXPECT_EQ(setColor(backlight, 0xff000000), -1);
  EXPECT_TRUE(log.texts(kTag).empty());
  EXPECT_TRUE(board.attributeWrites().empty());
  EXPECT_FALSE(board.readFile(kDuty).has_value());
}

// Brightness changes come from several framework threads; each write is
// finished before the next begins.
TEST_F(LightsTest, ConcurrentBrightnessWritesAreSerialised) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  light_device_t* first = open("backlight");
  light_device_t* second = open("backlight");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  constexpr int kThreads = 4;
  constexpr int kCallsEach = 25;
  std::vector<int> results(kThreads * kCallsEach);
  {
    WriteOverlapProbe probe(kDuty, std::chrono::microseconds(500));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        light_device_t* device = t % 2 ? first : second;
        for (int i = 0; i < kCallsEach; ++i)
          results[t * kCallsEach + i] = setColor(device, static_cast<unsigned>(t * 60 + i));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(probe.writes(), kThreads * kCallsEach);
    EXPECT_EQ(probe.maxInFlight(), 1);
  }
  for (int r : results) EXPECT_TRUE(r >= 2 && r <= 4) << r;
  const auto writes = board.attributeWrites();
  EXPECT_EQ(writes.size(), 2u + kThreads * kCallsEach);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(board.readFile(kDuty), writes.back().value);
}

}  // namespace
}  // namespace lights_test
