// The probe's command line and the device paths built from the bus number.
#include "tools/tiltwatch/command_line.h"

#include <limits.h>

#include <vector>

#include <gtest/gtest.h>

#include "tools/tiltwatch/smbus.h"

namespace {

struct BusCase {
  const char* text;
  int bus;
};

// Leading blanks and one sign are accepted, and conversion stops at the first character that is
// not a digit, so "0x10" gives 0. Text without digits also gives 0 and cannot be told from a real
// bus 0. Values beyond int are clamped to the nearest limit.
TEST(TiltwatchCommandLine, BusNumberConvertsLikeAtoiAndSaturates) {
  const BusCase kCases[] = {
      {"1", 1},
      {"  \t42", 42},
      {"+7", 7},
      {"-3", -3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  for (const BusCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bus(c.text), c.bus);
  }
}

TEST(TiltwatchCommandLine, LoopOnlyWithExactlyLoopAsSecondOfTwoArguments) {
  struct Case {
    // No null pointer ends these arrays, so is_loop_mode must check the count before it looks at
    // argv[2].
    std::vector<const char*> argv;
    bool loop;
  };
  const Case kCases[] = {
      {{"tiltwatch", "1"}, false},
      {{"tiltwatch", "1", "loop"}, true},
      {{"tiltwatch", "1", "loops"}, false},
      {{"tiltwatch", "1", "Loop"}, false},
      {{"tiltwatch", "1", ""}, false},
      {{"tiltwatch", "1", "loop", "x"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argv.size() > 2 ? c.argv[2] : "(none)");
    EXPECT_EQ(is_loop_mode(static_cast<int>(c.argv.size()), c.argv.data()), c.loop);
  }
}

// The limit is the buffer size, terminator included. "/dev/i2c/" takes 9 characters and -999999999
// takes 10, which with the terminator fills 20 bytes; -1000000000 needs one more and is refused.
TEST(TiltwatchBusPath, FormatsWholePathOrRefusesIt) {
  struct Case {
    int bus;
    bool fits;
    const char* path;
  };
  const Case kCases[] = {
      {0, true, "/dev/i2c/0"},
      {INT_MAX, true, "/dev/i2c/2147483647"},
      {-999999999, true, "/dev/i2c/-999999999"},
      {-1000000000, false, nullptr},
      {INT_MIN, false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bus);
    char path[kBusPathBytes];
    ASSERT_EQ(format_bus_path(path, "/dev/i2c/", c.bus), c.fits);
    // After a refusal the buffer's content is not examined, which is why those cases carry a null
    // path.
    if (c.fits) {
      EXPECT_STREQ(path, c.path);
    }
  }
}

}  // namespace
