// The orientation probe as a program on the simulated board, judged by its
// standard output, standard error and exit status, and by what went over
// the I2C bus.
#include <errno.h>
#include <signal.h>

#include <linux/i2c.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kBus = 2;
constexpr uint8_t kType58 = 0x3a;
constexpr uint8_t kType59 = 0x3b;
// The probe's reading period in loop mode.
constexpr milliseconds kPeriod{2000};
// A single reading takes a few milliseconds; this leaves room for a slow
// sanitizer build while still telling "at once" from "after the period".
constexpr milliseconds kPrompt{1800};

std::string tool() { return testbed::Board::systemPath("bin/tiltwatch"); }

std::string notFound(const std::string& bus) { return "Accelerometer not found " + bus + "\n"; }

std::string missingBoth(const std::string& bus) {
  return "Error: Could not open file `/dev/i2c-" + bus + "' or `/dev/i2c/" + bus +
         "': No such file or directory\n";
}

// A device path that denies even root: a read-only sysctl refuses any
// opening for writing with EACCES, whoever asks.
constexpr const char* kDeniedTarget = "/proc/sys/kernel/ostype";

class TiltwatchProbe : public ::testing::Test {
 protected:
  testbed::RunResult run(const std::vector<std::string>& args,
                         milliseconds timeout = milliseconds(10000)) {
    std::vector<std::string> argv{tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return board_.run(argv, "", timeout);
  }

  // The SMBus requests on `bus` as "R0f", "W20=47", ... in order.
  std::vector<std::string> smbusLog(int bus) const {
    std::vector<std::string> log;
    for (const testbed::I2cTransfer& t : board_.i2cTransfers(bus)) {
      if (t.request != testbed::I2cRequest::Smbus) continue;
      EXPECT_EQ(t.smbusSize, static_cast<uint32_t>(I2C_SMBUS_BYTE_DATA));
      EXPECT_EQ(t.slave, testbed::Board::kOrientationAddress);
      char text[16];
      if (t.smbusReadWrite == I2C_SMBUS_READ) {
        snprintf(text, sizeof text, "R%02x", t.smbusCommand);
      } else {
        const unsigned value =
            !t.messages.empty() && t.messages[0].data.size() >= 2 ? t.messages[0].data[1] : 0x100;
        snprintf(text, sizeof text, "W%02x=%02x", t.smbusCommand, value);
      }
      log.push_back(text);
    }
    return log;
  }

  testbed::Board board_;
};

// --- command line ------------------------------------------------------------

TEST_F(TiltwatchProbe, WithoutArgumentPrintsUsageAndExitsOne) {
  board_.orientationAccelerometer(kBus);
  const testbed::RunResult r = run({});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Usage : " + tool() + " i2cbus [loop]\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(board_.i2cTransfers().empty());
}

TEST_F(TiltwatchProbe, NonNumericBusIsBusZeroAndItsDirectoryPathComesFirst) {
  // Bus 0 under both names; only the directory one is an adapter, so a
  // probe that tried the dash name first would find no accelerometer.
  board_.i2cAdapter(0, testbed::I2cNode::Directory).orientationAccelerometer(0);
  board_.notAnAdapter("/dev/i2c-0");
  board_.tilt(0, 300, 10, 0);
  const testbed::RunResult r = run({"bus"});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "left\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(TiltwatchProbe, AnyOtherSecondWordOrAThirdArgumentGivesOneReading) {
  board_.orientationAccelerometer(kBus);
  const std::vector<std::vector<std::string>> kArgs = {
      {"2", "loops"}, {"2", "Loop"}, {"2", ""}, {"2", "loop", "now"}, {"2", "once", "loop"}};
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
    const testbed::RunResult r = run(args, milliseconds(5000));
    ASSERT_TRUE(r.exited()) << "still running: it looped";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "normal\n");
    EXPECT_EQ(r.err, "");
  }
}

// --- opening the adapter -----------------------------------------------------

