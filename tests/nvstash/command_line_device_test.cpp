// The command line of i2c-nvstash run as a process on the simulated board:
// which action each argument list selects, every message with its stream,
// the usage text, the exit statuses, and the safety prompt.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/nvstash/nvstash_board.h"

namespace nvstash_test {
namespace {

using Args = std::vector<std::string>;

class NvstashCommandLine : public NvstashBoard {};

TEST_F(NvstashCommandLine, EachArgumentListGivesItsMessagesStreamsAndStatus) {
  load(inode(0, 5), "hello");
  const std::string usage = usageWithBuses();
  const std::string W = kWarning;
  const std::string long_path = "/dev/" + std::string(40, 'x');  // 45 characters
  const std::string longest_path = "/dev/" + std::string(39, 'x');  // 44 characters
  struct Case {
    const char* name;
    Args args;
    std::string out;
    std::string err;
    int status;
  };
  const Case kCases[] = {
      {"no arguments", {}, "", W + "Error: No i2c address specified !\n" + usage, 1},
      {"-r alone", {"-r"}, "", W + "Error: No i2c address specified !\n" + usage, 1},
      {"-w with three arguments", {"-w", "-f", kAdapter},
       "", W + "Error: No i2c address specified !\n" + usage, 1},
      {"unknown action", {"-x", "-f", kAdapter, "0x50"},
       "", "Error: No action specified !\n" + usage, 1},
      {"action in capitals", {"-R", "-f", kAdapter, "0x50"},
       "", "Error: No action specified !\n" + usage, 1},
      {"version", {"-v"}, "", "nvstash v 0.4\n", 0},
      {"version whatever follows", {"-v", "-w", "-f", kAdapter, "0x50"}, "", "nvstash v 0.4\n", 0},
      {"address 0", {"-r", "-f", kAdapter, "0"}, "", W + "Error: Bad device address !\n" + usage, 1},
      {"address with no digits", {"-r", "-f", kAdapter, "zz"},
       "", W + "Error: Bad device address !\n" + usage, 1},
      {"path where the address belongs", {"-r", "0x50", "-f", kAdapter},
       "", W + "Error: Bad device address !\n" + usage, 1},
      {"no -f anywhere", {"-p", "a", "b", "0x50"}, "", W + "Error: No device specified !\n" + usage, 1},
      {"-f last", {"-p", "x", "y", "0x50", "-f"}, "", W + "Error: No device specified !\n" + usage, 1},
      {"empty path", {"-p", "-f", "", "0x50"}, "", W + "Error: No device specified !\n" + usage, 1},
      {"path of 45 characters", {"-p", "-f", long_path, "0x50"},
       "", W + "Error: Device path too long (at most 44 characters) !\n" + usage, 1},
      {"path of 44 characters is used whole", {"-p", "-f", longest_path, "0x50"},
       "", W + "Error: Could not open file " + longest_path + "\nError: Init failed !\n", 1},
      {"missing adapter", {"-p", "-f", "/dev/i2c-9", "0x50"},
       "", W + "Error: Could not open file /dev/i2c-9\nError: Init failed !\n", 1},
      {"address the adapter cannot select", {"-p", "-f", kAdapter, "0x1234"},
       "", W + "Error: Cannot communicate with slave: Invalid argument\nError: Init failed !\n", 1},
      {"dump", {"-r", "-f", kAdapter, "0x50"}, "hello", W, 0},
      {"-force dumps without the warning, address in bare hex", {"-force", "-f", kAdapter, "50"},
       "hello", "", 0},
      {"address with leading blanks and trailing text", {"-force", "-f", kAdapter, "  0X50zz"},
       "hello", "", 0},
      {"path after the address", {"-p", "x", "y", "0x50", "-f", kAdapter},
       "LEN=5,TIME=19700101000000\n", W, 0},
      {"first -f wins", {"-force", "-f", kAdapter, "0x50", "-f", "/dev/i2c-9"}, "hello", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = nvstashUtc(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(NvstashCommandLine, UsageListsTheBusesInPiecesOfAtMost99Characters) {
  const std::string long_line = std::string(150, 'b') + "\n";
  board_.i2cBusList("i2c-1\tshort\n" + long_line);
  const ToolResult r = nvstash({"-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No action specified !\n" + std::string(kUsageHead) +
                       "  Installed I2C busses:\n"
                       "    i2c-1\tshort\n" +
                       "    " + std::string(99, 'b') + "    " + std::string(51, 'b') + "\n");
}

TEST_F(NvstashCommandLine, DeviceOpenFailuresStopBeforeAnyTransfer) {
  board_.notAnAdapter("/dev/i2c-7");
  board_.refuseSelect(kBus);
  struct Case {
    const char* name;
    Args args;
    std::string err;
  };
  const Case kCases[] = {
      {"no adapter node", {"-force", "-f", "/dev/i2c-9", "0x50"},
       "Error: Could not open file /dev/i2c-9\nError: Init failed !\n"},
      {"node that is not an adapter", {"-force", "-f", "/dev/i2c-7", "0x50"},
       "Error: Could not get the adapter functionality matrix: Inappropriate ioctl for device\n"
       "Error: Init failed !\n"},
      {"address held by a driver", {"-force", "-f", kAdapter, "0x50"},
       "Error: Cannot communicate with slave: Device or resource busy\nError: Init failed !\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = nvstash(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(completed().empty());
  EXPECT_TRUE(refused().empty());
}

TEST_F(NvstashCommandLine, OpensTheAdapterChecksItAndSelectsTheAddressGivenOnce) {
  load(inode(0, 0));
  ASSERT_EQ(nvstash({"-force", "-f", kAdapter, "0x50"}).status, 0);
  const std::vector<testbed::I2cTransfer> log = board_.i2cTransfers(kBus);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].request, testbed::I2cRequest::Funcs);
  EXPECT_EQ(log[1].request, testbed::I2cRequest::Slave);
  EXPECT_EQ(log[1].argument, 0x50u);
  EXPECT_EQ(describe(log[2]), "read 0x0000");
}

}  // namespace
}  // namespace nvstash_test
