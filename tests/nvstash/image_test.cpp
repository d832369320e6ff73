// How much of an image a dump reads, from the stored length alone.
#include "tools/nvstash/image.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(NvstashImageLayout, InodeWordsLieAtTheirByteOffsets) {
  EXPECT_EQ(offsetof(eeprom_inode, time), 0u);
  EXPECT_EQ(offsetof(eeprom_inode, length), 4u);
  EXPECT_EQ(offsetof(eeprom_inode, zero), 8u);
  EXPECT_EQ(kImageDataStart, 64u);
  EXPECT_EQ(kImageDataBytes, 32704u);
}

TEST(NvstashImageDumpExtent, LengthsThatFitAreDumpedWholeWrappedOnesGiveNothingTheRestIsRefused) {
  struct Case {
    uint32_t length;
    bool fits;
    uint32_t bytes;
  };
  const Case kCases[] = {
      {0, true, 0},
      {1, true, 1},
      {100, true, 100},
      {128, true, 128},
      {32704, true, 32704},          // a full data area
      {32705, false, 0},             // one byte past the end of the device
      {0x7fffffffu, false, 0},
      {4294967231u, false, 0},       // the last length whose end does not wrap
      {4294967232u, true, 0},        // 2^32 - 64: the end address wraps to 0
      {4294967295u, true, 0},        // an erased (all 0xFF) inode
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    const image_extent extent = image_dump_extent(c.length);
    EXPECT_EQ(extent.fits, c.fits);
    EXPECT_EQ(extent.bytes, c.bytes);
  }
}

}  // namespace
