// The stored image on the simulated 24C256: what store, dump, erase and
// print move over the bus and leave in the EEPROM, with the device's write
// cycle, injected failures and the edges of the data area.
#include <fcntl.h>
#include <linux/i2c.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/nvstash/nvstash_board.h"

namespace nvstash_test {
namespace {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

// The dump uses -force, so its stderr is expected to be empty on success, while store, erase and
// print expect the warning first. Tests that dump to check an image rely on that difference.
const Args kStore{"-w", "-f", kAdapter, "0x50"};
const Args kDump{"-force", "-f", kAdapter, "0x50"};
const Args kErase{"-e", "-f", kAdapter, "0x50"};
const Args kPrint{"-p", "-f", kAdapter, "0x50"};

// The format must contain exactly one conversion for an unsigned value. The results have to match
// the board's transfer descriptions character for character: "write 0x%04x +64" with 64 gives
// "write 0x0040 +64". Text beyond 31 characters would be cut off.
std::string hex(const char* format, unsigned value) {
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// The completed transfers of a store of `size` bytes: the inode (as empty),
// full blocks from 64 up, the last partial block (only the address when it
// is empty) while it lies inside the device, then the inode.
std::vector<std::string> storeTransfers(size_t size) {
  // For 100 bytes the list is 0x0000 +64, 0x0040 +64, 0x0080 +36, 0x0000 +64. For exactly 64 bytes
  // the third entry becomes 0x0080 +0, since a size that is a multiple of 64 still ends with an
  // empty block.
  std::vector<std::string> out{"write 0x0000 +64"};
  unsigned address = 64;
  for (size_t left = size; left >= 64; left -= 64, address += 64) {
    out.push_back(hex("write 0x%04x +64", address));
  }
  // A full data area of 32704 bytes is 511 blocks, which leaves address at 32768, the device size,
  // so the partial block is left out.
  if (address < kDeviceBytes) {
    out.push_back(hex("write 0x%04x", address) + " +" + std::to_string(size % 64));
  }
  out.push_back("write 0x0000 +64");
  return out;
}

std::vector<std::string> dumpReads(size_t bytes) {
  // The inode is read first in any case. The loop then rounds up to whole blocks: 100 bytes give
  // reads at 0x0040 and 0x0080, and 0 bytes give none.
  std::vector<std::string> out{"read 0x0000"};
  for (unsigned address = 64; address < 64 + bytes; address += 64) {
    out.push_back(hex("read 0x%04x", address));
  }
  return out;
}

// Reads a little-endian 32-bit value; offset + 3 must lie inside the bytes. The top byte is
// widened to unsigned before the shift, because a byte of 0x80 or more shifted by 24 does not fit
// a signed int.
uint32_t word(const testbed::Bytes& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// The range is half open, so region(all, 8, 64) is the 56 bytes from 8 to 63. Returning a string
// lets binary contents be compared directly with the test data.
std::string region(const testbed::Bytes& bytes, size_t from, size_t to) {
  return std::string(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

class NvstashStore : public NvstashBoard {
 protected:
  // A used device: an old inode, and 0xA5 in every other byte.
  const testbed::Bytes old_inode_ = inode(1234, 99);
  void SetUp() override { load(old_inode_); }
};

// The sizes lie around the block limits: nothing, a lone byte, one less than a block, a whole
// block, one more, two blocks, and 15 blocks with 40 bytes over.
TEST_F(NvstashStore, WritesWholeBlocksFromAddress64ThenTheInodeWithLengthAndTime) {
  for (size_t size : {0, 1, 63, 64, 65, 128, 1000}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    // Each size starts again from the old image and a cleared log; otherwise the filler check
    // would meet data from the previous size, and completed() would include its transfers.
    load(old_inode_);
    board_.clearI2cTransfers();
    const std::string data = pattern(size, static_cast<unsigned>(size));
    ToolOptions options;
    options.stdinText = data;
    // The tool takes the time stamp itself, so the test cannot know the exact second. It brackets
    // the run with two clock readings and accepts a stored time between them, both ends included.
    const time_t before = time(nullptr);
    const ToolResult r = nvstash(kStore, options);
    const time_t after = time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kWarning);
    EXPECT_EQ(completed(), storeTransfers(size));
    // Refusals are expected here, because the device does not acknowledge during its write cycle.
    // They must carry ENXIO, the error that is polled through; another one would mean a real
    // fault.
    for (const testbed::I2cTransfer& t : refused()) EXPECT_EQ(t.error, ENXIO);

    const testbed::Bytes all = contents();
    EXPECT_GE(static_cast<int32_t>(word(all, 0)), before);
    EXPECT_LE(static_cast<int32_t>(word(all, 0)), after);
    EXPECT_EQ(word(all, 4), size);
    // Apart from time and length the inode block is written as zeros, so nothing of the old inode
    // survives in it.
    EXPECT_EQ(region(all, 8, 64), std::string(56, '\0'));
    EXPECT_EQ(region(all, 64, 64 + size), data);
    // For 1 byte this covers 65 up to the end of the device: the last block is sent at its real
    // length and not padded to 64.
    EXPECT_EQ(region(all, 64 + size, kDeviceBytes), std::string(kDeviceBytes - 64 - size, '\xa5'))
        << "a store writes only its own bytes";
  }
}

TEST_F(NvstashStore, FullDataAreaWithTheWriteCycleIsStoredAndDumpedBackIdentically) {
  const std::string data = pattern(kDataBytes, 7);
  ToolOptions options;
  options.stdinText = data;
  const ToolResult r = nvstash(kStore, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWarning);
  // 511 blocks end exactly at the end of the device; the address after it
  // would wrap to 0, so there is no empty last block.
  EXPECT_EQ(completed(), storeTransfers(kDataBytes));
  // The device refused transfers during its write cycles, and each refusal
  // was polled through.
  EXPECT_FALSE(refused().empty());
  for (const testbed::I2cTransfer& t : refused()) ASSERT_EQ(t.error, ENXIO);
  EXPECT_EQ(word(contents(), 4), kDataBytes);

  const ToolResult dump = nvstash(kDump);
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.err, "");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 32704 bytes.
  EXPECT_TRUE(dump.out == data) << "the dump differs from what was stored";
}

// I2C_FUNC_NOSTART tells that an adapter can join several messages without a new start. The store
// must not depend on it, so the same transfers and the same image are expected with the bit and
// without it.
TEST_F(NvstashStore, EachPageWriteIsOneMessageAndWorksWithOrWithoutNostart) {
  struct Case {
    const char* name;
    unsigned long functions;
  };
  const Case kCases[] = {
      {"adapter without I2C_FUNC_NOSTART", testbed::Board::kDefaultI2cFunctionality},
      {"adapter with I2C_FUNC_NOSTART",
       testbed::Board::kDefaultI2cFunctionality | I2C_FUNC_NOSTART},
  };
  const std::string data = pattern(100, 9);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    load(old_inode_);
    board_.i2cFunctionality(kBus, c.functions);
    board_.clearI2cTransfers();
    ToolOptions options;
    options.stdinText = data;
    const ToolResult r = nvstash(kStore, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kWarning);
    EXPECT_EQ(completed(), storeTransfers(data.size()));
    // On the wire: start, device address, address high, address low, the
    // data, stop; nothing the adapter would have to join.
    for (const testbed::I2cTransfer& t : board_.i2cTransfers(kBus)) {
      // The log also holds the functionality query, the address selection and the attempts refused
      // during write cycles; none of these is a finished page write.
      if (t.request != testbed::I2cRequest::Rdwr || t.result < 0) continue;
      // One message per transfer means that the memory address and the data travel together, with
      // no second start between them.
      ASSERT_EQ(t.messages.size(), 1u);
      const testbed::Bytes& wire = t.messages[0].data;
      // The first two bytes are the memory address, high byte first, so 0x00 0x40 picks the first
      // data block. Its payload begins at index 2.
      if (wire[0] == 0x00 && wire[1] == 0x40) {
        EXPECT_EQ(region(wire, 2, wire.size()), data.substr(0, 64));
      }
    }
    EXPECT_EQ(region(contents(), 64, 64 + data.size()), data);
    const ToolResult dump = nvstash(kDump);
    EXPECT_EQ(dump.status, 0);
    EXPECT_TRUE(dump.out == data);
  }
}

// The sizes are one byte over the limit and far over it. To refuse either with no write at all,
// the tool must find out that the input is too long before it writes the empty inode.
TEST_F(NvstashStore, InputLargerThanTheDataAreaIsRefusedWithNothingWritten) {
  // A file stored before, by the tool itself.
  ToolOptions hello;
  hello.stdinText = "hello";
  ASSERT_EQ(nvstash(kStore, hello).status, 0);
  const testbed::Bytes before = contents();
  for (size_t size : {kDataBytes + 1, size_t{40000}}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    board_.clearI2cTransfers();
    ToolOptions options;
    options.stdinText = pattern(size, 3);
    const ToolResult r = nvstash(kStore, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              std::string(kWarning) + "Error: Input is larger than the data area (32704 bytes)\n");
    EXPECT_EQ(completed(), std::vector<std::string>{});
    // Completed and refused lists are both empty, so the old image was not put at risk even by a
    // failed attempt.
    EXPECT_TRUE(refused().empty()) << "not a single write was tried";
    EXPECT_TRUE(contents() == before) << "the EEPROM changed";
    const ToolResult dump = nvstash(kDump);
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out, "hello");
  }
}

// A directory opens for reading, but read() on it fails with EISDIR. Taken for an end of file,
// that failure would replace the old image with an empty one.
TEST_F(NvstashStore, UnreadableInputIsAnErrorNotAShortImage) {
  const int directory = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  ToolOptions options;
  options.in = Stream::kFd;
  options.stdinFd = directory;
  const ToolResult r = nvstash(kStore, options);
  close(directory);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kWarning) + "Error: Could not read standard input: Is a directory\n");
  EXPECT_TRUE(completed().empty());
  // The old inode is still in place, so the input is read before the inode is cleared.
  const testbed::Bytes all = contents();
  EXPECT_EQ(testbed::Bytes(all.begin(), all.begin() + 64), old_inode_);
}

