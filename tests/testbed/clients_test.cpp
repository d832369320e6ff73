// The simulated board as the tools its users already trust see it: Debian's
// evtest and evemu-record on the accelerometer's input device, i2c-tools on
// the I2C adapters. Each runs unchanged as a program on the board; what it
// prints is what it would print on a board whose kernel answers as ours.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

using std::chrono::seconds;
using testbed::Board;
using testbed::Process;
using testbed::RunResult;

// The Debian packages evtest, evemu-tools and i2c-tools, as scripts/setup
// installs them. The tools print a line at a time only to a terminal;
// stdbuf makes them do so into the test's pipes as well.
constexpr char kStdbuf[] = "/usr/bin/stdbuf";
constexpr char kEvtest[] = "/usr/bin/evtest";
constexpr char kEvemuRecord[] = "/usr/bin/evemu-record";
constexpr char kI2cdetect[] = "/usr/sbin/i2cdetect";
constexpr char kI2cdump[] = "/usr/sbin/i2cdump";
constexpr char kI2cget[] = "/usr/sbin/i2cget";
constexpr char kI2cset[] = "/usr/sbin/i2cset";

// Lines of `text` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kStdbuf, kEvtest, kEvemuRecord, kI2cdetect, kI2cdump, kI2cget, kI2cset}) {
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: run scripts/setup";
    }
  }
  // A tool that runs until interrupted, its output line by line.
  std::unique_ptr<Process> startLineBuffered(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kStdbuf, "-oL"});
    return board.start(argv);
  }
  // Stops a tool that runs until stopped and collects what it printed.
  static RunResult stop(Process& p, int signal = SIGINT) {
    p.kill(signal);
    return p.wait(seconds(10));
  }

  // Waits until the accelerometer's grab is held (or free). umockdev learns
  // of a close on its own thread, and evtest grabs after it says it is
  // ready: there is nothing to wait on but the state itself.
  bool waitForGrab(bool held) {
    for (int i = 0; i < 1000; ++i) {
      if (board.input().grabbed() == held) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // evtest grabs the device for a moment after its "Testing ..." line, to
  // see whether another process holds it; meanwhile the events are its
  // alone. Sends reports (stamped from 1000 s on) until `p` printed one: its
  // test is over then. Their values (-101 and below) are none that a test
  // sends after them: the input core passes on only an axis that changed,
  // so a test's first report would otherwise lose an axis that happened
  // to repeat the last warm-up's value.
  void waitUntilReading(Process& p) {
    for (int i = 0; i < 200; ++i) {
      ++warmUps_;
      const int32_t v = -100 - warmUps_;
      ASSERT_TRUE(board.input().sample(v, v, v, {999 + warmUps_, 0}));
      if (p.waitForOutput("SYN_REPORT", testbed::Millis(50))) return;
    }
    FAIL() << "evtest printed no report: " << p.out();
  }
  // The reports a run printed that were stamped before 1000 s.
  static std::vector<std::string> reportsBefore1000s(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string& line : linesStartingWith(out, "Event: time ")) {
      if (std::stol(line.substr(12)) < 1000) lines.push_back(line);
    }
    return lines;
  }
  int warmUps_ = 0;

  Board board;
};

// --- evdev -------------------------------------------------------------------

