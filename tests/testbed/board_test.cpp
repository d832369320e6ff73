// The bench itself: what programs on the simulated board see.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Board, ServesTheCommandLineToThisProcessAndToChildren) {
  testbed::Board board;
  board.cmdline("console=ttyS0 backlight_pwm=yes");
  // The text was set without a newline; readers see one at the end.
  EXPECT_EQ(slurp("/proc/cmdline"), "console=ttyS0 backlight_pwm=yes\n");
  const auto r = board.run({"/bin/cat", "/proc/cmdline"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "console=ttyS0 backlight_pwm=yes\n");
}

TEST(Board, WholeKestrelmBoardHasEveryDevice) {
  testbed::Board board;
  board.kestrelm();
  // The checks are chained with &&, so cat runs and the status is 0 only if every node and module
  // file exists and the pwm-ctrl device directory does not.
  const auto r = board.run({"/bin/sh", "-c",
                            "test -c /dev/ttyGPS && test -c /dev/input/event3 && "
                            "test -c /dev/i2c-1 && test -c /dev/i2c-2 && "
                            "test -f /system/lib/modules/pwm-tessel.ko && "
                            "test -f /system/lib/modules/pwm-ctrl.ko && "
                            "test ! -e /sys/devices/platform/pwm-ctrl && "
                            "cat /sys/class/input/event3/device/name /proc/bus/i2c"});
  EXPECT_EQ(r.status, 0) << r.err;
  // cat prints the name file first: 13 characters and a newline make 14.
  EXPECT_EQ(r.out.substr(0, 14), "KESTRELSensor\n");
  EXPECT_NE(r.out.find("i2c-2\t"), std::string::npos);
  EXPECT_EQ(board.eepromContents(1).size(), 32768u);
  EXPECT_EQ(board.accelerometerRegister(2, 0x0f), 0x3a);
}

TEST(Board, ProgramStartedInTheBackgroundCanBeWatchedAndStopped) {
  testbed::Board board;
  // The shell blocks in read until the test writes, so the second wait shows that input reached
  // it; the long sleep keeps it alive for SIGTERM to end.
  auto p = board.start({"/bin/sh", "-c", "echo ready; read line; echo got $line; sleep 30"});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->waitForOutput("ready\n", testbed::Millis(5000)));
  EXPECT_TRUE(p->writeStdin("ping\n"));
  EXPECT_TRUE(p->waitForOutput("got ping\n", testbed::Millis(5000)));
  p->kill(SIGTERM);
  const auto r = p->wait(testbed::Millis(5000));
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_FALSE(r.timedOut);
}

TEST(Board, RunsAProgramWithStandardInputAndReportsItsEnd) {
  testbed::Board board;
  // cat stops only at end of input, so reaching exit 3 shows that standard input is closed after
  // "hello".
  const auto r = board.run({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "hello\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(Board, KillsAProgramThatOutlivesItsTimeLimit) {
  testbed::Board board;
  // The limit of 200 ms falls far short of the 30 s sleep, so the program is killed and has no
  // exit status of its own.
  const auto r = board.run({"/bin/sleep", "30"}, "", testbed::Millis(200));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited());
}

}  // namespace
