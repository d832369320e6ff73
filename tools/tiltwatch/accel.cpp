#include "tools/tiltwatch/accel.h"

#include "tools/tiltwatch/smbus.h"

namespace {

// An axis above this counts as tilted away from the edge it stands for.
constexpr int kUprightMax = 127;

// Span of a 16-bit two's-complement value.
constexpr int kSixteenBitSpan = 0x10000;
constexpr int kSixteenBitSignBit = 0x8000;

// Reads one type-59 axis register: the byte as 0 to 255, or a negative error.
int read_axis59(int fd, uint8_t reg) {
  return read_register(fd, reg);
}

// Reads one type-58 axis, high byte first as the chip's register pairs are
// read by this probe.
int read_axis58(int fd, uint8_t high_reg, uint8_t low_reg) {
  const int high = read_register(fd, high_reg);
  const int low = read_register(fd, low_reg);
  return accel_axis58(high, low);
}

}  // namespace

bool accel_known_type(int identity) {
  return identity == kIdentityType58 || identity == kIdentityType59;
}

int accel_axis58(int high, int low) {
  if (high < 0) {
    return high;
  }
  if (low < 0) {
    return low;
  }
  const int raw = (high << 8) | low;
  return raw >= kSixteenBitSignBit ? raw - kSixteenBitSpan : raw;
}

accel_axes accel_read(int fd, int identity) {
  accel_axes axes{};
  if (identity == kIdentityType58) {
    axes.x = read_axis58(fd, kRegXHigh, kRegXLow);
    axes.y = read_axis58(fd, kRegYHigh, kRegYLow);
    axes.z = read_axis58(fd, kRegZHigh, kRegZLow);
  } else {
    axes.x = read_axis59(fd, kRegXHigh);
    axes.y = read_axis59(fd, kRegYHigh);
    axes.z = read_axis59(fd, kRegZHigh);
  }
  return axes;
}

const char* accel_orientation(const accel_axes& axes) {
  if (axes.x <= kUprightMax) {
    return "normal";
  }
  if (axes.y <= kUprightMax) {
    return "left";
  }
  if (axes.z <= kUprightMax) {
    return "right";
  }
  return "inverted";
}
