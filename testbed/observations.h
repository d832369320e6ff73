// What the simulated board saw: the records a Board hands back about the
// I2C requests, kernel-module calls and attribute writes of the programs on
// it. Plain records, no behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

using Bytes = std::vector<uint8_t>;

// One message of an i2c-dev transfer as it went over the bus. `data` holds
// the bytes written for a write message and the bytes the device returned
// for a read message. When the transfer failed, a read message holds what
// was read before the failure (often nothing) and, as with i2c-dev, none of
// it reached the program's buffer.
struct I2cMessage {
  uint16_t addr = 0;
  uint16_t flags = 0;  // I2C_M_RD, I2C_M_NOSTART, ... as the program sent them
  Bytes data;
};

enum class I2cRequest {
  Funcs,  // I2C_FUNCS
  Slave,  // I2C_SLAVE or I2C_SLAVE_FORCE
  Rdwr,   // I2C_RDWR
  Smbus,  // I2C_SMBUS
  Other,  // I2C_RETRIES, I2C_TIMEOUT, I2C_TENBIT, I2C_PEC (accepted); anything
          // else is refused with ENOTTY, as i2c-dev does
};

// One ioctl on an I2C adapter node, in the order the adapters received them.
struct I2cTransfer {
  int bus = -1;
  I2cRequest request = I2cRequest::Other;
  unsigned long code = 0;      // the request code as the program passed it
  unsigned long argument = 0;  // Slave: the address asked for
  uint16_t slave = 0;          // Smbus: the address selected on that descriptor
  std::vector<I2cMessage> messages;  // Rdwr: the messages; Smbus: the bus messages it became
  uint8_t smbusReadWrite = 0;  // Smbus: I2C_SMBUS_READ (1) or I2C_SMBUS_WRITE (0)
  uint8_t smbusCommand = 0;    // Smbus: the command (register) byte
  uint32_t smbusSize = 0;      // Smbus: I2C_SMBUS_BYTE_DATA etc.
  long result = 0;             // what the ioctl returned (-1 on failure)
  int error = 0;               // errno of a failed ioctl, else 0
  // Rdwr, Smbus: failed (ENXIO) because the device addressed was there but
  // busy (an EEPROM in its write cycle): an acknowledge poll, the way
  // software learns that the cycle is over, rather than a fault.
  bool deviceBusy = false;
};

// What one adapter received in all: every ioctl counts here, also those
// past the record's limit (see Board::i2cTransfers).
struct I2cTally {
  size_t requests = 0;  // ioctls
  size_t failed = 0;    // that failed, acknowledge polls aside
  size_t polls = 0;     // that found a device busy (deviceBusy)
  size_t unrecorded = 0;  // past the record's limit: counted, not kept
};

// One init_module or delete_module system call.
struct KernelModuleCall {
  enum class Op { Load, Unload };
  Op op = Op::Load;
  std::string name;       // Load: the name inside the image ("" if none); Unload: the name asked for
  std::string params;     // Load: the parameter text
  unsigned flags = 0;     // Unload: the flags (O_NONBLOCK etc.)
  size_t imageBytes = 0;  // Load: the image length passed
  long result = 0;        // 0 or -1
  int error = 0;          // errno of a refused call, else 0
};

// One write(2) to a file under /sys opened for writing, by any process on
// the board. `path` is the path as the program opened it (links not
// resolved); `value` the bytes written, NULs included. Each write replaces
// the attribute's whole value, as a sysfs store does. (Writes made through
// a FILE* reach the file but are neither recorded nor made to replace.)
struct AttributeWrite {
  std::string path;
  std::string value;
};

}  // namespace testbed
