// The EEPROM access layer without a device: the address form, and the
// failures that need no adapter (so these also run on the ARM build).
#include "tools/nvstash/eeprom.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The lowest free descriptor: equal before and after a call when the call
// left nothing open.
int lowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

TEST(NvstashEepromSplitAddress, HighByteHoldsBits8To14AndAddressesWrapAt32KiB) {
  struct Case {
    unsigned address;
    uint8_t high;
    uint8_t low;
  };
  const Case kCases[] = {
      {0x0000, 0x00, 0x00}, {64, 0x00, 0x40},       {0x00ff, 0x00, 0xff},
      {0x0100, 0x01, 0x00}, {0x7fc0, 0x7f, 0xc0},   {0x7fff, 0x7f, 0xff},
      {0x8000, 0x00, 0x00}, {0x12345, 0x23, 0x45},  {0xffffffffu, 0x7f, 0xff},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address);
    uint8_t out[2] = {0xaa, 0xaa};
    eeprom_split_address(c.address, out);
    EXPECT_EQ(out[0], c.high);
    EXPECT_EQ(out[1], c.low);
  }
}

TEST(NvstashEepromOpen, MissingNodeIsReportedWithItsPathAndLeavesNothingOpen) {
  const int free_fd = lowestFreeFd();
  CaptureStderr();
  EXPECT_EQ(eeprom_open("/nonexistent/i2c-9", 0x50), 0);
  EXPECT_EQ(GetCapturedStderr(), "Error: Could not open file /nonexistent/i2c-9\n");
  EXPECT_EQ(lowestFreeFd(), free_fd);
}

TEST(NvstashEepromOpen, NodeThatIsNoAdapterFailsAtTheFunctionalityStepAndIsClosed) {
  const int free_fd = lowestFreeFd();
  CaptureStderr();
  EXPECT_EQ(eeprom_open("/dev/null", 0x50), 0);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error: Could not get the adapter functionality matrix: ", 0), 0u) << err;
  EXPECT_EQ(lowestFreeFd(), free_fd);
}

class NvstashEepromOnNoAdapter : public testing::Test {
 protected:
  void SetUp() override { fd_ = open("/dev/null", O_RDWR); ASSERT_GE(fd_, 0); }
  void TearDown() override { close(fd_); }
  int fd_ = -1;
};

TEST_F(NvstashEepromOnNoAdapter, FailedReadReportsTheCallsResultAndKeepsTheBuffer) {
  uint8_t buffer[kEepromBlockBytes];
  memset(buffer, 0x5a, sizeof buffer);
  CaptureStderr();
  EXPECT_EQ(eeprom_read_block(fd_, 0x50, 64, buffer), 1);
  EXPECT_EQ(GetCapturedStderr(), "Error: Read error:-1\n");
  for (uint8_t b : buffer) ASSERT_EQ(b, 0x5a);
}

TEST_F(NvstashEepromOnNoAdapter, FailedWriteReportsTheErrorText) {
  const uint8_t data[3] = {1, 2, 3};
  CaptureStderr();
  EXPECT_EQ(eeprom_write_block(fd_, 0x50, 64, data, sizeof data), 1);
  EXPECT_EQ(GetCapturedStderr().rfind("Error: Transaction failed: ", 0), 0u);
}

TEST(NvstashEepromWriteBlock, MoreThanOnePageIsRefusedBeforeAnyTransfer) {
  // A descriptor that is not open: any transfer attempt would print the
  // transaction message as well.
  const uint8_t data[kEepromBlockBytes + 1] = {};
  CaptureStderr();
  EXPECT_EQ(eeprom_write_block(-1, 0x50, 64, data, sizeof data), 1);
  EXPECT_EQ(GetCapturedStderr(), "Error: Block too large:\n");
}

}  // namespace
