// kestrel-hal sensors: the sensors module driven as the framework drives it.
#pragma once

#include "hal/options.h"

namespace kestrel_hal {

// Loads the sensors module, prints its sensor list, opens the poll device,
// activates every sensor and sets its rate (limited to the sensor's fastest,
// as the framework does), then polls on a thread of its own and prints the
// events until the count is reached, the time limit passes or a signal
// comes; then deactivates the sensors and closes the device.
// Returns the exit status: 0 on success, 1 when the module could not be
// loaded or opened, or an activate, setDelay, poll or close call failed.
int runSensors(const CommonOptions& common, const SensorsOptions& options);

}  // namespace kestrel_hal
