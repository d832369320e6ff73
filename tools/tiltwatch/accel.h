// The orientation accelerometer: its registers, its two types and the
// orientation word a reading gives.
#pragma once

#include <stdint.h>

// 7-bit I2C address of the accelerometer on its bus.
constexpr int kAccelAddress = 0x1d;

// Registers (from the chip's register map).
constexpr uint8_t kRegIdentity = 0x0f;
constexpr uint8_t kRegControl1 = 0x20;
constexpr uint8_t kRegControl2 = 0x21;
constexpr uint8_t kRegXLow = 0x28;
constexpr uint8_t kRegXHigh = 0x29;
constexpr uint8_t kRegYLow = 0x2a;
constexpr uint8_t kRegYHigh = 0x2b;
constexpr uint8_t kRegZLow = 0x2c;
constexpr uint8_t kRegZHigh = 0x2d;

// Values written once at start to the two control registers.
constexpr uint8_t kControl1Value = 0x47;
constexpr uint8_t kControl2Value = 0x63;

// Identity register values of the two known types: type 58 has 16-bit axes
// in register pairs, type 59 one 8-bit register per axis.
constexpr int kIdentityType58 = 0x3a;
constexpr int kIdentityType59 = 0x3b;

// One reading. Each axis is a signed value; a failed register read makes
// its axis negative.
struct accel_axes {
  int x;
  int y;
  int z;
};

// Returns true when `identity` (the identity register's value, or a negative
// error from reading it) names a known type.
bool accel_known_type(int identity);

// Builds a type-58 axis from its two register reads (each 0 to 255, or a
// negative error). Returns the signed 16-bit value (high << 8) | low, or
// the negative error of the read that failed (the high byte's if both did).
int accel_axis58(int high, int low);

// Reads the three axes of the accelerometer of type `identity` (58 or 59)
// selected on `fd`: type 58 in the order X high, X low, Y high, Y low,
// Z high, Z low; type 59 X, Y, Z, each byte as 0 to 255 (not
// sign-extended). Always returns a reading; failed reads give negative axes.
accel_axes accel_read(int fd, int identity);

// Returns the orientation word of a reading: "normal" when X <= 127, else
// "left" when Y <= 127, else "right" when Z <= 127, else "inverted".
const char* accel_orientation(const accel_axes& axes);
