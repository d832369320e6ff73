// kestrel-hal lights: open a light of the lights module and set it.
#pragma once

#include "hal/options.h"

namespace kestrel_hal {

// Loads the lights module, opens light `options.name` and calls set_light
// with each colour in turn (a brightness already made a colour, as the
// framework does). For the backlight it reads back the PWM controller's
// duty attribute after each call. With `options.close` it closes the device.
// Returns the exit status: 0 on success; 1 when the module cannot be
// loaded, the light cannot be opened, a set_light or the close fails.
int runLights(const CommonOptions& common, const LightsOptions& options);

}  // namespace kestrel_hal
