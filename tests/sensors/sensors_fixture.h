// What the sensors module's device tests share: a board, the module opened
// through the loader, and ways to look at what it did.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/sensors.h"
#include "testbed/testbed.h"
#include "tests/support/log_recorder.h"

namespace sensors_test {

constexpr char kTag[] = "Sensors";
constexpr int kEventNumber = testbed::Board::kDefaultEventNumber;
constexpr char kEnablePath[] = "/sys/class/input/event3/device/enable";
constexpr char kPollDelayPath[] = "/sys/class/input/event3/device/poll_delay";

// The descriptors open in this process now.
std::set<int> openFds();

// Descriptors in `after` that were not in `before` and are of the kinds the
// module opens (pipes, the input device's queue and the pseudo-terminal
// behind it), leaving out those the board holds (`boardHeld`, see
// Board::heldDescriptors). The board opens and closes sockets and event
// descriptors of its own at its pace.
std::set<int> moduleKindFdsAdded(const std::set<int>& before, const std::set<int>& after,
                                 const std::set<int>& boardHeld);

// Polls `pred` every millisecond until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The board with the module loaded and its poll device opened by the test.
// Members are declared so that the log outlives the board and the board
// outlives the device (closed in TearDown).
class SensorsDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Loads the module and opens its poll device; records the descriptors
  // that were open before, so that the wake pipe can be found.
  void openDevice(const char* name = SENSORS_HARDWARE_POLL);
  // Closes the device; expects close to return 0.
  void closeDevice();

  // One poll call with room for `count` events; the events stored are
  // appended to `out`. Returns poll's result.
  int poll(int count, std::vector<sensors_event_t>* out = nullptr);

  // Declares the line logged for a delivered event with these values.
  void expectEventLine(float x, float y, float z);

  // The accelerometer input device on the board.
  testbed::InputDevice& input() { return board.input(kEventNumber); }
  // Values written to a sysfs file so far, oldest first.
  std::vector<std::string> writesTo(const std::string& path) const;

  // The wake pipe's ends, found among the descriptors the open created;
  // -1 when there is none.
  int wakeReadEnd() const;
  int wakeWriteEnd() const;
  // Bytes waiting in the wake pipe; -1 when there is no pipe.
  int wakeBytesQueued() const;
  // The module's descriptor of the accelerometer's node: the read end of
  // its evdev queue, a FIFO in the bench; -1 when there is none.
  int moduleInputFd() const;

  kestrel_test::LogRecorder log;
  testbed::Board board;
  sensors_poll_device_t* dev = nullptr;
  std::set<int> fdsBeforeOpen;
};

// An input event stamped with a time.
input_event inputEvent(uint16_t type, uint16_t code, int32_t value, timeval time = {});

}  // namespace sensors_test