// A store that fails once it has begun writing leaves an image that dumps
// as empty: never the old length over data that are partly new.
class NvstashStoreFailure : public NvstashBoard {
 protected:
  // Its 300 bytes differ in length from each new image, so a stored length of 300, 0 or the new
  // size tells the old, emptied and finished states apart.
  const std::string old_ = pattern(300, 21);
  void SetUp() override { load(inode(1234, 300), old_); }
};

TEST_F(NvstashStoreFailure, FailedTransferLeavesAnImageThatDumpsEmpty) {
  // 1000 bytes: the empty inode, 16 data blocks (15 whole ones and 40
  // bytes), the inode.
  const std::string data = pattern(1000, 4);
  struct Case {
    const char* name;
    // This is also the index of the transfer that fails: 0 is the opening inode write, 1 to 16 are
    // the data blocks, 17 is the closing inode write.
    unsigned completedBefore;  // transfers of the store that go through
    const char* message;
    bool oldFileKept;
  };
  const Case kCases[] = {
      {"the first inode write", 0, "Inode write failed\n", true},
      {"the first data block", 1, "Block write failed\n", false},
      {"a middle data block", 8, "Block write failed\n", false},
      {"the last data block", 16, "Block write failed\n", false},
      {"the last inode write", 17, "Inode write failed\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    load(inode(1234, 300), old_);
    board_.clearI2cTransfers();
    // The given number of transfers goes through and then a single one fails with EIO. That error
    // is not polled, so one failure ends the store, and none is left to disturb the dump below.
    board_.failTransfersAfter(kBus, c.completedBefore, 1, EIO);
    ToolOptions options;
    options.stdinText = data;
    const ToolResult r = nvstash(kStore, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kWarning) + "Error: Transaction failed: Input/output error\n" +
                         c.message);
    const std::vector<std::string> all = storeTransfers(data.size());
    // Ties the table to the transfer list: with 18 entries, 17 means the last one, and the
    // iterator arithmetic below stays in range.
    ASSERT_EQ(all.size(), 18u);
    EXPECT_EQ(completed(), std::vector<std::string>(all.begin(), all.begin() + c.completedBefore))
        << "nothing is tried after the failure";
    // Once the opening inode write is through, the length is 0 until the closing one. That order
    // keeps a half-written store from dumping the old length over new data.
    EXPECT_EQ(word(contents(), 4), c.oldFileKept ? 300u : 0u);

    const ToolResult dump = nvstash(kDump);
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.err, "");
    EXPECT_TRUE(dump.out == (c.oldFileKept ? old_ : std::string()))
        << "dumped " << dump.out.size() << " bytes";
  }
}

