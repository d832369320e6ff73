/*
 * Loads the lights module once per test, opens and closes its devices, and reads back what it did.
 * Opened devices are kept in a list, which teardown walks to close whatever the test left open.
 * The flag readers look up exported variables through the loaded module's own handle, so they see
 * its live state. The call lists are filtered from the board's history, in order.
 */
#include "tests/lights/lights_fixture.h"

#include <dlfcn.h>

#include <algorithm>

#include "tests/support/modules.h"

namespace lights_test {

namespace {

std::vector<testbed::KernelModuleCall> callsOf(const testbed::Board& board,
                                               testbed::KernelModuleCall::Op op) {
  std::vector<testbed::KernelModuleCall> out;
  for (const auto& call : board.kernelModuleCalls())
    if (call.op == op) out.push_back(call);
  return out;
}

}  // namespace

void LightsTest::TearDown() {
  for (light_device_t* device : open_) {
    // Set again for each device, so that one close's effect on the kernel modules can't disturb
    // the next.
    board.moduleLoaded(kTessel).moduleLoaded(kCtrl);
    EXPECT_EQ(device->common.close(&device->common), 0);
  }
  open_.clear();
}

const hw_module_t* LightsTest::lights() {
  // A failed load leaves the pointer null, so the next call tries again.
  if (!module_) module_ = kestrel_test::loadModule("lights");
  return module_;
}

int LightsTest::openRaw(const char* name, hw_device_t** device) {
  const hw_module_t* module = lights();
  if (!module) return -1;
  return module->methods->open(module, name, device);
}

light_device_t* LightsTest::open(const char* name) {
  hw_device_t* device = kestrel_test::openDevice(lights(), name);
  if (!device) return nullptr;
  auto* light = reinterpret_cast<light_device_t*>(device);
  open_.push_back(light);
  return light;
}

void LightsTest::adopt(hw_device_t* device) {
  if (device) open_.push_back(reinterpret_cast<light_device_t*>(device));
}

int LightsTest::close(light_device_t* device) {
  // Dropped from the list first, so teardown can't close the device a second time. A device that
  // was never listed, such as one from openRaw, leaves the list unchanged.
  open_.erase(std::remove(open_.begin(), open_.end(), device), open_.end());
  return device->common.close(&device->common);
}

void* LightsTest::symbol(const char* name) {
  const hw_module_t* module = lights();
  void* p = module ? dlsym(module->dso, name) : nullptr;
  // A missing symbol fails the test but doesn't stop it, so callers must still handle null.
  EXPECT_NE(p, nullptr) << name;
  return p;
}

const char* LightsTest::envBacklight() {
  auto* p = static_cast<char**>(symbol("env_backlight"));
  return p ? *p : nullptr;
}

uint8_t LightsTest::enableFlag() {
  auto* p = static_cast<uint8_t*>(symbol("enable"));
  // 0xff is neither 0 nor 1, so a failed lookup can't pass for a real flag value.
  return p ? *p : 0xff;
}

uint8_t LightsTest::invertFlag() {
  auto* p = static_cast<uint8_t*>(symbol("invert"));
  return p ? *p : 0xff;
}

int LightsTest::setColor(light_device_t* device, unsigned color) {
  light_state_t state{};
  state.color = color;
  state.flashMode = LIGHT_FLASH_TIMED;
  state.flashOnMS = 500;
  state.flashOffMS = 500;
  state.brightnessMode = BRIGHTNESS_MODE_SENSOR;
  return device->set_light(device, &state);
}

std::vector<std::string> LightsTest::debugLines() const { return log.texts(kTag, 3); }

std::vector<testbed::KernelModuleCall> LightsTest::loads() const {
  return callsOf(board, testbed::KernelModuleCall::Op::Load);
}

std::vector<testbed::KernelModuleCall> LightsTest::unloads() const {
  return callsOf(board, testbed::KernelModuleCall::Op::Unload);
}

}  // namespace lights_test
