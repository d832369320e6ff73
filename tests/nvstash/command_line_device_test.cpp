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

// Each row is one run against the same stored image, the 5 bytes "hello" with time 0, so a dump
// row prints hello and a print row gives LEN=5. The address is taken from the fourth argument: `-r
// 0x50 -f` followed by the adapter therefore reports a bad address, and `-p a b 0x50` gets past
// the address and fails for want of a device. With fewer than four arguments a known action stops
// at the missing address, even when the device is missing too.
TEST_F(NvstashCommandLine, EachArgumentListGivesItsMessagesStreamsAndStatus) {
  load(inode(0, 5), "hello");
  const std::string usage = usageWithBuses();
  // The warning leads the expected stderr of the recognised actions other than -force and -v, and
  // of the run without arguments. An unknown action is turned down before the warning is printed,
  // so its rows begin with the error.
  const std::string W = kWarning;
  // The pair sits on both sides of the path limit: "/dev/" takes 5 characters, so 40 more give 45,
  // which is refused before an open is tried, and 39 more give 44, which reaches the open and must
  // appear uncut in its message.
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
    // The zone is fixed because the print row expects time 0 as 19700101000000, which another
    // local zone would shift.
    const ToolResult r = nvstashUtc(c.args);
    EXPECT_EQ(r.status, c.status);
    // Both streams are compared whole and apart, so a message sent to the wrong one fails the row.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The second bus line has 150 characters before its newline, so it is printed as 99 and then 51.
// Each piece gets its own four-space indent, and no newline is added between them, which puts the
// second indent in the middle of the output line.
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

// The rows fail at three successive steps: opening the node, asking for its functionality, and
// selecting the address. They use -force, so stderr holds the errors without the warning in front.
TEST_F(NvstashCommandLine, DeviceOpenFailuresStopBeforeAnyTransfer) {
  board_.notAnAdapter("/dev/i2c-7");
  // This makes selecting an address on kBus fail as busy; the first two rows stop before that
  // step, so the setting matters to the last row alone.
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
  // Refused transfers are checked as well as completed ones, since an attempt that failed would
  // show up in the second list.
  EXPECT_TRUE(completed().empty());
  EXPECT_TRUE(refused().empty());
}

// The image is empty so that the dump needs a single transfer, the inode read. The log then has
// exactly three entries in a fixed order, and a repeated query or selection would change the
// count.
TEST_F(NvstashCommandLine, OpensTheAdapterChecksItAndSelectsTheAddressGivenOnce) {
  load(inode(0, 0));
  ASSERT_EQ(nvstash({"-force", "-f", kAdapter, "0x50"}).status, 0);
  const std::vector<testbed::I2cTransfer> log = board_.i2cTransfers(kBus);
  // This has to stop the test on failure, because the lines below index entries 0 to 2.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].request, testbed::I2cRequest::Funcs);
  EXPECT_EQ(log[1].request, testbed::I2cRequest::Slave);
  EXPECT_EQ(log[1].argument, 0x50u);
  EXPECT_EQ(describe(log[2]), "read 0x0000");
}

// The safety prompt asks the user at the controlling terminal and never
// takes a byte of the data.
class NvstashSafetyPrompt : public NvstashBoard {
 protected:
  // The data area as stored, and the inode's length, must be `data`.
  void expectStored(const std::string& data) {
    // The length is stored little-endian in bytes 4 to 7 of the 64-byte inode block, and the data
    // begin at offset 64. For the 35-byte input of the redirected file test, byte 4 is 0x23 and
    // bytes 5 to 7 are 0. Bytes after the data are not examined here.
    const testbed::Bytes all = contents();
    const testbed::Bytes header(all.begin(), all.begin() + 64);
    EXPECT_EQ(header[4] | header[5] << 8 | header[6] << 16 | header[7] << 24,
              static_cast<int>(data.size()));
    EXPECT_EQ(std::string(all.begin() + 64, all.begin() + 64 + static_cast<long>(data.size())),
              data);
  }
  // The list leaves out -force, so a run with it prints the warning and goes through the prompt.
  const Args store_{"-w", "-f", kAdapter, "0x50"};
};

// If the prompt took its answer from standard input, the leading "S" or the whole first line would
// be missing from the stored image.
TEST_F(NvstashSafetyPrompt, FileRedirectedIntoTheStoreIsStoredWholeFirstByteIncluded) {
  char path[] = "/tmp/nvstash-input-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Once unlinked, the file lives as long as a descriptor to it is open, so an early return from a
  // failed assertion leaves no file in /tmp.
  unlink(path);
  const std::string data = "SN=KM-000123\nMAC=02:00:00:00:00:01\n";
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Writing moved the file offset to the end, and a tool that inherits the descriptor shares that
  // offset; without the rewind it would find no input.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ToolOptions options;
  options.in = Stream::kFd;
  options.stdinFd = fd;
  const ToolResult r = nvstash(store_, options);
  close(fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWarning);
  expectStored(data);
}

// The options leave the terminal setting at its default, so there is nobody to ask. The run must
// neither hang nor use "x" as the answer.
TEST_F(NvstashSafetyPrompt, WithoutAControllingTerminalTheRunGoesOnAndStoresThePipeWhole) {
  const std::string data = "xyz";
  ToolOptions options;
  options.stdinText = data;
  const ToolResult r = nvstash(store_, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWarning);
  expectStored(data);
}

// Two separate inputs are open at once: the typed line must end up as the answer, and the 10 piped
// bytes as the image.
TEST_F(NvstashSafetyPrompt, AnswerComesFromTheTerminalWhileTheDataComeThroughThePipe) {
  ToolOptions options;
  options.terminal = true;
  options.typed = "ok, go ahead\n";
  options.stdinText = "piped data";
  const ToolResult r = nvstash(store_, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWarning);
  expectStored("piped data");
}

TEST_F(NvstashSafetyPrompt, AtTheTerminalTheWholeAnswerLineIsConsumedAndTheRestStored) {
  ToolOptions options;
  options.terminal = true;
  options.in = Stream::kTerminal;
  // Terminal and data share one stream here. The answer takes "yes" with its newline, the next 23
  // bytes are the data, and \x04 (Ctrl-D) at the start of a line ends the input; without it the
  // store would keep waiting for more.
  options.typed = "yes\nfirst line\nsecond line\n\x04";
  const ToolResult r = nvstash(store_, options);
  EXPECT_EQ(r.status, 0);
  expectStored("first line\nsecond line\n");
}

TEST_F(NvstashSafetyPrompt, EndOfInputAtTheTerminalLetsTheRunGoOn) {
  load(inode(0, 2), "ok");
  ToolOptions options;
  options.terminal = true;
  // Ctrl-D with nothing typed before it gives the prompt an end of file in place of an answer,
  // which must count as neither a refusal nor an error.
  options.typed = "\x04";
  const ToolResult r = nvstash({"-r", "-f", kAdapter, "0x50"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok");
}

// A lone -w would fail for its missing address, yet after 1.5 seconds stderr must still hold
// nothing but the warning, so the prompt comes before the argument checks.
TEST_F(NvstashSafetyPrompt, WaitsForTheAnswerBeforeAnyOtherCheckOrTransfer) {
  ToolOptions options;
  options.terminal = true;  // nobody types
  options.timeout = std::chrono::milliseconds(1500);
  for (const Args& args : {Args{"-w"}, store_}) {
    SCOPED_TRACE(args.size());
    const ToolResult r = nvstash(args, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.err, kWarning);
  }
  // The log also records the functionality query and the address selection, so an empty one shows
  // that the adapter was not even queried.
  EXPECT_TRUE(board_.i2cTransfers(kBus).empty());
}

// The terminal is as silent as in the test above, so a prompt would run into the 5-second limit
// and show as timedOut.
TEST_F(NvstashSafetyPrompt, ForceNeitherWarnsNorWaits) {
  load(inode(0, 2), "ok");
  ToolOptions options;
  options.terminal = true;  // nobody types
  options.timeout = std::chrono::milliseconds(5000);
  const ToolResult r = nvstash({"-force", "-f", kAdapter, "0x50"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok");
  EXPECT_EQ(r.err, "");
}

// A standard stream that is closed when the tool starts must not become the
// adapter's descriptor.
TEST_F(NvstashCommandLine, ClosedStandardStreamsAreNeverTakenByTheDevice) {
  // open() returns the lowest free descriptor, so with 0 or 1 closed the adapter could land there.
  // Reads of standard input, or the dump's own output, would then go to the bus.
  load(inode(0, 5), "hello");
  const testbed::Bytes before = contents();
  ToolOptions no_stdin;
  no_stdin.in = Stream::kClosed;
  const ToolResult dump = nvstash({"-force", "-f", kAdapter, "0x50"}, no_stdin);
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.out, "hello");
  EXPECT_EQ(dump.err, "");

  ToolOptions no_stdout;
  no_stdout.out = Stream::kClosed;
  const ToolResult quiet = nvstash({"-force", "-f", kAdapter, "0x50"}, no_stdout);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(contents(), before);
  // rfind with position 0 matches at the start of the string only, so each completed transfer must
  // be a read. Dumped text that went to the adapter would be a write.
  for (const std::string& t : completed()) EXPECT_EQ(t.rfind("read ", 0), 0u) << t;

  // With nothing to read the store keeps an empty image.
  const ToolResult store = nvstash({"-w", "-f", kAdapter, "0x50"}, no_stdin);
  EXPECT_EQ(store.status, 0);
  // Byte 4 is the low byte of the stored length. It was 5 from the loaded image, so 0 shows that
  // the store did write its inode.
  EXPECT_EQ(contents()[4], 0);
}

}  // namespace
}  // namespace nvstash_test
