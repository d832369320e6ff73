// The lights module on the simulated board: loaded through the platform
// loader, its devices opened and closed as the host does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/hardware.h"
#include "host/lights.h"
#include "testbed/testbed.h"
#include "tests/support/log_recorder.h"

namespace lights_test {

constexpr char kTag[] = "lights.kestrel";
constexpr char kDuty[] = "/sys/devices/platform/pwm-ctrl/duty0";
constexpr char kFreq[] = "/sys/devices/platform/pwm-ctrl/freq0";
constexpr char kEnable[] = "/sys/devices/platform/pwm-ctrl/enable0";
// The modules of pwm-tessel.ko and pwm-ctrl.ko, as the kernel names them.
constexpr char kTessel[] = "pwm_tessel";
constexpr char kCtrl[] = "pwm_ctrl";

// The six light names the module hands out devices for.
constexpr const char* kLightNames[] = {"backlight", "keyboard",      "buttons",
                                       "battery",   "notifications", "attention"};

// A test with the board, the log recorder and the module. Each test runs in
// a process of its own, so the module's once-per-process state starts fresh.
// Devices opened through open() that the test has not closed are closed at
// the end, with both kernel modules counted as loaded so that the close
// succeeds quietly.
class LightsTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // The module record, loaded through hw_get_module at the first call.
  const hw_module_t* lights();
  // Opens `name` and expects success; the device or nullptr.
  light_device_t* open(const char* name);
  // Calls the module's open as it is; stores the device in *device.
  int openRaw(const char* name, hw_device_t** device);
  // Takes a device opened through openRaw, to be closed at the end.
  void adopt(hw_device_t* device);
  // Closes `device` (no longer closed at the end) and returns close's result.
  int close(light_device_t* device);

  // The exported globals, read through the loaded module.
  const char* envBacklight();
  uint8_t enableFlag();
  uint8_t invertFlag();

  // set_light with `color` and the other fields set to values the module
  // must ignore.
  static int setColor(light_device_t* device, unsigned color);

  // Texts of the module's debug lines since the last log.clear().
  std::vector<std::string> debugLines() const;
  // The init_module calls so far, and the delete_module calls.
  std::vector<testbed::KernelModuleCall> loads() const;
  std::vector<testbed::KernelModuleCall> unloads() const;

  testbed::Board board;
  kestrel_test::LogRecorder log;

 private:
  void* symbol(const char* name);
  const hw_module_t* module_ = nullptr;
  std::vector<light_device_t*> open_;
};

}  // namespace lights_test
