// The accelerometer's axis arithmetic and the orientation decision.
#include "tools/tiltwatch/accel.h"

#include <gtest/gtest.h>

namespace {

// `high` and `low` are ints rather than bytes because each holds either a register value from 0 to
// 255 or a negative error code from a failed read.
struct AxisCase {
  const char* name;
  int high;
  int low;
  int axis;
};

// The bytes combine as high * 256 + low, and the sum is then taken as signed 16-bit: 0x01, 0x00
// gives 256, and 0x80, 0x00 gives -32768. A negative input is returned unchanged instead of being
// combined, the high byte's error winning when both reads failed.
TEST(TiltwatchAccel, Type58AxisIsSignedSixteenBitHighByteFirst) {
  const AxisCase kCases[] = {
      {"zero", 0x00, 0x00, 0},
      {"largest upright", 0x00, 0x7f, 127},
      {"low byte's top bit is not a sign", 0x00, 0x80, 128},
      {"high byte counts 256", 0x01, 0x00, 256},
      {"largest positive", 0x7f, 0xff, 32767},
      {"high byte's top bit is the sign", 0x80, 0x00, -32768},
      {"minus one", 0xff, 0xff, -1},
      {"failed high read", -5, 0x10, -5},
      {"failed low read", 0x10, -110, -110},
      {"both reads failed", -5, -110, -5},
  };
  for (const AxisCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accel_axis58(c.high, c.low), c.axis);
  }
}

struct OrientationCase {
  const char* name;
  accel_axes axes;
  const char* word;
};

// The first axis at or below 127 decides: X gives "normal", Y "left", Z "right", and none gives
// "inverted". So {128, 127, 200} is "left". Error codes are negative and therefore pass as
// upright. A type 59 byte of 255 must stay 255, since as -1 it would turn "inverted" into
// "normal".
TEST(TiltwatchAccel, OrientationDecidedByFirstUprightAxisInOrderXYZ) {
  const OrientationCase kCases[] = {
      {"X at the boundary 127", {127, 200, 200}, "normal"},
      {"X 128, Y decides", {128, 127, 200}, "left"},
      {"X and Y 128, Z decides", {128, 128, 127}, "right"},
      {"all 128", {128, 128, 128}, "inverted"},
      {"all 255 (type 59 bytes not sign-extended)", {255, 255, 255}, "inverted"},
      {"negative X", {-32768, 200, 200}, "normal"},
      {"X=200 Y=200 Z=100", {200, 200, 100}, "right"},
      {"a failed X read", {-5, 200, 200}, "normal"},
      {"a failed Y read", {300, -5, 200}, "left"},
      {"large positive axes", {32767, 32767, 32767}, "inverted"},
  };
  for (const OrientationCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(accel_orientation(c.axes), c.word);
  }
}

TEST(TiltwatchAccel, OnlyTheTwoIdentitiesAreKnown) {
  EXPECT_TRUE(accel_known_type(0x3a));
  EXPECT_TRUE(accel_known_type(0x3b));
  // Includes the neighbours on either side of the accepted pair, and negative values such as a
  // failed identity read yields.
  for (int identity : {0x33, 0x00, 0x39, 0x3c, 0xff, -5, -6}) {
    SCOPED_TRACE(identity);
    EXPECT_FALSE(accel_known_type(identity));
  }
}

}  // namespace
