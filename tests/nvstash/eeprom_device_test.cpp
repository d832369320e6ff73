// Transfers the EEPROM refuses: polled through while it finishes a write
// cycle, for a bounded time, and never retried for a real error.
#include <cerrno>
#include <string>
#include <vector>

#include "tests/nvstash/nvstash_board.h"

namespace nvstash_test {
namespace {

using Args = std::vector<std::string>;

const Args kDump{"-force", "-f", kAdapter, "0x50"};
const Args kErase{"-e", "-f", kAdapter, "0x50"};

class NvstashAcknowledgePolling : public NvstashBoard {};

TEST_F(NvstashAcknowledgePolling, ATransferRefusedOnceIsRetriedAndTheCommandSucceeds) {
  load(inode(0, 5), "hello");
  board_.failTransfers(kBus, 1);  // no acknowledge, as during a write cycle
  const ToolResult r = nvstash(kDump);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(refused().size(), 1u);
  EXPECT_EQ(completed(), (std::vector<std::string>{"read 0x0000", "read 0x0040"}));
}

TEST_F(NvstashAcknowledgePolling, RealErrorsAreReportedAtOnce) {
  load(inode(0, 5), "hello");
  for (int error : {EIO, ETIMEDOUT, EINVAL}) {
    SCOPED_TRACE(error);
    board_.clearI2cTransfers();
    board_.failTransfers(kBus, 1, error);
    const ToolResult r = nvstash(kDump);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Read error:-1\n");
    EXPECT_EQ(refused().size(), 1u);
  }
}

TEST_F(NvstashAcknowledgePolling, ADeviceThatStaysSilentFailsAfterABoundedWait) {
  load(inode(0, 5), "hello");
  board_.failTransfers(kBus, 1000000);
  const ToolResult read = nvstash(kDump);
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "Error: Read error:-1\n");
  const size_t attempts = refused().size();
  // Polled more than once, then given up after about 25 ms: a few hundred
  // attempts at most with the pauses between them, not the million the
  // device would refuse.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 1000u);
  board_.failTransfers(kBus, 0);
}

TEST_F(NvstashAcknowledgePolling, AWriteCycleLongerThanTheLimitFailsTheNextWrite) {
  load(inode(0, 5), "hello");
  board_.eepromWriteCycle(std::chrono::seconds(10));  // far past the 25 ms limit
  const testbed::Bytes before = contents();
  const ToolResult r = nvstash(kErase);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kWarning) +
                       "Error: Transaction failed: No such device or address\n"
                       "Block write failed\n");
  EXPECT_EQ(completed(), std::vector<std::string>{"write 0x0000 +64"});
  EXPECT_GE(refused().size(), 2u);
  EXPECT_LE(refused().size(), 1000u);
  testbed::Bytes expected = before;
  std::fill(expected.begin(), expected.begin() + 64, 0);
  EXPECT_EQ(contents(), expected) << "only the first block is erased";
}

}  // namespace
}  // namespace nvstash_test
