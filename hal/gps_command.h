// kestrel-hal gps: the GPS module driven as the framework drives it.
#pragma once

#include "hal/options.h"

namespace kestrel_hal {

// Loads the GPS module, opens it, takes its interface, calls init with our
// callbacks (their threads made with pthreads), sets the position mode,
// starts, prints every event as it arrives and, once told to stop (signal,
// time limit, end of the receiver's stream), stops and cleans up.
// Returns the exit status: 0 when the module ran, 1 when it could not be
// loaded, opened or initialised, opened no receiver, or lost its callback
// thread.
int runGps(const CommonOptions& common, const GpsOptions& options);

}  // namespace kestrel_hal