struct OpenCase {
  const char* name;
  std::function<void(testbed::Board&)> setup;
  std::string bus;  // the argument
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class TiltwatchOpen : public TiltwatchProbe, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(TiltwatchOpen, ReportsWhichPathFailedAndWhy) {
  const OpenCase& c = GetParam();
  c.setup(board_);
  const testbed::RunResult r = run({c.bus});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
}

const OpenCase kOpenCases[] = {
    {"DashPath",
     [](testbed::Board& b) { b.i2cAdapter(3, testbed::I2cNode::Dash).orientationAccelerometer(3); },
     "3", "normal\n", "", 0},
    {"DirectoryPath",
     [](testbed::Board& b) {
       b.i2cAdapter(3, testbed::I2cNode::Directory).orientationAccelerometer(3);
     },
     "3", "normal\n", "", 0},
    {"NeitherPath", [](testbed::Board& b) { b.orientationAccelerometer(kBus); }, "7",
     notFound("7"), missingBoth("7"), 255},
    // Permission denied on the first path ends the search there: the
    // working adapter under the second name is not tried.
    {"DirectoryPathDenied",
     [](testbed::Board& b) {
       b.orientationAccelerometer(4).devSymlink("/dev/i2c/4", kDeniedTarget);
     },
     "4", notFound("4"), "Error: Could not open file `/dev/i2c/4': Permission denied\nRun as root?\n",
     255},
    {"DashPathDenied", [](testbed::Board& b) { b.devSymlink("/dev/i2c-4", kDeniedTarget); }, "4",
     notFound("4"), "Error: Could not open file `/dev/i2c-4': Permission denied\nRun as root?\n",
     255},
    // Any other error is named without the hint about root.
    {"DirectoryPathIsADirectory",
     [](testbed::Board& b) { b.orientationAccelerometer(5).devDirectory("/dev/i2c/5"); }, "5",
     notFound("5"), "Error: Could not open file `/dev/i2c/5': Is a directory\n", 255},
    // A path too long for the 20-byte buffer is refused, not cut short: the
    // cut path exists here, and opening it would silence the error.
    {"BusTooLongForPath",
     [](testbed::Board& b) { b.devFile("/dev/i2c/-214748364", ""); },
     "-2147483648", notFound("-2147483648"), "Error: Bus number -2147483648 out of range\n", 255},
    {"BusBelowIntRange",
     [](testbed::Board& b) { b.devFile("/dev/i2c/-214748364", ""); },
     "-99999999999", notFound("-2147483648"), "Error: Bus number -2147483648 out of range\n", 255},
    {"BusAboveIntRange", [](testbed::Board& b) { b.orientationAccelerometer(kBus); },
     "99999999999", notFound("2147483647"), missingBoth("2147483647"), 255},
};

INSTANTIATE_TEST_SUITE_P(Tiltwatch, TiltwatchOpen, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                           return std::string(info.param.name);
                         });

// --- identity and start-up ---------------------------------------------------

struct IdentityCase {
  const char* name;
  std::function<void(testbed::Board&)> setup;
  std::string out;
  int status;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class TiltwatchIdentity : public TiltwatchProbe,
                          public ::testing::WithParamInterface<IdentityCase> {};

// Whatever keeps the identity from reading 0x3a or 0x3b, only the "not
// found" line tells, with the bus number; nothing goes to standard error.
TEST_P(TiltwatchIdentity, DecidesWhetherTheAccelerometerIsThere) {
  const IdentityCase& c = GetParam();
  c.setup(board_);
  const testbed::RunResult r = run({std::to_string(kBus)});
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
}

const IdentityCase kIdentityCases[] = {
    {"Type58", [](testbed::Board& b) { b.orientationAccelerometer(kBus, kType58); }, "normal\n", 0},
    {"Type59", [](testbed::Board& b) { b.orientationAccelerometer(kBus, kType59); }, "normal\n", 0},
    {"OtherChip", [](testbed::Board& b) { b.orientationAccelerometer(kBus, 0x33); }, notFound("2"),
     255},
    {"NoDeviceAtTheAddress", [](testbed::Board& b) { b.i2cAdapter(kBus); }, notFound("2"), 255},
    {"IdentityReadFails",
     // The two control writes and the identity read.
     [](testbed::Board& b) { b.orientationAccelerometer(kBus).failTransfers(kBus, 3, EIO); },
     notFound("2"), 255},
    {"AddressRefused",
     [](testbed::Board& b) { b.orientationAccelerometer(kBus).refuseSelect(kBus, EBUSY); },
     notFound("2"), 255},
    {"ControlWritesFail",
     [](testbed::Board& b) {
       b.orientationAccelerometer(kBus).tilt(kBus, 200, 200, 200).failTransfers(kBus, 2, ENXIO);
     },
     "inverted\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Tiltwatch, TiltwatchIdentity, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TiltwatchProbe, SelectsSetsUpAndReadsRegistersInOrder) {
  board_.orientationAccelerometer(kBus, kType58).orientationAccelerometer(kBus + 1, kType59);

  const testbed::RunResult r58 = run({std::to_string(kBus)});
  ASSERT_TRUE(r58.exited());
  EXPECT_EQ(r58.status, 0);
  const std::vector<testbed::I2cTransfer> transfers = board_.i2cTransfers(kBus);
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0].request, testbed::I2cRequest::Slave);
  EXPECT_EQ(transfers[0].argument, testbed::Board::kOrientationAddress);
  EXPECT_EQ(smbusLog(kBus), (std::vector<std::string>{"W20=47", "W21=63", "R0f", "R29", "R28",
                                                      "R2b", "R2a", "R2d", "R2c"}));
  EXPECT_EQ(board_.accelerometerRegister(kBus, 0x20), 0x47);
  EXPECT_EQ(board_.accelerometerRegister(kBus, 0x21), 0x63);

  const testbed::RunResult r59 = run({std::to_string(kBus + 1)});
  ASSERT_TRUE(r59.exited());
  EXPECT_EQ(r59.status, 0);
  EXPECT_EQ(smbusLog(kBus + 1),
            (std::vector<std::string>{"W20=47", "W21=63", "R0f", "R29", "R2b", "R2d"}));
}

// --- orientation -------------------------------------------------------------

struct TiltCase {
  const char* name;
  uint8_t identity;
  int16_t x, y, z;
  const char* word;
};

