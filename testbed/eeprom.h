// A 24C256 serial EEPROM as seen from its I2C pins.
//
// 32 KiB in 512 pages of 64 bytes. A write transfer carries a 2-byte memory
// address (most significant byte first; the chip has 15 address lines, so
// bit 15 is ignored) and then data; data running past the end of its page
// wraps to the start of the same page, and the page is programmed at the
// stop condition. During the programming (the write cycle, 5 ms at most by
// the datasheet) the chip acknowledges nothing, so software must poll for
// the acknowledge before its next transfer. Reads are sequential from the
// address counter and wrap from the last byte to the first.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "testbed/i2c_bus.h"

namespace testbed {

class Eeprom24c256 final : public I2cDevice {
 public:
  static constexpr size_t kSizeBytes = 32768;
  static constexpr size_t kPageBytes = 64;
  static constexpr uint16_t kAddressMask = 0x7fff;  // 15 address lines

  // An erased chip (every byte 0xff) with the given write-cycle time.
  explicit Eeprom24c256(std::chrono::microseconds writeCycle);

  // I2cDevice: start() answers false (no acknowledge) while a write cycle runs.
  bool start(bool read, BusClock::time_point now) override;
  bool writeByte(uint8_t byte) override;
  uint8_t readByte() override;
  void stop(BusClock::time_point now) override;

  void setWriteCycle(std::chrono::microseconds cycle) { writeCycle_ = cycle; }
  // True while the chip is programming at `now`.
  bool busy(BusClock::time_point now) const { return now < busyUntil_; }

  const std::array<uint8_t, kSizeBytes>& contents() const { return memory_; }
  // Copies up to kSizeBytes of `bytes` to the start of memory.
  void load(const uint8_t* bytes, size_t count);

 private:
  enum class Phase { Idle, AddressHigh, AddressLow, Data, Reading };

  std::array<uint8_t, kSizeBytes> memory_;
  std::array<uint8_t, kPageBytes> page_{};  // the page buffer being filled
  std::chrono::microseconds writeCycle_;
  BusClock::time_point busyUntil_{};
  Phase phase_ = Phase::Idle;
  uint16_t counter_ = 0;  // the address counter
  uint8_t addressHigh_ = 0;
  bool pageDirty_ = false;
};

}  // namespace testbed