TEST_F(Clients, EvtestDescribesTheAccelerometerAndPrintsItsEvents) {
  board.accelerometerInput();
  ASSERT_TRUE(board.input().sample(12, -34, 250, {1, 0}));
  // The queued sample is not for evtest: read it away first, as the kernel
  // gives a new reader only what comes after its open.
  {
    const int fd = open("/dev/input/event3", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    input_event drain[8];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    close(fd);
  }
  auto p = startLineBuffered({kEvtest, "/dev/input/event3"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("Testing ... (interrupt to exit)\n")) << p->err();
  ASSERT_TRUE(board.input().sample(-5, 0, 256, {7, 250000}));
  ASSERT_TRUE(p->waitForOutput("SYN_REPORT")) << p->out();
  const RunResult r = stop(*p);

  std::string axes;
  const int values[3] = {12, -34, 250};
  const char* names[3] = {"ABS_X", "ABS_Y", "ABS_Z"};
  for (int i = 0; i < 3; ++i) {
    char value[16];
    snprintf(value, sizeof value, "%6d", values[i]);
    axes += "    Event code " + std::to_string(i) + " (" + names[i] + ")\n" +
            "      Value " + value + "\n" +
            "      Min     -512\n"
            "      Max      512\n"
            "      Resolution     256\n";
  }
  EXPECT_EQ(r.out.substr(0, r.out.find("Event: ")),
            "Input driver version is 1.0.1\n"
            "Input device ID: bus 0x19 vendor 0x0 product 0x0 version 0x0\n"
            "Input device name: \"KESTRELSensor\"\n"
            "Supported events:\n"
            "  Event type 0 (EV_SYN)\n"
            "  Event type 3 (EV_ABS)\n" +
                axes +
                "Properties:\n"
                "  Property type 6 (INPUT_PROP_ACCELEROMETER)\n"
                "Testing ... (interrupt to exit)\n");
  EXPECT_EQ(linesStartingWith(r.out, "Event: "),
            (std::vector<std::string>{
                "Event: time 7.250000, type 3 (EV_ABS), code 0 (ABS_X), value -5",
                "Event: time 7.250000, type 3 (EV_ABS), code 1 (ABS_Y), value 0",
                "Event: time 7.250000, type 3 (EV_ABS), code 2 (ABS_Z), value 256",
                "Event: time 7.250000, -------------- SYN_REPORT ------------"}));
  EXPECT_EQ(r.out.find("grabbed"), std::string::npos) << r.out;
}

TEST_F(Clients, EvtestSaysWhenAnotherProcessHoldsTheDevice) {
  board.accelerometerInput();
  const int holder = open("/dev/input/event3", O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, EVIOCGRAB, 1), 0);
  auto p = startLineBuffered({kEvtest, "/dev/input/event3"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->waitForOutput("This device is grabbed by another process.")) << p->out();
  stop(*p);
  // Released, the next run reads the device.
  ASSERT_EQ(ioctl(holder, EVIOCGRAB, 0), 0);
  close(holder);
  auto again = startLineBuffered({kEvtest, "/dev/input/event3"});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->waitForOutput("Testing ... (interrupt to exit)\n")) << again->err();
  const RunResult r = stop(*again);
  EXPECT_EQ(r.out.find("grabbed"), std::string::npos) << r.out;
}

// Every open file of the device has its own queue: two evtests side by side
// each print every report.
TEST_F(Clients, TwoEvtestsEachPrintEveryReport) {
  board.accelerometerInput();
  auto a = startLineBuffered({kEvtest, "/dev/input/event3"});
  auto b = startLineBuffered({kEvtest, "/dev/input/event3"});
  ASSERT_TRUE(a && b);
  ASSERT_NO_FATAL_FAILURE(waitUntilReading(*a));
  ASSERT_NO_FATAL_FAILURE(waitUntilReading(*b));
  constexpr int kReports = 20;
  for (int i = 1; i <= kReports; ++i) {
    ASSERT_TRUE(board.input().sample(i, -i, 2 * i, {i, 0}));
  }
  const std::string last = "Event: time " + std::to_string(kReports) + ".000000, --";
  ASSERT_TRUE(a->waitForOutput(last)) << a->out();
  ASSERT_TRUE(b->waitForOutput(last)) << b->out();
  for (Process* p : {a.get(), b.get()}) {
    const RunResult r = stop(*p);
    const auto reports = reportsBefore1000s(r.out);
    ASSERT_EQ(reports.size(), 4u * kReports) << r.out;
    for (int i = 1; i <= kReports; ++i) {
      EXPECT_EQ(reports[4 * (i - 1)], "Event: time " + std::to_string(i) +
                                          ".000000, type 3 (EV_ABS), code 0 (ABS_X), value " +
                                          std::to_string(i));
    }
  }
}

// evtest --grab keeps the device to itself while it runs: another evtest
// prints nothing of what comes meanwhile, and every report once the
// grabbing one has ended.
TEST_F(Clients, AGrabbingEvtestHasTheReportsToItselfUntilItEnds) {
  board.accelerometerInput();
  auto other = startLineBuffered({kEvtest, "/dev/input/event3"});
  ASSERT_TRUE(other);
  ASSERT_NO_FATAL_FAILURE(waitUntilReading(*other));
  auto grabber = startLineBuffered({kEvtest, "--grab", "/dev/input/event3"});
  ASSERT_TRUE(grabber);
  // evtest grabs after its "Testing ..." line.
  ASSERT_TRUE(waitForGrab(true)) << grabber->out();
  ASSERT_TRUE(board.input().sample(1, 2, 3, {1, 0}));
  ASSERT_TRUE(grabber->waitForOutput("Event: time 1.000000, --")) << grabber->out();
  // A second grab is refused while the first holds.
  const int fd = open("/dev/input/event3", O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(ioctl(fd, EVIOCGRAB, 1), -1);
  EXPECT_EQ(errno, EBUSY);
  close(fd);
  stop(*grabber);
  ASSERT_TRUE(waitForGrab(false)) << "the grab outlived the grabbing evtest";
  ASSERT_TRUE(board.input().sample(4, 5, 6, {2, 0}));
  ASSERT_TRUE(other->waitForOutput("Event: time 2.000000, --")) << other->out();
  const RunResult r = stop(*other);
  const auto reports = reportsBefore1000s(r.out);
  ASSERT_EQ(reports.size(), 4u) << r.out;
  EXPECT_EQ(reports[0], "Event: time 2.000000, type 3 (EV_ABS), code 0 (ABS_X), value 4");
}

// Without a device argument both tools scan /dev/input for event nodes,
// list what they find and ask for a number on standard input.
TEST_F(Clients, EvtestAndEvemuRecordWithoutADeviceListTheAccelerometer) {
  board.accelerometerInput();
  // Another entry of /dev/input that is no event node is left out.
  board.devFile("/dev/input/mice", "");
  struct Case {
    const char* tool;
    const char* described;  // what it prints once it has opened the device
  };
  for (const Case& c : {Case{kEvtest, "Input device name: \"KESTRELSensor\"\n"},
                        Case{kEvemuRecord, "N: KESTRELSensor\n"}}) {
    SCOPED_TRACE(c.tool);
    // The list and the question go to standard error: joined to the output.
    auto p = startLineBuffered({"/bin/sh", "-c", "exec \"$0\" 2>&1", c.tool});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitForOutput("Select the device event number [0-3]: ")) << p->out();
    EXPECT_NE(p->out().find("/dev/input/event3:\tKESTRELSensor\n"), std::string::npos) << p->out();
    EXPECT_EQ(p->out().find("/dev/input/mice"), std::string::npos) << p->out();
    // The one picked is the device it reads.
    ASSERT_TRUE(p->writeStdin("3\n"));
    EXPECT_TRUE(p->waitForOutput(c.described)) << p->out();
    stop(*p, SIGKILL);
  }
}

TEST_F(Clients, EvemuRecordWritesTheDescriptionAndTheEvents) {
  board.accelerometerInput();
  auto p = startLineBuffered({kEvemuRecord, "/dev/input/event3"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("#      Waiting for events      #\n")) << p->err();
  ASSERT_TRUE(board.input().sample(3, -7, 250, {20, 0}));
  ASSERT_TRUE(board.input().sample(4, -8, 251, {20, 200000}));
  ASSERT_TRUE(p->waitForOutput("+200ms")) << p->out();
  // SIGKILL: evemu-record's own handler of SIGINT and SIGTERM flushes its
  // output from inside the signal, which can hang it (or repeat a line)
  // when the signal comes while it prints. Its lines are all out already.
  const RunResult r = stop(*p, SIGKILL);

  EXPECT_EQ(linesStartingWith(r.out, "N: "), std::vector<std::string>{"N: KESTRELSensor"});
  EXPECT_EQ(linesStartingWith(r.out, "I: "), std::vector<std::string>{"I: 0019 0000 0000 0000"});
  EXPECT_EQ(linesStartingWith(r.out, "P: "),
            std::vector<std::string>{"P: 40 00 00 00 00 00 00 00"});
  EXPECT_EQ(linesStartingWith(r.out, "B: 03 "),
            std::vector<std::string>{"B: 03 07 00 00 00 00 00 00 00"});
  EXPECT_EQ(linesStartingWith(r.out, "A: "),
            (std::vector<std::string>{"A: 00 -512 512 0 0 256", "A: 01 -512 512 0 0 256",
                                      "A: 02 -512 512 0 0 256"}));
  // Times relative to the first event; a comment after a tab.
  std::vector<std::string> events;
  for (const std::string& line : linesStartingWith(r.out, "E: ")) {
    events.push_back(line.substr(0, line.find('\t')));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "E: 0.000001 0003 0000 0003", "E: 0.000001 0003 0001 -007",
                        "E: 0.000001 0003 0002 0250", "E: 0.000001 0000 0000 0000",
                        "E: 0.200001 0003 0000 0004", "E: 0.200001 0003 0001 -008",
                        "E: 0.200001 0003 0002 0251", "E: 0.200001 0000 0000 0000"}));
}

