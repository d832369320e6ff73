// How kestrel-hal shows what the modules report: one compact text line or
// one JSON object per event. Pure formatting, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/gps.h"
#include "host/sensors.h"

namespace kestrel_hal {

// Builds one JSON object, members in the order added. Strings are escaped
// so that any bytes give valid JSON (bytes above 0x7F are taken as
// Latin-1); a number that is not finite becomes null.
class JsonObject {
 public:
  JsonObject& addString(const char* key, std::string_view value);
  JsonObject& addInt(const char* key, int64_t value);
  JsonObject& addUnsigned(const char* key, uint64_t value);
  JsonObject& addDouble(const char* key, double value);
  // Shortest text that reads back as the same single-precision value.
  JsonObject& addFloat(const char* key, float value);
  JsonObject& addBool(const char* key, bool value);
  // `json` must already be a JSON value (an array or object built here).
  JsonObject& addRaw(const char* key, std::string_view json);
  // The object, "{...}".
  std::string str() const;

 private:
  void key(const char* key);
  std::string body_;
};

// The quoted, escaped JSON string for `text`.
std::string jsonString(std::string_view text);
// Shortest round-trip decimal text of `value`, or "null" when not finite.
std::string jsonNumber(double value);
std::string jsonNumber(float value);

// The loaded module: "module ID: NAME (AUTHOR)", or its JSON object.
std::string moduleText(const hw_module_t& module);
std::string moduleJson(const hw_module_t& module);

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ" (proleptic
// Gregorian, any 64-bit value, also past 2038 on a 32-bit time_t).
std::string formatUtc(int64_t ms);

// "engine-on", "session-begin", ...; "unknown-N" for other values.
std::string gpsStatusName(uint16_t status);

// GPS events. `numSvs` of a satellite report is taken as 0 when negative
// and as GPS_MAX_SVS when larger, so no entry beyond the list is read.
std::string capabilitiesText(uint32_t capabilities);
std::string capabilitiesJson(uint32_t capabilities);
std::string statusText(const GpsStatus& status);
std::string statusJson(const GpsStatus& status);
// Only the fields whose flag is set are shown; the time always.
std::string fixText(const GpsLocation& fix);
std::string fixJson(const GpsLocation& fix);
std::string svStatusText(const GpsSvStatus& svs);
std::string svStatusJson(const GpsSvStatus& svs);
// The sentence without its line end; `length` bytes at most (none when
// negative or `sentence` is null). Text shows bytes outside printable ASCII,
// and the backslash, as \xNN.
std::string nmeaText(GpsUtcTime timestamp, const char* sentence, int length);
std::string nmeaJson(GpsUtcTime timestamp, const char* sentence, int length);

// Sensors: the list entry and the events.
std::string sensorText(const sensor_t& sensor);
std::string sensorJson(const sensor_t& sensor);
std::string sensorEventText(const sensors_event_t& event);
std::string sensorEventJson(const sensors_event_t& event);

}  // namespace kestrel_hal
