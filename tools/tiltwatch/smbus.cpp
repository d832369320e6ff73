#include "tools/tiltwatch/smbus.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include <linux/i2c-dev.h>

namespace {

// The two names an adapter's device node goes by: the older one under a
// directory, tried first, and the flat one of current kernels.
constexpr const char* kDirPathPrefix = "/dev/i2c/";
constexpr const char* kFlatPathPrefix = "/dev/i2c-";

// Says why a bus's device path cannot be built and sets errno to match.
// Returns -1, the result of a failed open.
int refuse_bus(int bus) {
  fprintf(stderr, "Error: Bus number %d out of range\n", bus);
  errno = ENAMETOOLONG;
  return -1;
}

}  // namespace

bool format_bus_path(char (&path)[kBusPathBytes], const char* prefix, int bus) {
  const int length = snprintf(path, sizeof path, "%s%d", prefix, bus);
  return length >= 0 && length < kBusPathBytes;
}

int open_bus(int bus) {
  char path[kBusPathBytes];
  // Both prefixes have the same length, so one check covers both paths. The
  // longest numbers (ten digits and a minus sign) do not fit; opening a
  // truncated path could reach another bus's adapter.
  if (!format_bus_path(path, kDirPathPrefix, bus)) {
    return refuse_bus(bus);
  }
  int fd = open(path, O_RDWR);
  if (fd >= 0) {
    return fd;
  }
  int error = errno;
  if (error == ENOENT) {
    if (!format_bus_path(path, kFlatPathPrefix, bus)) {
      return refuse_bus(bus);
    }
    fd = open(path, O_RDWR);
    if (fd >= 0) {
      return fd;
    }
    error = errno;
  }
  if (error == ENOENT) {
    fprintf(stderr, "Error: Could not open file `/dev/i2c-%d' or `/dev/i2c/%d': %s\n", bus, bus,
            strerror(ENOENT));
  } else {
    fprintf(stderr, "Error: Could not open file `%s': %s\n", path, strerror(error));
    // Judged on the open's own error: printing may change errno.
    if (error == EACCES) {
      fprintf(stderr, "Run as root?\n");
    }
  }
  errno = error;
  return fd;
}

int smbus_transfer(int fd, uint8_t read_write, uint8_t command, uint32_t size,
                   union i2c_smbus_data* data) {
  i2c_smbus_ioctl_data request{};
  request.read_write = read_write;
  request.command = command;
  request.size = size;
  request.data = data;
  const int result = ioctl(fd, I2C_SMBUS, &request);
  if (result == -1) {
    return -errno;
  }
  return result;
}

int read_register(int fd, uint8_t reg) {
  i2c_smbus_data data{};
  const int result = smbus_transfer(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data);
  if (result < 0) {
    return result;
  }
  return data.byte;
}

int write_register(int fd, uint8_t reg, uint8_t value) {
  i2c_smbus_data data{};
  data.byte = value;
  return smbus_transfer(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
}