// --- I2C -----------------------------------------------------------------------

std::string detectTable(int device) {
  std::string table = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  for (int row = 0; row < 0x80; row += 0x10) {
    char label[8];
    snprintf(label, sizeof label, "%02x:", row);
    table += label;
    for (int col = 0; col < 0x10; ++col) {
      const int address = row + col;
      char cell[8];
      if (address < 0x08 || address > 0x77) {  // i2cdetect's default range
        snprintf(cell, sizeof cell, "   ");
      } else if (address == device) {
        snprintf(cell, sizeof cell, " %02x", address);
      } else {
        snprintf(cell, sizeof cell, " --");
      }
      table += cell;
    }
    table += " \n";
  }
  return table;
}

TEST_F(Clients, I2cdetectListsTheAdaptersAndFindsEachChip) {
  board.kestrelm();
  const RunResult list = board.run({kI2cdetect, "-l"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "i2c-1\ti2c       \tkestrelm i2c bus 1              \tI2C adapter\n"
            "i2c-2\ti2c       \tkestrelm i2c bus 2              \tI2C adapter\n");

  struct Case {
    const char* bus;
    int device;
  };
  for (const Case& c : {Case{"1", Board::kEepromAddress}, Case{"2", Board::kOrientationAddress}}) {
    SCOPED_TRACE(c.bus);
    const RunResult r = board.run({kI2cdetect, "-y", c.bus});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, detectTable(c.device));
  }
  // Addresses where EEPROMs live are probed with a byte read, never with a
  // quick write, which some EEPROMs take for the start of a write.
  for (const testbed::I2cTransfer& t : board.i2cTransfers(1)) {
    if (t.request == testbed::I2cRequest::Smbus && t.slave == Board::kEepromAddress) {
      EXPECT_EQ(t.smbusReadWrite, I2C_SMBUS_READ);
    }
  }
  EXPECT_EQ(board.eepromContents(1), testbed::Bytes(32768, 0xff));
}

