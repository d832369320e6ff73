// What a Board shares with the ioctl handlers on umockdev's thread.
#pragma once

#include <umockdev.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/eeprom.h"
#include "testbed/evdev_clients.h"
#include "testbed/evdev_requests.h"
#include "testbed/i2c_bus.h"
#include "testbed/orientation_accel.h"
#include "testbed/testbed.h"

namespace testbed {

// One I2C adapter node and the bus behind it.
struct Adapter {
  int bus = -1;
  std::string node;  // "/dev/i2c-N" or "/dev/i2c/N"
  I2cBus wires;
  std::map<uint16_t, Eeprom24c256*> eeproms;  // owned by `wires`
  std::map<uint16_t, OrientationAccelerometer*> accelerometers;  // owned by `wires`
  unsigned failuresLeft = 0;
  int failureError = 0;
  // Transfers still to complete before the injected failures begin.
  unsigned completionsBeforeFailure = 0;
  int selectError = 0;
  // What I2C_FUNCS answers, and which message flags I2C_RDWR accepts.
  unsigned long functionality = Board::kDefaultI2cFunctionality;
};

// An input device's ioctl side.
struct InputModel {
  std::string name;
  bool gone = false;
  EvdevState evdev;  // capabilities, axes and grab (testbed/evdev_requests.h)
  EvdevClients clients;  // one per open file (testbed/evdev_clients.h)
  int queuesMade = 0;    // names the next queue's FIFO
};

// Handler data passed to umockdev: which model a node belongs to.
struct HandlerContext {
  Board::State* state;
  int bus;            // I2C adapters
  InputModel* input;  // input devices
};

struct Board::State {
  UMockdevTestbed* bench = nullptr;
  // Guards everything below that the ioctl thread touches.
  mutable std::mutex mutex;
  std::map<int, std::unique_ptr<Adapter>> adapters;
  // The first transfers, up to the limits below, and every transfer
  // counted per bus: a long run (a soak, a store and dump cycle after
  // another) keeps its memory bounded.
  std::vector<I2cTransfer> transfers;
  size_t transferBytes = 0;  // message bytes held in `transfers`
  size_t transferLimit = 100000;  // per bus
  size_t transferByteLimit = 16 << 20;
  std::map<int, I2cTally> tallies;
  std::chrono::microseconds writeCycle{std::chrono::milliseconds(5)};
  std::map<int, std::unique_ptr<InputModel>> inputModels;

  // Built by the test thread only.
  std::map<std::string, std::unique_ptr<Terminal>> terminals;
  std::map<int, std::unique_ptr<InputDevice>> inputs;
  std::vector<std::unique_ptr<HandlerContext>> contexts;
  std::vector<UMockdevIoctlBase*> handlers;
  int nextTerminalMinor = 64;
};

}  // namespace testbed
