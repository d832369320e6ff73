/*
 * Answers I2C transactions from an array of 128 registers. start decides whether the next written
 * byte selects a register; the register pointer and the advance flag outlive stop, so a read
 * transaction continues where the preceding write left them. setAxes writes into the same array
 * directly, past the read-only check for bus writes.
 */
#include "testbed/orientation_accel.h"

namespace testbed {

namespace {
constexpr uint8_t kAutoIncrementBit = 0x80;
constexpr uint8_t kRegisterMask = 0x7f;
// Registers the chip owns; writes to them are ignored.
constexpr uint8_t kFirstAxisRegister = 0x28;
constexpr uint8_t kLastAxisRegister = 0x2d;
// One standard gravity lying flat, in counts of either chip.
constexpr int16_t kFlatZCounts = 64;
}  // namespace

OrientationAccelerometer::OrientationAccelerometer(uint8_t identity) : identity_(identity) {
  registers_[kIdentityRegister] = identity;
  setAxes(0, 0, kFlatZCounts);
}

bool OrientationAccelerometer::start(bool read, BusClock::time_point) {
  expectRegister_ = !read;
  return true;
}

bool OrientationAccelerometer::writeByte(uint8_t byte) {
  if (expectRegister_) {
    // 0xa8, for example, selects register 0x28 with advance on, so six reads return 0x28 to 0x2d
    // in turn.
    pointer_ = byte & kRegisterMask;
    autoIncrement_ = (byte & kAutoIncrementBit) != 0;
    expectRegister_ = false;
    return true;
  }
  const bool readOnly = pointer_ == kIdentityRegister ||
                        (pointer_ >= kFirstAxisRegister && pointer_ <= kLastAxisRegister);
  if (!readOnly) registers_[pointer_] = byte;
  // A dropped write moves the pointer too, and 0x7f is followed by 0x00.
  if (autoIncrement_) pointer_ = (pointer_ + 1) & kRegisterMask;
  return true;
}

uint8_t OrientationAccelerometer::readByte() {
  const uint8_t value = registers_[pointer_];
  if (autoIncrement_) pointer_ = (pointer_ + 1) & kRegisterMask;
  return value;
}

void OrientationAccelerometer::stop(BusClock::time_point) { expectRegister_ = false; }

void OrientationAccelerometer::setAxes(int16_t x, int16_t y, int16_t z) {
  const int16_t axes[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    const uint16_t raw = static_cast<uint16_t>(axes[i]);
    const uint8_t low = kFirstAxisRegister + 2 * i;
    // z = 64 (0x0040) gives 0x2c = 0x00 and 0x2d = 0x40 here, but 0x2c = 0x40 and 0x2d = 0x00 in
    // the other branch.
    if (identity_ == kEightBitIdentity) {
      registers_[low] = 0;
      registers_[low + 1] = static_cast<uint8_t>(raw & 0xff);
    } else {
      registers_[low] = static_cast<uint8_t>(raw & 0xff);
      registers_[low + 1] = static_cast<uint8_t>(raw >> 8);
    }
  }
}

}  // namespace testbed
