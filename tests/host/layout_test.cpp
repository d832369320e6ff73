// Record sizes and offsets the platform reads, checked on the board's ABI.
// The headers also assert them at compile time in the ARM build; this test
// makes the figures visible in the ARM test run.
#include <gtest/gtest.h>
#include <stddef.h>

#include "host/gps.h"
#include "host/hardware.h"
#include "host/lights.h"
#include "host/sensors.h"

namespace {

#if defined(__arm__)
TEST(Layout, MatchesThe32BitArmPlatform) {
  const std::pair<const char*, std::pair<size_t, size_t>> sizes[] = {
      {"hw_module_t", {sizeof(hw_module_t), 128}},
      {"hw_module_methods_t", {sizeof(hw_module_methods_t), 4}},
      {"hw_device_t", {sizeof(hw_device_t), 64}},
      {"GpsLocation", {sizeof(GpsLocation), 56}},
      {"GpsStatus", {sizeof(GpsStatus), 8}},
      {"GpsSvInfo", {sizeof(GpsSvInfo), 20}},
      {"GpsSvStatus", {sizeof(GpsSvStatus), 660}},
      {"GpsCallbacks", {sizeof(GpsCallbacks), 40}},
      {"GpsInterface", {sizeof(GpsInterface), 40}},
      {"gps_device_t", {sizeof(gps_device_t), 68}},
      {"sensor_t", {sizeof(sensor_t), 68}},
      {"sensors_vec_t", {sizeof(sensors_vec_t), 16}},
      {"sensors_event_t", {sizeof(sensors_event_t), 104}},
      {"sensors_module_t", {sizeof(sensors_module_t), 132}},
      {"sensors_poll_device_t", {sizeof(sensors_poll_device_t), 76}},
      {"light_state_t", {sizeof(light_state_t), 20}},
      {"light_device_t", {sizeof(light_device_t), 68}},
      {"GpsLocation.timestamp", {offsetof(GpsLocation, timestamp), 48}},
      {"sensors_event_t.data", {offsetof(sensors_event_t, data), 24}},
      {"hw_device_t.close", {offsetof(hw_device_t, close), 60}},
  };
  for (const auto& [name, got_want] : sizes) EXPECT_EQ(got_want.first, got_want.second) << name;
}
#endif

TEST(Layout, DeviceRecordsBeginWithTheCommonDevice) {
  EXPECT_EQ(offsetof(gps_device_t, common), 0u);
  EXPECT_EQ(offsetof(sensors_poll_device_t, common), 0u);
  EXPECT_EQ(offsetof(light_device_t, common), 0u);
  EXPECT_EQ(offsetof(sensors_module_t, common), 0u);
}

}  // namespace
