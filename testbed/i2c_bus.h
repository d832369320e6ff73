// An I2C bus as the models on it see it: starts, bytes and stops.
//
// i2c-dev's two transfer requests are turned into these bus events: an
// I2C_RDWR's messages one after another (a message with I2C_M_NOSTART
// continues the previous one without a new start), and an I2C_SMBUS request
// as the messages the SMBus protocol puts on the wire.
#pragma once

#include <linux/i2c.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "testbed/testbed.h"

namespace testbed {

using BusClock = std::chrono::steady_clock;

// A device on the bus, addressed by the bus's map.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // A start or repeated start addressed to the device, for reading or
  // writing. Returns true when the device acknowledges its address, false
  // while it is busy.
  virtual bool start(bool read, BusClock::time_point now) = 0;
  // A byte written to the device. Returns true when it is acknowledged.
  virtual bool writeByte(uint8_t byte) = 0;
  // The next byte the device sends.
  virtual uint8_t readByte() = 0;
  // The stop condition that ends a transfer (also after a failed one).
  virtual void stop(BusClock::time_point now) = 0;
};

class I2cBus {
 public:
  // Puts `device` at `address`, replacing any device there.
  void attach(uint16_t address, std::unique_ptr<I2cDevice> device);
  // The device at `address`, or nullptr.
  I2cDevice* device(uint16_t address) const;

  // Runs the messages of one I2C_RDWR in order, storing what read messages
  // receive in their `data` (resized to the length asked for on success).
  // Returns 0 on success; ENXIO when an address is not acknowledged (no
  // device there, or a device that is busy); EIO when a written byte is
  // not acknowledged. A failed transfer is ended with a stop like any other.
  int transfer(std::vector<I2cMessage>& messages, BusClock::time_point now);
  // Whether the last transfer (or SMBus request) failed because a device
  // that is there did not acknowledge its address: it was busy.
  bool lastRefusedByABusyDevice() const { return refusedBusy_; }

  // One I2C_SMBUS request to `address`, following the kernel's SMBus
  // emulation over plain messages. `data` is the request's i2c_smbus_data
  // (may be null only where the protocol carries no data). The messages
  // that went on the bus are appended to `sent`. Returns 0 on success,
  // EINVAL for a malformed request (as i2c-dev refuses it), EOPNOTSUPP for
  // a protocol this adapter does not offer, or transfer()'s errors.
  int smbus(uint16_t address, uint8_t readWrite, uint8_t command, uint32_t size,
            i2c_smbus_data* data, std::vector<I2cMessage>& sent, BusClock::time_point now);

 private:
  std::map<uint16_t, std::unique_ptr<I2cDevice>> devices_;
  bool refusedBusy_ = false;
};

}  // namespace testbed
