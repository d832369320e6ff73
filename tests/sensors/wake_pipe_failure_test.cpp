// The poll device when its wake pipe cannot be made.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/sensors/failing_pipe.h"
#include "tests/sensors/sensors_fixture.h"

namespace sensors_test {
namespace {

float metres(int32_t counts) { return static_cast<float>(counts) * (GRAVITY_EARTH / 256.0f); }

using WakePipeFailure = SensorsDeviceTest;

TEST_F(WakePipeFailure, DeviceWorksWithoutItAndClosesOnlyItsOwn) {
  board.accelerometerInput(kEventNumber);
  const std::string createLine = std::string("error creating wake pipe (") + strerror(EMFILE) + ")";
  const std::string sendLine = std::string("error sending wake message (") + strerror(EBADF) + ")";
  log.expectError(kTag, createLine);
  log.expectError(kTag, sendLine);

  // A first open and close lets the board set up what it keeps per device
  // node, so that the descriptors counted below are the module's alone.
  openDevice();
  closeDevice();
  int ownPipe[2];
  ASSERT_EQ(pipe(ownPipe), 0);
  failNextPipe(EMFILE);
  openDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, createLine), 1u);
  EXPECT_EQ(wakeReadEnd(), -1);
  EXPECT_EQ(wakeWriteEnd(), -1);

  // Poll skips the missing pipe and serves the device.
  ASSERT_TRUE(input().sample(1, 2, 3, {1, 0}));
  expectEventLine(metres(1), metres(2), metres(3));
  std::vector<sensors_event_t> events;
  ASSERT_EQ(poll(4, &events), 1);
  EXPECT_EQ(events[0].timestamp, 1000000000);

  // Switching still works; only the wake message is lost, and said so.
  EXPECT_EQ(dev->activate(dev, 0, 0), 0);
  EXPECT_EQ(dev->activate(dev, 0, 1), 0);
  EXPECT_EQ(log.count(ANDROID_LOG_ERROR, kTag, sendLine), 1u);
  EXPECT_EQ(input().attribute("enable"), std::string("1\0", 2));

  // Close gives back what the module opened and nothing else: the test's
  // own descriptors (standard ones and a pipe) stay open.
  closeDevice();
  EXPECT_EQ(moduleKindFdsAdded(fdsBeforeOpen, openFds(), board.heldDescriptors()), std::set<int>());
  for (int fd : {0, 1, 2, ownPipe[0], ownPipe[1]}) EXPECT_GE(fcntl(fd, F_GETFD), 0) << fd;
  close(ownPipe[0]);
  close(ownPipe[1]);
}

}  // namespace
}  // namespace sensors_test
