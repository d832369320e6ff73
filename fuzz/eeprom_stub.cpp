/*
 * Stands in for the EEPROM block operations with a memory array, so code built on them runs
 * without a bus. All the operations share the single static device, whose state outlives a fuzz
 * run, so reset() must come before each one. Opening records what was asked for, and reads and
 * writes then copy to or from the array. A caller breaking the transfer rules aborts the run,
 * while a wrong path, a wrong address or the injected fault comes back as an ordinary error.
 */
#include "fuzz/eeprom_stub.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fuzz/check.h"

namespace eeprom_stub {

Device& device() {
  static Device d;
  return d;
}

void reset() {
  Device& d = device();
  // Every byte starts as 0xFF, as in an erased EEPROM.
  memset(d.memory, 0xFF, sizeof d.memory);
  d.transfers = 0;
  d.fail_transfer = kNever;
  d.opened = false;
  d.open_path.clear();
  d.open_address = 0;
  d.written_end = 0;
}

namespace {

// True when this transfer is to fail as a device that does not answer.
bool failsNow() {
  Device& d = device();
  // Compares before counting, so the index is zero-based: fail_transfer 2 fails the third
  // transfer. kNever is -1, which a count rising from 0 does not meet.
  return d.transfers++ == d.fail_transfer;
}

}  // namespace

}  // namespace eeprom_stub

using eeprom_stub::device;

int eeprom_open(const char* path, long device_address) {
  eeprom_stub::Device& d = device();
  FUZZ_CHECK(!d.opened, "the device was opened twice");
  // Recorded before the path is compared, so a refused open also counts and a second attempt
  // aborts.
  d.opened = true;
  d.open_path = path;
  d.open_address = device_address;
  if (strcmp(path, eeprom_stub::kAdapterPath) != 0) {
    fprintf(stderr, "Error: Could not open file %s\n", path);
    return 0;
  }
  // A descriptor of our own, which the caller owns and closes.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Descriptor 0 is rejected too, because 0 is this function's failure result.
  FUZZ_CHECK(fd > 0, "open /dev/null: %s", strerror(errno));
  return fd;
}

// Sends the high byte first and keeps 15 address bits: 0x1234 becomes 0x12, 0x34, and 0x8000 wraps
// to 0x00, 0x00.
void eeprom_split_address(unsigned int memory_address, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>((memory_address >> 8) & 0x7f);
  out[1] = static_cast<uint8_t>(memory_address & 0xff);
}

int eeprom_read_block(int fd, long device_address, unsigned int memory_address,
                      uint8_t buffer[kEepromBlockBytes]) {
  FUZZ_CHECK(fd > 0, "read on descriptor %d", fd);
  FUZZ_CHECK(memory_address % kEepromBlockBytes == 0 && memory_address < kEepromBytes,
             "block read at %u", memory_address);
  // A wrong device address short-circuits failsNow(), so that attempt does not advance the
  // transfer count. On failure the buffer is left untouched.
  if (device_address != eeprom_stub::kDeviceAddress || eeprom_stub::failsNow()) {
    fprintf(stderr, "Error: Read error:-1\n");
    return 1;
  }
  memcpy(buffer, device().memory + memory_address, kEepromBlockBytes);
  return 0;
}

int eeprom_write_block(int fd, long device_address, unsigned int memory_address,
                       const uint8_t* data, size_t length) {
  FUZZ_CHECK(fd > 0, "write on descriptor %d", fd);
  FUZZ_CHECK(length <= kEepromBlockBytes, "block write of %zu bytes", length);
  FUZZ_CHECK(memory_address < kEepromBytes, "block write at %u, past the device", memory_address);
  // A write may start inside a block but must end within it: from offset 1, at most
  // kEepromBlockBytes - 1 bytes fit.
  FUZZ_CHECK(memory_address % kEepromBlockBytes + length <= kEepromBlockBytes,
             "block write of %zu bytes at %u crosses a page", length, memory_address);
  if (device_address != eeprom_stub::kDeviceAddress || eeprom_stub::failsNow()) {
    fprintf(stderr, "Error: Transaction failed: %s\n", strerror(ENXIO));
    return 1;
  }
  // An empty write skips memcpy, which must not be given a null pointer even for zero bytes.
  if (length > 0) memcpy(device().memory + memory_address, data, length);
  const unsigned end = memory_address + static_cast<unsigned>(length);
  if (end > device().written_end) device().written_end = end;
  return 0;
}