// 8100 bytes are 126 whole blocks and 36 bytes, so 128 completed transfers means that only the
// closing inode write is left. SIGKILL cannot be caught, so those rows hold by the order of the
// writes alone, without any cleanup by the tool.
TEST_F(NvstashStoreFailure, InterruptedStoreDumpsEmptyOrAsTheOldFileNeverAMix) {
  // 8100 bytes: the empty inode, 127 data blocks, the inode; 129 write
  // cycles of 5 ms.
  const std::string data = pattern(8100, 5);
  struct Case {
    int signal;
    size_t completedBefore;  // the signal comes once this many are done
  };
  const Case kCases[] = {
      {SIGINT, 0},  {SIGINT, 1},  {SIGINT, 64},  {SIGINT, 128},
      {SIGKILL, 0}, {SIGKILL, 1}, {SIGKILL, 64}, {SIGKILL, 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << strsignal(c.signal) << " after " << c.completedBefore);
    load(inode(1234, 300), old_);
    board_.clearI2cTransfers();
    ToolOptions options;
    options.stdinText = data;
    // The callback runs once the tool has its whole input. It waits for the board to count the
    // wanted transfers and then sends the signal, so the point of interruption follows the bus and
    // not a guessed delay.
    options.afterInputClosed = [&](pid_t pid) {
      EXPECT_TRUE(waitForCompleted(c.completedBefore));
      kill(pid, c.signal);
    };
    const ToolResult r = nvstash(kStore, options);
    // Both endings are allowed: at 128 the last write may finish and the tool exit before the
    // signal reaches it.
    EXPECT_TRUE(r.signal == c.signal || r.status == 0) << "status " << r.status;
    // What the store got done decides what the image must be: nothing
    // written, the old file; the last inode written (the signal came after
    // it, or never reached a store that had finished), the new file;
    // anything in between, an empty one.
    const std::vector<std::string> done = completed();
    // The expected image comes from the transfers that really completed, since the store may get
    // further between the count and the signal. With a count of 0, for instance, the first inode
    // write may or may not have happened.
    const std::string expected =
        done.empty() ? old_ : done == storeTransfers(data.size()) ? data : std::string();
    // When the callback waited for at least one transfer, the branch for the untouched old file
    // must not be the one taken.
    if (c.completedBefore > 0) {
      EXPECT_FALSE(done.empty());
    }
    const ToolResult dump = nvstash(kDump);
    EXPECT_EQ(dump.status, 0);
    EXPECT_TRUE(dump.out == expected) << "dumped " << dump.out.size() << " bytes, expected "
                                      << expected.size() << " after " << done.size()
                                      << " transfers";
  }
}

