// An EEPROM in memory behind the block operations of tools/nvstash/eeprom.h,
// for fuzzing what i2c-nvstash builds on them: the stored image and the
// command line. It answers at one adapter path and one device address, can
// fail any one transfer on request, and checks every transfer the tool asks
// for: whole blocks, inside one page, inside the device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/nvstash/eeprom.h"

namespace eeprom_stub {

constexpr char kAdapterPath[] = "/dev/i2c-1";
constexpr long kDeviceAddress = 0x50;
constexpr int kNever = -1;

struct Device {
  uint8_t memory[kEepromBytes];
  // Transfers so far (reads and writes), and the one that fails (kNever: none).
  int transfers = 0;
  int fail_transfer = kNever;
  // What eeprom_open was asked for (opened: at all).
  bool opened = false;
  std::string open_path;
  long open_address = 0;
  // Highest memory address written, plus one (0: nothing written).
  unsigned written_end = 0;
};

// The device the operations work on. Reset it before each run.
Device& device();
void reset();

}  // namespace eeprom_stub
