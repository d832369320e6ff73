// The module record and the sensor list, as the host finds them through the
// loader. Opening the device needs the board: see the device tests.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>

#include "host/sensors.h"
#include "tests/support/log_recorder.h"
#include "tests/support/modules.h"

namespace {

// Lets a float be compared by its exact bit pattern, so a failure shows a one-bit difference that
// a rounded decimal could hide. memcpy is the defined way to read those bits; a pointer cast would
// break the aliasing rules.
uint32_t bitsOf(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(SensorsModule, RecordIdentifiesTheModule) {
  kestrel_test::LogRecorder log;
  const hw_module_t* module = kestrel_test::loadModule(SENSORS_HARDWARE_MODULE_ID);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->tag, HARDWARE_MODULE_TAG);
  EXPECT_EQ(module->module_api_version, 1);
  EXPECT_EQ(module->hal_api_version, 0);
  EXPECT_STREQ(module->id, "sensors");
  EXPECT_STREQ(module->name, "Brightmoor Sensor module");
  EXPECT_STREQ(module->author, "Brightmoor Co,. Ltd");
  ASSERT_NE(module->methods, nullptr);
  EXPECT_NE(module->methods->open, nullptr);
  for (uint32_t word : module->reserved) EXPECT_EQ(word, 0u);
  // The cast relies on the generic module record sitting at the very start of sensors_module_t.
  const auto* sensors = reinterpret_cast<const sensors_module_t*>(module);
  EXPECT_NE(sensors->get_sensors_list, nullptr);
}

TEST(SensorsModule, ListsOneAccelerometer) {
  kestrel_test::LogRecorder log;
  const auto* module = reinterpret_cast<const sensors_module_t*>(
      kestrel_test::loadModule(SENSORS_HARDWARE_MODULE_ID));
  ASSERT_NE(module, nullptr);
  const sensor_t* list = nullptr;
  // The return value is the number of sensors, and the list comes back through the pointer, which
  // starts null so that the next check proves it was set.
  ASSERT_EQ(module->get_sensors_list(const_cast<sensors_module_t*>(module), &list), 1);
  ASSERT_NE(list, nullptr);
  const sensor_t& s = list[0];
  EXPECT_STREQ(s.name, "Kestrel-LINKPAD Accelerometer Sensor");
  EXPECT_STREQ(s.vendor, "Brightmoor");
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.handle, 0);
  EXPECT_EQ(s.type, SENSOR_TYPE_ACCELEROMETER);
  // This and the resolution share the fraction bits 0x1ce80a: the range is 2 g and one count
  // g/256, a factor of 512, so only the exponents differ, 131 against 122.
  EXPECT_EQ(bitsOf(s.maxRange), 0x419ce80au);    // two standard gravities
  EXPECT_EQ(bitsOf(s.resolution), 0x3d1ce80au);  // one count, 1/256 g
  EXPECT_EQ(bitsOf(s.power), 0x3e6b851fu);       // 0.23 mA
  // In microseconds, so 20 ms; setDelay takes nanoseconds, where the same period is 20000000.
  EXPECT_EQ(s.minDelay, 20000);
  EXPECT_EQ(s.fifoReservedEventCount, 0u);
  EXPECT_EQ(s.fifoMaxEventCount, 32u);
  for (void* word : s.reserved) EXPECT_EQ(word, nullptr);
}

}  // namespace