class NvstashDump : public NvstashBoard {};

// The end address is 64 plus the length in 32 bits. 4294967232 wraps it to 0 and 4294967295 to 63,
// both below the start of the data, so these lengths dump as empty instead of being refused.
TEST_F(NvstashDump, ReadsWholeBlocksUpToTheStoredLengthAndWritesOnlyThoseBytes) {
  const std::string data = pattern(300, 11);
  struct Case {
    const char* name;
    uint32_t length;
    size_t bytes;
  };
  const Case kCases[] = {
      {"empty image", 0, 0},
      {"one partial block", 1, 1},
      {"a block and a part", 100, 100},
      {"two whole blocks", 128, 128},
      {"five blocks", 300, 300},
      {"end address wraps to 0", 4294967232u, 0},
      {"end address wraps to 63", 4294967295u, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    load(inode(0, c.length), data);
    board_.clearI2cTransfers();
    const ToolResult r = nvstash(kDump);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The reads cover whole blocks but the output stops at the length: 100 bytes take two block
    // reads, and the last 28 bytes read are dropped.
    EXPECT_EQ(r.out, data.substr(0, c.bytes));
    EXPECT_EQ(completed(), dumpReads(c.bytes));
  }
}

// The stored length reads as 4294967295, the case above whose end wraps to 63, so a blank device
// counts as an empty image and not as an error.
TEST_F(NvstashDump, ErasedDeviceDumpsNothing) {
  const ToolResult r = nvstash(kDump);  // every byte 0xFF
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(completed(), dumpReads(0));
}

TEST_F(NvstashDump, LengthPastTheEndOfTheDeviceIsRefusedWithoutReadingData) {
  // 32705 is the first length too large. 4294967231 puts the end at 4294967295, the highest value
  // that does not wrap, so it is refused while a length one greater dumps as empty.
  for (uint32_t length : {32705u, 40000u, 4294967231u}) {
    SCOPED_TRACE(length);
    load(inode(0, length));
    board_.clearI2cTransfers();
    const ToolResult r = nvstash(kDump);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Stored length " + std::to_string(length) +
                         " is larger than the data area (32704 bytes)\n");
    EXPECT_EQ(completed(), dumpReads(0));
  }
}

