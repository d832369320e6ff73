#include "testbed/eeprom.h"

#include <algorithm>

namespace testbed {

namespace {
constexpr uint16_t kPageMask = Eeprom24c256::kPageBytes - 1;
}  // namespace

Eeprom24c256::Eeprom24c256(std::chrono::microseconds writeCycle) : writeCycle_(writeCycle) {
  memory_.fill(0xff);
}

bool Eeprom24c256::start(bool read, BusClock::time_point now) {
  if (busy(now)) return false;
  // A repeated start ends a write: the address it sent stays in the
  // counter, which is what a random read relies on, and data it carried is
  // abandoned (only a stop condition starts the programming).
  pageDirty_ = false;
  phase_ = read ? Phase::Reading : Phase::AddressHigh;
  return true;
}

bool Eeprom24c256::writeByte(uint8_t byte) {
  switch (phase_) {
    case Phase::AddressHigh:
      addressHigh_ = byte;
      phase_ = Phase::AddressLow;
      break;
    case Phase::AddressLow:
      counter_ = static_cast<uint16_t>(((addressHigh_ << 8) | byte) & kAddressMask);
      std::copy_n(memory_.begin() + (counter_ & ~kPageMask), kPageBytes, page_.begin());
      phase_ = Phase::Data;
      break;
    case Phase::Data:
      page_[counter_ & kPageMask] = byte;
      pageDirty_ = true;
      // The counter's low six bits roll over inside the page.
      counter_ = static_cast<uint16_t>((counter_ & ~kPageMask) | ((counter_ + 1) & kPageMask));
      break;
    case Phase::Idle:
    case Phase::Reading:
      return false;
  }
  return true;
}

uint8_t Eeprom24c256::readByte() {
  const uint8_t byte = memory_[counter_];
  counter_ = static_cast<uint16_t>((counter_ + 1) & kAddressMask);
  return byte;
}

void Eeprom24c256::stop(BusClock::time_point now) {
  if (pageDirty_) {
    std::copy(page_.begin(), page_.end(), memory_.begin() + (counter_ & ~kPageMask));
    pageDirty_ = false;
    busyUntil_ = now + writeCycle_;
  }
  phase_ = Phase::Idle;
}

void Eeprom24c256::load(const uint8_t* bytes, size_t count) {
  std::copy_n(bytes, std::min(count, kSizeBytes), memory_.begin());
}

}  // namespace testbed
