// The orientation accelerometer at 0x1d: a register file behind the usual
// ST sub-address protocol (the first byte of a write selects the register;
// with bit 7 set the register number advances after each byte).
//
// Identity register 0x0f reads 0x3a for the chip with 16-bit axes in
// register pairs (0x28/0x29 X, 0x2a/0x2b Y, 0x2c/0x2d Z, low byte first)
// or 0x3b for the chip with 8-bit axes (0x29 X, 0x2b Y, 0x2d Z).
#pragma once

#include <array>
#include <cstdint>

#include "testbed/i2c_bus.h"

namespace testbed {

class OrientationAccelerometer final : public I2cDevice {
 public:
  static constexpr uint8_t kIdentityRegister = 0x0f;
  static constexpr uint8_t kSixteenBitIdentity = 0x3a;
  static constexpr uint8_t kEightBitIdentity = 0x3b;

  explicit OrientationAccelerometer(uint8_t identity);

  bool start(bool read, BusClock::time_point now) override;
  bool writeByte(uint8_t byte) override;
  uint8_t readByte() override;
  void stop(BusClock::time_point now) override;

  // Sets the axis readings (raw counts).
  void setAxes(int16_t x, int16_t y, int16_t z);
  uint8_t reg(uint8_t number) const { return registers_[number & 0x7f]; }

 private:
  std::array<uint8_t, 128> registers_{};
  uint8_t identity_;
  uint8_t pointer_ = 0;
  bool autoIncrement_ = false;
  bool expectRegister_ = false;
};

}  // namespace testbed