TEST_F(NvstashDump, FailedInodeReadFailsTheDumpWithNoOutput) {
  load(inode(0, 5), "hello");
  // The next transfer is the inode read. Its failure prints the read error alone, whereas a failed
  // data block adds "Block read failed".
  board_.failTransfers(kBus, 1, EIO);
  const ToolResult r = nvstash(kDump);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Read error:-1\n");
}

TEST_F(NvstashDump, FailedBlockReadEndsTheDumpAfterWhatWasWritten) {
  const std::string data = pattern(kDataBytes, 13);
  load(inode(0, kDataBytes), data);
  ToolOptions options;
  // The dump is held up writing its output, well past the inode; the next
  // block read fails.
  options.whenOutputFull = [&] { board_.failTransfers(kBus, 1, EIO); };
  const ToolResult r = nvstash(kDump, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Read error:-1\nBlock read failed\n");
  EXPECT_GT(r.out.size(), 0u);
  EXPECT_LT(r.out.size(), data.size());
  // Blocks read before the failure were already passed on, so the output is a correct beginning of
  // the data cut at a block boundary. The exit status is what tells a caller that it is
  // incomplete.
  EXPECT_EQ(r.out.size() % 64, 0u);
  EXPECT_EQ(r.out, data.substr(0, r.out.size()));
}

TEST_F(NvstashDump, OutputThatCannotBeWrittenFailsTheDump) {
  load(inode(0, 5), "hello");
  // /dev/full opens normally and fails writes with ENOSPC, so the bus side of this dump succeeds
  // and the lost output alone has to make the status 1.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ToolOptions options;
  options.out = Stream::kFd;
  options.stdoutFd = full;
  const ToolResult r = nvstash(kDump, options);
  close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Could not write standard output: No space left on device\n");
}

class NvstashErase : public NvstashBoard {};

TEST_F(NvstashErase, ZeroesEveryBlockInodeIncludedAndThePrintShowsTheEpoch) {
  load(inode(1700000000, 5), "hello");
  const ToolResult r = nvstash(kErase);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kWarning);
  std::vector<std::string> expected;
  // 32768 / 64 gives 512 writes, from 0x0000 to 0x7fc0. The inode block comes first, so an erase
  // that stops later already dumps as empty.
  for (unsigned address = 0; address < kDeviceBytes; address += 64) {
    expected.push_back(hex("write 0x%04x +64", address));
  }
  EXPECT_EQ(completed(), expected);
  EXPECT_EQ(contents(), testbed::Bytes(kDeviceBytes, 0));

  // An inode of zeros means length 0 and time 0, which is 1970-01-01 00:00:00 in UTC.
  const ToolResult print = nvstashUtc(kPrint);
  EXPECT_EQ(print.status, 0);
  EXPECT_EQ(print.out, "LEN=0,TIME=19700101000000\n");
}

