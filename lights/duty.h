// Backlight brightness to PWM duty value.
#pragma once

#include <stdint.h>

namespace kestrel_lights {

// The brightness is the low 8 bits (blue channel) of a 0xAARRGGBB colour.
constexpr unsigned kBrightnessMask = 0xffu;

// The controller's duty scale for the two panels: the normal one rises from 0
// to 979 with brightness 0..255, the inverted one falls from 726 to 0.
constexpr double kNormalDutyPerStep = 3.84;
constexpr double kInvertedDutyPerStep = 2.85;
constexpr int32_t kInvertedDutyFull = 726;

// Returns the brightness (0..255) that `color` asks for.
constexpr unsigned brightness_of(unsigned color) { return color & kBrightnessMask; }

// Returns the duty value for brightness `b` (0..255): 726 - trunc(b * 2.85)
// when `inverted`, else trunc(b * 3.84), computed in double precision.
constexpr int32_t duty_for_brightness(unsigned b, bool inverted) {
  return inverted ? kInvertedDutyFull - static_cast<int32_t>(b * kInvertedDutyPerStep)
                  : static_cast<int32_t>(b * kNormalDutyPerStep);
}

}  // namespace kestrel_lights
