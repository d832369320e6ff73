/*
 * Opens, polls and closes the sensors device for the tests, and finds the module's descriptors by
 * looking at this process from outside. openDevice records the open descriptors before it loads
 * anything; the wake pipe and input queue lookups then consider only descriptors missing from that
 * record, so they mean something only after it has run. File kind, access mode and the /proc link
 * text tell the candidates apart. closeDevice clears dev, which makes the call from TearDown
 * harmless when a test has already closed the device.
 */
#include "tests/sensors/sensors_fixture.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/support/modules.h"

namespace sensors_test {

namespace {

// Descriptors above this are not looked at; the tests open only a few.
constexpr int kFdScanLimit = 1024;

// What descriptor `fd` names, as /proc shows it ("pipe:[N]" for a pipe,
// the path for a FIFO); empty when it cannot be read.
std::string fdTarget(int fd) {
  // readlink adds no NUL; the zeroed buffer and the byte held back end the string even when the
  // target is cut.
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), target, sizeof target - 1) <= 0) return std::string();
  return target;
}

bool isFifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The end of a pipe (not a named FIFO) among the descriptors opened since
// `before` whose access mode is `mode`, or -1.
int newPipeEnd(const std::set<int>& before, int mode) {
  for (int fd : openFds()) {
    if (before.count(fd) || !isFifo(fd) || fdTarget(fd).rfind("pipe:", 0) != 0) continue;
    const int flags = fcntl(fd, F_GETFL);
    // The mask drops status flags such as O_NONBLOCK. O_RDONLY is 0, so the mode has to be
    // compared as a whole, not tested as a bit.
    if (flags >= 0 && (flags & O_ACCMODE) == mode) return fd;
  }
  return -1;
}

}  // namespace

std::set<int> openFds() {
  std::set<int> fds;
  // Probing each number opens nothing, whereas listing /proc/self/fd would add a descriptor of its
  // own to the result.
  for (int fd = 0; fd < kFdScanLimit; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  return fds;
}

std::set<int> moduleKindFdsAdded(const std::set<int>& before, const std::set<int>& after,
                                 const std::set<int>& boardHeld) {
  std::set<int> added;
  for (int fd : after) {
    if (before.count(fd) || boardHeld.count(fd)) continue;
    struct stat st;
    // The kind is looked up now, not when `after` was taken: a descriptor closed in between fails
    // fstat and is left out.
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) added.insert(fd);
  }
  return added;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs before the deadline is checked, so it is tried at least once even with a
  // zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void SensorsDeviceTest::TearDown() { closeDevice(); }

void SensorsDeviceTest::openDevice(const char* name) {
  fdsBeforeOpen = openFds();
  const hw_module_t* module = kestrel_test::loadModule(SENSORS_HARDWARE_MODULE_ID);
  ASSERT_NE(module, nullptr);
  hw_device_t* device = kestrel_test::openDevice(module, name);
  ASSERT_NE(device, nullptr);
  dev = reinterpret_cast<sensors_poll_device_t*>(device);
}

void SensorsDeviceTest::closeDevice() {
  if (!dev) return;
  // EXPECT, not ASSERT, so that dev is cleared even when close reports an error and TearDown does
  // not close it again.
  EXPECT_EQ(dev->common.close(&dev->common), 0);
  dev = nullptr;
}

int SensorsDeviceTest::poll(int count, std::vector<sensors_event_t>* out) {
  // Room beyond `count` is filled with a pattern that must survive.
  std::vector<sensors_event_t> buffer(static_cast<size_t>(count > 0 ? count : 0) + 1);
  // The vector holds one record more than `count`: for 7 it has eight and the eighth is the guard;
  // for 0 or -1 the guard is the only one.
  memset(buffer.data(), 0xa5, buffer.size() * sizeof(sensors_event_t));
  const int got = dev->poll(dev, buffer.data(), count);
  const unsigned char* guard = reinterpret_cast<const unsigned char*>(&buffer.back());
  for (size_t i = 0; i < sizeof(sensors_event_t); ++i)
    if (guard[i] != 0xa5) {
      ADD_FAILURE() << "poll wrote beyond the room it was given";
      break;
    }
  if (out && got > 0) out->insert(out->end(), buffer.begin(), buffer.begin() + got);
  return got;
}

void SensorsDeviceTest::expectEventLine(float x, float y, float z) {
  char text[256];
  // %f prints six decimals, so 9.80665 becomes "9.806650"; the text has to match the logged line.
  snprintf(text, sizeof text, "event->x = %f, event->y = %f, event->z = %f",
           static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
  log.expectError(kTag, text);
}

std::vector<std::string> SensorsDeviceTest::writesTo(const std::string& path) const {
  std::vector<std::string> values;
  for (const testbed::AttributeWrite& w : board.attributeWrites())
    if (w.path == path) values.push_back(w.value);
  return values;
}

int SensorsDeviceTest::wakeReadEnd() const { return newPipeEnd(fdsBeforeOpen, O_RDONLY); }
int SensorsDeviceTest::wakeWriteEnd() const { return newPipeEnd(fdsBeforeOpen, O_WRONLY); }

int SensorsDeviceTest::wakeBytesQueued() const {
  const int fd = wakeReadEnd();
  int bytes = -1;
  if (fd < 0 || ioctl(fd, FIONREAD, &bytes) != 0) return -1;
  return bytes;
}

int SensorsDeviceTest::moduleInputFd() const {
  const std::set<int> held = board.heldDescriptors();
  for (int fd : openFds()) {
    if (fdsBeforeOpen.count(fd) || held.count(fd) || !isFifo(fd)) continue;
    // The added slash keeps a root such as /tmp/a from matching a path under /tmp/ab.
    if (fdTarget(fd).rfind(board.root() + "/", 0) == 0) return fd;
  }
  return -1;
}

input_event inputEvent(uint16_t type, uint16_t code, int32_t value, timeval time) {
  input_event e{};
  e.time = time;
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

}  // namespace sensors_test