TEST_F(NvstashErase, StopsAtTheFirstFailedBlockAndSaysSo) {
  load(inode(1700000000, 5), "hello");
  const testbed::Bytes before = contents();
  // The first transfer is the inode block. As it fails with EIO and nothing follows, the old image
  // must remain complete.
  board_.failTransfers(kBus, 1, EIO);
  const ToolResult r = nvstash(kErase);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kWarning) +
                       "Error: Transaction failed: Input/output error\nBlock write failed\n");
  EXPECT_TRUE(completed().empty());
  EXPECT_EQ(contents(), before);
}

class NvstashPrint : public NvstashBoard {};

// The same 32 bits that a dump treats as an unsigned length are printed signed here: 0xFFFFFFFF
// shows as -1, and as a time it is one second before the epoch.
TEST_F(NvstashPrint, ShowsTheLengthSignedAndTheTimeInTheLocalZone) {
  struct Case {
    const char* name;
    testbed::Bytes block;  // empty: the erased device as it is
    // Handed to the tool through its environment. In POSIX zone strings a negative offset lies
    // east of UTC, so EET-2 turns time 0 into 02:00:00.
    const char* zone;
    std::string out;
  };
  const Case kCases[] = {
      {"after an erase", inode(0, 0), "TZ=UTC", "LEN=0,TIME=19700101000000\n"},
      {"all bytes 0xFF", {}, "TZ=UTC", "LEN=-1,TIME=19691231235959\n"},
      {"a store", inode(1700000000, 1234), "TZ=UTC", "LEN=1234,TIME=20231114221320\n"},
      {"the extremes", inode(INT32_MIN, 0x80000000u), "TZ=UTC",
       "LEN=-2147483648,TIME=19011213204552\n"},
      {"two hours east", inode(0, 7), "TZ=EET-2", "LEN=7,TIME=19700101020000\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.block.empty()) {
      // The fill is explicit because the row before left its own image on the board.
      board_.fillEeprom(kBus, testbed::Bytes(kDeviceBytes, 0xff));
    } else {
      load(c.block);
    }
    board_.clearI2cTransfers();
    ToolOptions options;
    options.env.push_back(c.zone);
    const ToolResult r = nvstash(kPrint, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kWarning);
    // Printing needs the inode alone, so a stored length of 1234 causes no data reads.
    EXPECT_EQ(completed(), dumpReads(0));
  }
}

// The stored record holds 1234 and a time in 2023, so the zeros in the output show that none of it
// was used. A caller has to go by the exit status, because the line looks the same as after an
// erase.
TEST_F(NvstashPrint, FailedInodeReadStillPrintsTheZeroRecordButFails) {
  load(inode(1700000000, 1234));
  board_.failTransfers(kBus, 1, EIO);
  const ToolResult r = nvstashUtc(kPrint);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "LEN=0,TIME=19700101000000\n");
  EXPECT_EQ(r.err, std::string(kWarning) + "Error: Read error:-1\n");
}

}  // namespace
}  // namespace nvstash_test
