// gpsd's JSON protocol, as kestrel-hal speaks it: the report objects made
// from what the GPS module reports (the service's own objects and the
// clients' requests are the gpsd service's, hal/gpsd/). Pure formatting, no
// I/O.
//
// Every object is one line of JSON with its "class" first. A field the
// module does not vouch for is left out, never written as null.
#pragma once

#include <stdint.h>

#include "hal/text.h"
#include "host/gps.h"

namespace kestrel_hal {

// The fix mode gpsd reports: 1 no fix, 2 two-dimensional, 3 three-
// dimensional. A fix with a position and an altitude counts as 3D, one with
// a position only as 2D, one without a position as no fix.
int gpsdMode(const GpsLocation& fix);

// TPV: class, device (when not empty), mode, time (ISO 8601 UTC with
// milliseconds; left out when it is 0, no time known yet, or 1970 or
// before, or past the year 9999), then as
// the fix's flags vouch for them: lat, lon (degrees), altMSL and alt
// (metres above mean sea level, the receiver's altitude above the geoid as
// the module passes it on; only with a 3D fix), speed (m/s), track
// (degrees from true north),
// eph (the module's horizontal accuracy, metres). A value that is not a
// finite number is left out.
Text gpsdTpv(const GpsLocation& fix, const char* device);

// SKY: class, device (when not empty), satellites: one object per satellite
// with PRN, el, az (degrees), ss (signal to noise, dB-Hz) and used (whether
// the module counts it in the fix; the module's mask holds PRNs 1 to 32
// only, so a satellite above 32 is never marked used). An entry whose PRN
// is 0 or less is no satellite and is left out. num_svs is taken as 0 when
// negative and GPS_MAX_SVS when larger.
Text gpsdSky(const GpsSvStatus& svs, const char* device);

}  // namespace kestrel_hal
