// The bench itself: what programs on the simulated board see.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Board, ServesTheCommandLineToThisProcessAndToChildren) {
  testbed::Board board;
  board.cmdline("console=ttyS0 backlight_pwm=yes");
  EXPECT_EQ(slurp("/proc/cmdline"), "console=ttyS0 backlight_pwm=yes\n");
  const auto r = board.run({"/bin/cat", "/proc/cmdline"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "console=ttyS0 backlight_pwm=yes\n");
}

TEST(Board, RunsAProgramWithStandardInputAndReportsItsEnd) {
  testbed::Board board;
  const auto r = board.run({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "hello\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(Board, KillsAProgramThatOutlivesItsTimeLimit) {
  testbed::Board board;
  const auto r = board.run({"/bin/sleep", "30"}, "", testbed::Millis(200));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited());
}

}  // namespace
