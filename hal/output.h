// How kestrel-hal shows what the modules report: one compact text line or
// one JSON object per event (written with hal/json_writer.h). Pure
// formatting, no I/O.
#pragma once

#include <stdint.h>

#include "hal/text.h"
#include "host/gps.h"
#include "host/sensors.h"

namespace kestrel_hal {

// The loaded module: "module ID: NAME (AUTHOR)", or its JSON object.
Text moduleText(const hw_module_t& module);
Text moduleJson(const hw_module_t& module);

// "engine-on", "session-begin", ...; "unknown-N" for other values.
Text gpsStatusName(uint16_t status);

// GPS events. `numSvs` of a satellite report is taken as 0 when negative
// and as GPS_MAX_SVS when larger, so no entry beyond the list is read.
Text capabilitiesText(uint32_t capabilities);
Text capabilitiesJson(uint32_t capabilities);
Text statusText(const GpsStatus& status);
Text statusJson(const GpsStatus& status);
// Only the fields whose flag is set are shown; the time always.
Text fixText(const GpsLocation& fix);
Text fixJson(const GpsLocation& fix);
Text svStatusText(const GpsSvStatus& svs);
Text svStatusJson(const GpsSvStatus& svs);
// The sentence without its line end; `length` bytes at most (none when
// negative or `sentence` is null). Text shows bytes outside printable ASCII,
// and the backslash, as \xNN.
Text nmeaText(GpsUtcTime timestamp, const char* sentence, int length);
Text nmeaJson(GpsUtcTime timestamp, const char* sentence, int length);

// Sensors: the list entry and the events.
Text sensorText(const sensor_t& sensor);
Text sensorJson(const sensor_t& sensor);
Text sensorEventText(const sensors_event_t& event);
Text sensorEventJson(const sensors_event_t& event);

}  // namespace kestrel_hal
