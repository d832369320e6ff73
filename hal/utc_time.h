// Times as kestrel-hal writes them.
#pragma once

#include <stdint.h>

#include "hal/text.h"

namespace kestrel_hal {

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic
// Gregorian, any 64-bit value, also past 2038 on a 32-bit time_t).
Text formatUtc(int64_t ms);

}  // namespace kestrel_hal
