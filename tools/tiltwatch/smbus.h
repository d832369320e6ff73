// SMBus access to one I2C adapter through the i2c-dev interface.
#pragma once

#include <stdint.h>

#include <linux/i2c.h>

// Bytes of the buffer a device path is formatted into, terminator included.
constexpr int kBusPathBytes = 20;

// Formats `prefix` followed by the decimal bus number into `path`. Returns
// true when the whole text fits; false when it would not (the path is then
// unusable and must not be opened).
bool format_bus_path(char (&path)[kBusPathBytes], const char* prefix, int bus);

// Opens the adapter of bus `bus` read-write: "/dev/i2c/<bus>" first, and
// "/dev/i2c-<bus>" when the first does not exist. Returns the descriptor on
// success. On failure prints why to standard error and returns -1: both
// paths missing, another error on the path tried last ("Run as root?" added
// for a permission error), or a bus number whose path does not fit the
// buffer (nothing is opened then).
int open_bus(int bus);

// Issues one I2C_SMBUS request on `fd`. Returns the request's result (0 or
// more) on success, or -errno when the request failed.
int smbus_transfer(int fd, uint8_t read_write, uint8_t command, uint32_t size,
                   union i2c_smbus_data* data);

// Reads the byte register `reg` of the selected device. Returns the byte,
// 0 to 255, on success, or -errno when the transfer failed.
int read_register(int fd, uint8_t reg);

// Writes `value` to the byte register `reg` of the selected device. Returns
// 0 on success, or -errno when the transfer failed.
int write_register(int fd, uint8_t reg, uint8_t value);
