// What the i2c-nvstash device tests share: the board, the texts the tool
// prints, and a short form of the bus transfers it made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/testbed.h"
#include "tests/nvstash/tool_process.h"

namespace nvstash_test {

constexpr int kBus = 1;
constexpr char kAdapter[] = "/dev/i2c-1";
constexpr size_t kDeviceBytes = 32768;
constexpr size_t kDataBytes = 32704;

// The five texts of the safety warning, as they reach standard error.
extern const char kWarning[];
// The two fixed lines of the usage text.
extern const char kUsageHead[];

// The bus list the board shows, and the usage text that lists it.
extern const char kBusList[];
std::string usageWithBuses();

// The 64-byte inode for `time` and `length`, little-endian, zero-padded.
testbed::Bytes inode(int32_t time, uint32_t length);
// `count` bytes that differ from their neighbours and from 0x00 and 0xff.
std::string pattern(size_t count, unsigned seed = 1);

// A completed I2C_RDWR transfer in short form: "read 0x0040" for the
// EEPROM's random read of 64 bytes, "write 0x0080 +3" for a write of one
// message, three data bytes behind the address; anything of another shape
// (two messages joined with I2C_M_NOSTART among them) is spelled out.
std::string describe(const testbed::I2cTransfer& transfer);

// A kestrelm board with the EEPROM on bus 1 (5 ms write cycle) and the bus
// list, and the tool run on it in a session of its own.
class NvstashBoard : public testing::Test {
 protected:
  NvstashBoard();

  ToolResult nvstash(const std::vector<std::string>& args, ToolOptions options = {});
  // The same with the time zone set to UTC.
  ToolResult nvstashUtc(const std::vector<std::string>& args, ToolOptions options = {});

  // The completed I2C_RDWR transfers on bus 1 so far, in short form.
  std::vector<std::string> completed() const;
  // The refused I2C_RDWR attempts on bus 1 so far (failed ioctls).
  std::vector<testbed::I2cTransfer> refused() const;
  // Waits (up to 10 s) until `count` transfers have completed; false if not.
  bool waitForCompleted(size_t count) const;
  testbed::Bytes contents() const { return board_.eepromContents(kBus); }
  // Fills the whole EEPROM: `inodeBlock` at 0, then `data`, then 0xA5.
  void load(const testbed::Bytes& inodeBlock, const std::string& data = "");

  testbed::Board board_;
};

}  // namespace nvstash_test
