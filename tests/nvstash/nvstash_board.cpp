/*
 * Builds EEPROM images, runs the tool on a simulated board and turns the recorded bus traffic into
 * strings a test can compare. The constructor puts the EEPROM on bus 1, load() replaces its
 * contents, and nvstash() blocks until the tool has ended. completed() and refused() read the
 * board's transfer list afresh on each call and split it by result. To wait in the middle of a
 * run, waitForCompleted() has to be called from a ToolOptions callback or from another thread.
 */
#include "tests/nvstash/nvstash_board.h"

#include <linux/i2c.h>

#include <cstdio>
#include <thread>

namespace nvstash_test {

const char kWarning[] =
    "\n\n!!!!!!!!!!!!!!!!!!!!!WARNING!!!!!!!!!!!!!!!!!!!!!\n"
    "This program is intended for use on eeproms\nusing external busses such as i2c-pport.\n"
    "Do not use this on your SDRAM DIMM EEPROMS\nunless you REALLY REALLY know what you are\n"
    "doing!!! Doing so will render your SDRAM\nUSELESS and leave your system UNBOOTABLE!!!\n"
    "To disable this warning use -force\n"
    "\n\nPress  ENTER  to continue or hit Control-C NOW !!!!\n\n\n";

const char kUsageHead[] =
    "Syntax: nvstash [-r|-w|-e|-p]  -f /dev/i2c-X  ADDRESS \n\n"
    "  ADDRESS is address of i2c device eg. 0x51\n";

const char kBusList[] =
    "i2c-1\ti2c       \tkestrelm i2c bus 1                   \tI2C adapter\n"
    "i2c-2\ti2c       \tkestrelm i2c bus 2                   \tI2C adapter\n";

// The rows repeat those of kBusList behind four spaces, so a change to one text has to be made in
// the other as well.
std::string usageWithBuses() {
  return std::string(kUsageHead) + "  Installed I2C busses:\n" +
         "    i2c-1\ti2c       \tkestrelm i2c bus 1                   \tI2C adapter\n" +
         "    i2c-2\ti2c       \tkestrelm i2c bus 2                   \tI2C adapter\n";
}

testbed::Bytes inode(int32_t time, uint32_t length) {
  testbed::Bytes block(64, 0);
  // Shifting the unsigned copy spreads a negative time bit for bit: -1 becomes four 0xff bytes. A
  // length of 100 gives 64 00 00 00 (hex) at offset 4.
  const uint32_t t = static_cast<uint32_t>(time);
  for (int i = 0; i < 4; ++i) {
    block[i] = static_cast<uint8_t>(t >> (8 * i));
    block[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  return block;
}

std::string pattern(size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    // The remainder is 0 to 253, so the byte is 1 to 254. The higher state bits are used because
    // the low bits of such a generator repeat after a few steps. The same seed gives the same
    // bytes on every run.
    bytes[i] = static_cast<char>(1 + (state >> 16) % 254);
  }
  return bytes;
}

std::string describe(const testbed::I2cTransfer& t) {
  char text[64];
  if (t.request == testbed::I2cRequest::Rdwr && t.messages.size() == 1 &&
      t.messages[0].addr == testbed::Board::kEepromAddress && t.messages[0].flags == 0 &&
      t.messages[0].data.size() >= 2) {
    const testbed::Bytes& bytes = t.messages[0].data;
    // The address goes out high byte first: 00 80 and three data bytes read "write 0x0080 +3". The
    // size check above keeps both indexes in range and the subtraction from wrapping.
    snprintf(text, sizeof text, "write 0x%04x +%zu", bytes[0] << 8 | bytes[1], bytes.size() - 2);
    return text;
  }
  if (t.request == testbed::I2cRequest::Rdwr && t.messages.size() == 2 &&
      t.messages[0].addr == testbed::Board::kEepromAddress &&
      t.messages[1].addr == testbed::Board::kEepromAddress && t.messages[0].flags == 0 &&
      t.messages[0].data.size() == 2) {
    const unsigned address = t.messages[0].data[0] << 8 | t.messages[0].data[1];
    const testbed::I2cMessage& m = t.messages[1];
    // A read of any length but 64, or with further flags, falls through to the spelled-out form,
    // so it cannot pass for the expected read in a comparison.
    if (m.flags == I2C_M_RD && m.data.size() == 64) {
      snprintf(text, sizeof text, "read 0x%04x", address);
      return text;
    }
  }
  std::string spelled = "request " + std::to_string(static_cast<int>(t.request)) + ":";
  for (const testbed::I2cMessage& m : t.messages) {
    snprintf(text, sizeof text, " [addr 0x%x flags 0x%x len %zu]", m.addr, m.flags,
             m.data.size());
    spelled += text;
  }
  return spelled;
}

NvstashBoard::NvstashBoard() {
  board_.eeprom(kBus);
  board_.i2cBusList(kBusList);
}

ToolResult NvstashBoard::nvstash(const std::vector<std::string>& args, ToolOptions options) {
  return runTool(testbed::Board::systemPath("bin/i2c-nvstash"), args, options);
}

ToolResult NvstashBoard::nvstashUtc(const std::vector<std::string>& args, ToolOptions options) {
  options.env.push_back("TZ=UTC");
  return nvstash(args, options);
}

std::vector<std::string> NvstashBoard::completed() const {
  std::vector<std::string> out;
  for (const testbed::I2cTransfer& t : board_.i2cTransfers(kBus)) {
    if (t.request == testbed::I2cRequest::Rdwr && t.result >= 0) out.push_back(describe(t));
  }
  return out;
}

std::vector<testbed::I2cTransfer> NvstashBoard::refused() const {
  std::vector<testbed::I2cTransfer> out;
  for (const testbed::I2cTransfer& t : board_.i2cTransfers(kBus)) {
    if (t.request == testbed::I2cRequest::Rdwr && t.result < 0) out.push_back(t);
  }
  return out;
}

// More transfers than `count` also satisfy the wait, and a count already reached returns true
// without sleeping.
bool NvstashBoard::waitForCompleted(size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (completed().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `data` may hold at most kDataBytes (32768 - 64 = 32704), since std::copy does not check the end
// of the image.
void NvstashBoard::load(const testbed::Bytes& inodeBlock, const std::string& data) {
  testbed::Bytes all(kDeviceBytes, 0xa5);
  std::copy(inodeBlock.begin(), inodeBlock.end(), all.begin());
  std::copy(data.begin(), data.end(), all.begin() + 64);
  board_.fillEeprom(kBus, all);
}

}  // namespace nvstash_test