TEST_F(TiltwatchProbe, OrientationOfBothTypesAtTheBoundaries) {
  // Type 59 keeps only the low byte of each axis in its register.
  const TiltCase kCases[] = {
      {"58: X 127", kType58, 127, 200, 200, "normal"},
      {"58: X 128 (low byte 0x80), Y decides", kType58, 128, 127, 200, "left"},
      {"58: X with high byte 0x80 is negative", kType58, -32768, 200, 200, "normal"},
      {"58: X -1", kType58, -1, 200, 200, "normal"},
      {"58: X 200, Y 200, Z 100", kType58, 200, 200, 100, "right"},
      {"58: all 128", kType58, 128, 128, 128, "inverted"},
      {"58: all large", kType58, 32767, 256, 0x180, "inverted"},
      {"59: X 0x7f", kType59, 0x7f, 0xff, 0xff, "normal"},
      {"59: X 0x80 is 128, Y decides", kType59, 0x80, 0x7f, 0xff, "left"},
      {"59: X and Y 0x80 or more, Z decides", kType59, 0xff, 0x80, 0x00, "right"},
      {"59: all 0x80", kType59, 0x80, 0x80, 0x80, "inverted"},
      {"59: all 0xff, not sign-extended", kType59, 0xff, 0xff, 0xff, "inverted"},
  };
  board_.orientationAccelerometer(kBus, kType58).orientationAccelerometer(kBus + 1, kType59);
  for (const TiltCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const int bus = c.identity == kType58 ? kBus : kBus + 1;
    board_.tilt(bus, c.x, c.y, c.z);
    const testbed::RunResult r = run({std::to_string(bus)});
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.out, std::string(c.word) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// --- loop mode ---------------------------------------------------------------

TEST_F(TiltwatchProbe, LoopPrintsAtOnceThenEveryPeriodWithoutSettingUpAgain) {
  board_.orientationAccelerometer(kBus, kType58).tilt(kBus, 200, 200, 200);
  std::unique_ptr<testbed::Process> p = board_.start({tool(), std::to_string(kBus), "loop"});
  ASSERT_NE(p, nullptr);

  ASSERT_TRUE(p->waitForOutput("inverted\n", kPrompt)) << "no word at once";
  const steady_clock::time_point first = steady_clock::now();
  board_.clearI2cTransfers();
  board_.tilt(kBus, 200, 10, 200);

  ASSERT_TRUE(p->waitForOutput("inverted\nleft\n", kPeriod + kPrompt));
  const steady_clock::time_point second = steady_clock::now();
  EXPECT_GE(second - first, kPeriod - milliseconds(100));
  p->kill(SIGTERM);
  const testbed::RunResult r = p->wait();
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_EQ(r.out, "inverted\nleft\n");
  EXPECT_EQ(r.err, "");
  // The second reading is the six axis reads alone, of the type found first.
  EXPECT_EQ(smbusLog(kBus),
            (std::vector<std::string>{"R29", "R28", "R2b", "R2a", "R2d", "R2c"}));
}

TEST_F(TiltwatchProbe, FailedAxisReadCountsAsNegative) {
  // The bench fails the next transfers only, so the read to fail is the
  // first of a loop's second reading: X (for type 58 its high byte). The
  // failed X counts as negative, hence at most 127: "normal".
  for (const uint8_t identity : {kType58, kType59}) {
    SCOPED_TRACE(static_cast<int>(identity));
    const int bus = identity == kType58 ? kBus : kBus + 1;
    board_.orientationAccelerometer(bus, identity).tilt(bus, 200, 200, 200);
    std::unique_ptr<testbed::Process> p = board_.start({tool(), std::to_string(bus), "loop"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->waitForOutput("inverted\n", kPrompt));
    board_.failTransfers(bus, 1, EIO);
    ASSERT_TRUE(p->waitForOutput("inverted\nnormal\n", kPeriod + kPrompt));
    p->kill(SIGKILL);
    const testbed::RunResult r = p->wait();
    EXPECT_EQ(r.err, "");
  }
}

// --- output ------------------------------------------------------------------

TEST_F(TiltwatchProbe, AWordThatCannotBeWrittenIsReportedWithStatusOne) {
  board_.orientationAccelerometer(kBus, kType58).tilt(kBus, 200, 10, 0);
  struct Case {
    const char* name;
    std::string script;
    std::string err;
  };
  const std::string t = tool() + " " + std::to_string(kBus);
  const Case kCases[] = {
      {"a full disk", t + " > /dev/full; echo \"status $?\" >&2",
       "Error: Could not write the orientation: No space left on device\nstatus 1\n"},
      // With SIGPIPE ignored the loop learns of the reader's leaving from
      // its second word, and ends.
      {"a reader that left, in loop mode",
       "trap '' PIPE; { " + t + " loop; echo \"status $?\" >&2; } | head -1 > /dev/null",
       "Error: Could not write the orientation: Broken pipe\nstatus 1\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const testbed::RunResult r = board_.run({"/bin/sh", "-c", c.script}, "", kPeriod * 4);
    ASSERT_TRUE(r.exited()) << "still running";
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