TEST_F(Clients, I2cToolsReadAndWriteTheAccelerometersRegisters) {
  board.kestrelm();
  board.tilt(2, 0x1234, -2, 0x40);
  const RunResult dump = board.run({kI2cdump, "-y", "2", "0x1d", "b"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(linesStartingWith(dump.out, "00: "),
            std::vector<std::string>{"00: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3a    "
                                     "...............:"});
  // The axes, low byte first, from 0x28 (i2cdump shows 0x00 and 0xff as
  // '.', other bytes outside ASCII as '?').
  EXPECT_EQ(linesStartingWith(dump.out, "20: "),
            std::vector<std::string>{"20: 00 00 00 00 00 00 00 00 34 12 fe ff 40 00 00 00    "
                                     "........4??.@..."});

  const RunResult set = board.run({kI2cset, "-y", "2", "0x1d", "0x20", "0x47"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(board.accelerometerRegister(2, 0x20), 0x47);
  const RunResult get = board.run({kI2cget, "-y", "2", "0x1d", "0x20"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "0x47\n");
}

// i2cdump's I2C block mode reads 32 bytes at a time through the SMBus
// emulation, on either bus.
TEST_F(Clients, I2cdumpReadsBothBusesInI2cBlockMode) {
  board.kestrelm();
  testbed::Bytes image(256);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  board.fillEeprom(1, image);
  board.tilt(2, 0x1234, -2, 0x40);

  // The EEPROM takes each command byte as the high byte of an address it
  // never completes, and reads on from its counter: 256 bytes in order.
  const RunResult eeprom = board.run({kI2cdump, "-y", "1", "0x50", "i"});
  EXPECT_EQ(eeprom.status, 0) << eeprom.err;
  EXPECT_EQ(linesStartingWith(eeprom.out, "00: "),
            std::vector<std::string>{"00: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f    "
                                     ".???????????????"});
  EXPECT_EQ(linesStartingWith(eeprom.out, "f0: "),
            std::vector<std::string>{"f0: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff    "
                                     "???????????????."});
  // The accelerometer auto-increments from a command with bit 7 set: rows
  // 0x80 to 0xff are its registers 0x00 to 0x7f.
  const RunResult accel = board.run({kI2cdump, "-y", "2", "0x1d", "i"});
  EXPECT_EQ(accel.status, 0) << accel.err;
  EXPECT_EQ(linesStartingWith(accel.out, "80: "),
            std::vector<std::string>{"80: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3a    "
                                     "...............:"});
  EXPECT_EQ(linesStartingWith(accel.out, "a0: "),
            std::vector<std::string>{"a0: 00 00 00 00 00 00 00 00 34 12 fe ff 40 00 00 00    "
                                     "........4??.@..."});
}

}  // namespace
