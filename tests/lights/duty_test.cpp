// Brightness to PWM duty value, both panels.
#include "lights/duty.h"

#include <gtest/gtest.h>

namespace kestrel_lights {
namespace {

TEST(Duty, TellingValues) {
  struct Case {
    unsigned b;
    int32_t normal;
    int32_t inverted;
  };
  const Case kCases[] = {{0, 0, 726},     {1, 3, 724},     {2, 7, 721}, {25, 96, 655},
                         {128, 491, 362}, {254, 975, 3},   {255, 979, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(duty_for_brightness(c.b, false), c.normal);
    EXPECT_EQ(duty_for_brightness(c.b, true), c.inverted);
  }
}

// The double products truncate to the exact integer forms for every
// brightness, so no value is off by one from rounding.
TEST(Duty, MatchesTheIntegerFormsForEveryBrightness) {
  for (unsigned b = 0; b <= 255; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(duty_for_brightness(b, false), static_cast<int32_t>(384 * b / 100));
    EXPECT_EQ(duty_for_brightness(b, true), static_cast<int32_t>(726 - 285 * b / 100));
  }
}

TEST(Duty, BrightnessIsTheLowEightBitsOfTheColour) {
  EXPECT_EQ(brightness_of(0xff000000u), 0u);  // opaque black
  EXPECT_EQ(brightness_of(0xffff0000u), 0u);  // pure red
  EXPECT_EQ(brightness_of(0xff00ff00u), 0u);  // pure green
  EXPECT_EQ(brightness_of(0xffffffffu), 255u);
  EXPECT_EQ(brightness_of(0x00000080u), 128u);
  EXPECT_EQ(brightness_of(0x12345601u), 1u);
}

}  // namespace
}  // namespace kestrel_lights
