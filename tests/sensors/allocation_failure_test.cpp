// The poll device's open when memory runs out: each allocation the module
// makes while creating the device is failed in turn.
#include <errno.h>
#include <string.h>

#include <string>

#include "tests/sensors/failing_allocation.h"
#include "tests/sensors/sensors_fixture.h"
#include "tests/support/modules.h"

namespace sensors_test {
namespace {

// More than the creation makes; past it the test has lost count.
constexpr int kMostAllocations = 16;

using AllocationFailure = SensorsDeviceTest;

// A failed allocation anywhere in the creation (the context, its driver, the
// driver's event ring) fails the open with -ENOMEM and one line, leaves
// nothing open and the sensor untouched; never a device whose ring has no
// room, which would read nothing from a readable device and spin.
TEST_F(AllocationFailure, EachAllocationOfTheOpenFailsItCleanly) {
  board.accelerometerInput(kEventNumber);
  const std::string line = std::string("open_sensors: cannot allocate the poll device (") +
                           strerror(ENOMEM) + ")";
  log.expectError(kTag, line);
  // A first open and close lets the board set up what it keeps per device
  // node, so that the descriptors counted below are the module's alone.
  openDevice();
  closeDevice();
  const hw_module_t* module = kestrel_test::loadModule(SENSORS_HARDWARE_MODULE_ID);
  ASSERT_NE(module, nullptr);

  int failed = 0;
  for (int nth = 1; nth <= kMostAllocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    const std::set<int> before = openFds();
    const size_t enableWrites = writesTo(kEnablePath).size();
    log.clear();
    ASSERT_TRUE(failModuleAllocation(module, nth));
    hw_device_t* device = nullptr;
    const int rc = module->methods->open(module, SENSORS_HARDWARE_POLL, &device);
    if (!stopFailingAllocations()) {
      // The open made fewer allocations than nth: it succeeded whole.
      ASSERT_EQ(rc, 0);
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->close(device), 0);
      break;
    }
    ++failed;
    EXPECT_EQ(rc, -ENOMEM);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(log.texts(kTag, ANDROID_LOG_ERROR), std::vector<std::string>{line});
    EXPECT_EQ(moduleKindFdsAdded(before, openFds(), board.heldDescriptors()), std::set<int>());
    EXPECT_EQ(writesTo(kEnablePath).size(), enableWrites);
  }
  // The context, its driver and the driver's ring at least.
  EXPECT_GE(failed, 3);
  EXPECT_LT(failed, kMostAllocations);
}

}  // namespace
}  // namespace sensors_test
