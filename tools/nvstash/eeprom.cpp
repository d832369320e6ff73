#include "tools/nvstash/eeprom.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "common/unique_fd.h"

namespace {

// Pause between two attempts of a refused transfer. Short against the 5 ms
// write cycle, so that the next block follows the end of the cycle within a
// tenth of a millisecond or so (a full store stays within 10 % of the cycles'
// own time); the thread sleeps between attempts rather than spinning.
constexpr long kAckPollIntervalNs = 100 * 1000;
constexpr long kNsPerMs = 1000 * 1000;
constexpr long kNsPerSecond = 1000 * kNsPerMs;

// The address half of every transfer, high byte first.
constexpr size_t kAddressBytes = 2;

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

// True for the errors with which an adapter reports that nobody acknowledged
// (the kernel's i2c fault codes ENXIO, EREMOTEIO and EAGAIN): what an EEPROM
// busy with its write cycle produces. A call cut short by a signal is tried
// again as well. Other errors are real failures and are not retried.
bool refusedByDevice(int error) {
  return error == ENXIO || error == EREMOTEIO || error == EAGAIN || error == EINTR;
}

// One I2C_RDWR transfer, repeated while the device refuses it, for at most
// kEepromAckPollLimitMs (acknowledge polling: the device answers again as
// soon as its write cycle is over). Returns the ioctl's last result, with
// errno from that attempt when it is negative.
int transfer(int fd, i2c_msg* messages, unsigned count) {
  i2c_rdwr_ioctl_data request{};
  request.msgs = messages;
  request.nmsgs = count;
  const int64_t deadline = monotonicNs() + int64_t{kEepromAckPollLimitMs} * kNsPerMs;
  for (;;) {
    // The limit is judged by when an attempt began: one that was held up
    // past the limit before it reached the bus proves nothing about the
    // device, and is followed by one more.
    const int64_t attempt_start = monotonicNs();
    const int result = ioctl(fd, I2C_RDWR, &request);
    if (result >= 0) return result;
    const int error = errno;
    if (!refusedByDevice(error) || attempt_start >= deadline) {
      errno = error;
      return result;
    }
    const timespec pause{0, kAckPollIntervalNs};
    nanosleep(&pause, nullptr);
  }
}

// One message of a transfer to the device at `device_address`.
i2c_msg message(long device_address, uint16_t flags, size_t length, uint8_t* buf) {
  i2c_msg m{};
  m.addr = static_cast<uint16_t>(device_address);
  m.flags = flags;
  m.len = static_cast<uint16_t>(length);
  m.buf = buf;
  return m;
}

}  // namespace

int eeprom_open(const char* path, long device_address) {
  kestrel::UniqueFd fd(open(path, O_RDWR));
  if (!fd.valid()) {
    fprintf(stderr, "Error: Could not open file %s\n", path);
    return 0;
  }
  // The functionality bits are not needed: answering the request at all is
  // what proves the node to be an I2C adapter.
  unsigned long functions = 0;
  if (ioctl(fd.get(), I2C_FUNCS, &functions) < 0) {
    fprintf(stderr, "Error: Could not get the adapter functionality matrix: %s\n",
            strerror(errno));
    return 0;
  }
  if (ioctl(fd.get(), I2C_SLAVE, device_address) < 0) {
    fprintf(stderr, "Error: Cannot communicate with slave: %s\n", strerror(errno));
    return 0;
  }
  return fd.release();
}

void eeprom_split_address(unsigned int memory_address, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>((memory_address >> 8) & 0x7f);
  out[1] = static_cast<uint8_t>(memory_address & 0xff);
}

int eeprom_read_block(int fd, long device_address, unsigned int memory_address,
                      uint8_t buffer[kEepromBlockBytes]) {
  uint8_t address[kAddressBytes];
  eeprom_split_address(memory_address, address);
  // Read into a block of our own, so that a failed transfer leaves the
  // caller's buffer exactly as it was.
  uint8_t block[kEepromBlockBytes];
  i2c_msg messages[2] = {message(device_address, 0, kAddressBytes, address),
                         message(device_address, I2C_M_RD, kEepromBlockBytes, block)};
  const int result = transfer(fd, messages, 2);
  if (result < 0) {
    fprintf(stderr, "Error: Read error:%d\n", result);
    return 1;
  }
  memcpy(buffer, block, kEepromBlockBytes);
  return 0;
}

int eeprom_write_block(int fd, long device_address, unsigned int memory_address,
                       const uint8_t* data, size_t length) {
  if (length > kEepromBlockBytes) {
    fprintf(stderr, "Error: Block too large:\n");
    return 1;
  }
  // One message of the address bytes and the data: the device sees one
  // write (start, address high, address low, data, stop) on every adapter.
  // Two messages joined with I2C_M_NOSTART put the same bytes on the wire,
  // but only adapters that offer I2C_FUNC_NOSTART take them; others refuse
  // them, or start the data anew with the device address, and the EEPROM
  // then takes the first two data bytes for a memory address.
  uint8_t block[kAddressBytes + kEepromBlockBytes];
  eeprom_split_address(memory_address, block);
  if (length > 0) memcpy(block + kAddressBytes, data, length);
  i2c_msg write_message = message(device_address, 0, kAddressBytes + length, block);
  if (transfer(fd, &write_message, 1) < 0) {
    fprintf(stderr, "Error: Transaction failed: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
