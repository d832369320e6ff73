/*
 * Turns the module, GPS and sensor structures into strings, mostly in pairs of functions over the
 * same input: one gives text for reading, the other a JSON object labelled by its "event" member.
 * Names for status values and flag bits come from constant tables, and small helpers settle
 * satellite counts, used satellites and sentence ends once for both forms. Each call builds and
 * returns its own Text and no mutable state is kept here, so calls need no order among themselves.
 */
#include "hal/output.h"

#include <inttypes.h>

#include "hal/json_writer.h"
#include "hal/utc_time.h"

namespace kestrel_hal {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kUsPerSecond = 1000000;

struct StatusName {
  uint16_t status;
  const char* name;
};
// A status is a single value, so this table is matched by equality. The capability and flag tables
// below hold bits and are scanned whole, so their order is the order of the names in the output.
constexpr StatusName kStatusNames[] = {
    {GPS_STATUS_NONE, "none"},
    {GPS_STATUS_SESSION_BEGIN, "session-begin"},
    {GPS_STATUS_SESSION_END, "session-end"},
    {GPS_STATUS_ENGINE_ON, "engine-on"},
    {GPS_STATUS_ENGINE_OFF, "engine-off"},
};

struct CapabilityName {
  uint32_t bit;
  const char* name;
};
constexpr CapabilityName kCapabilityNames[] = {
    {GPS_CAPABILITY_SCHEDULING, "scheduling"},   {GPS_CAPABILITY_MSB, "msb"},
    {GPS_CAPABILITY_MSA, "msa"},                 {GPS_CAPABILITY_SINGLE_SHOT, "single-shot"},
    {GPS_CAPABILITY_ON_DEMAND_TIME, "on-demand-time"},
};

struct FlagName {
  uint16_t bit;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {GPS_LOCATION_HAS_LAT_LONG, "lat_long"}, {GPS_LOCATION_HAS_ALTITUDE, "altitude"},
    {GPS_LOCATION_HAS_SPEED, "speed"},       {GPS_LOCATION_HAS_BEARING, "bearing"},
    {GPS_LOCATION_HAS_ACCURACY, "accuracy"},
};

// Both satellite renderers take their loop bound and the count they print from here, so the number
// shown always agrees with the entries listed.
int clampedSvCount(const GpsSvStatus& svs) {
  if (svs.num_svs < 0) return 0;
  return svs.num_svs > GPS_MAX_SVS ? GPS_MAX_SVS : svs.num_svs;
}

// Bit 0 stands for PRN 1, so mask 0x05 gives "1 3" with a space as separator and "1,3" with a
// comma. An empty mask gives an empty text. The shifted one is unsigned because bit 31 is tested
// too.
Text usedPrns(uint32_t mask, char separator) {
  Text out;
  for (int bit = 0; bit < 32; ++bit) {
    if (mask & (UINT32_C(1) << bit)) {
      if (!out.empty()) out.append(separator);
      out.appendInt(bit + 1);
    }
  }
  return out;
}

int popcount32(uint32_t mask) {
  int n = 0;
  // Each round clears the lowest set bit, so the loop runs once per set bit: 0x16 becomes 0x14,
  // then 0x10, then 0, which counts 3.
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// The sentence's length without the line end the receiver sent.
size_t sentenceLength(const char* sentence, int length) {
  // This test must come before the cast: a negative length turned into size_t would become a huge
  // count and the loop would read far outside the sentence.
  if (!sentence || length <= 0) return 0;
  size_t n = static_cast<size_t>(length);
  while (n > 0 && (sentence[n - 1] == '\n' || sentence[n - 1] == '\r')) --n;
  return n;
}

// Bits without a table entry add no name here; fixJson writes the raw flags as well, so they are
// not lost.
Text flagNames(uint16_t flags) {
  Text out;
  for (const FlagName& f : kFlagNames) {
    if (flags & f.bit) {
      if (!out.empty()) out.append(',');
      out.append(f.name);
    }
  }
  return out;
}

// Passing a null pointer for %s is undefined, so module strings that may be null go through here
// before they are formatted.
const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// --- module ------------------------------------------------------------------

Text moduleText(const hw_module_t& module) {
  return format("module %s: %s (%s)", orEmpty(module.id), orEmpty(module.name),
                orEmpty(module.author));
}

Text moduleJson(const hw_module_t& module) {
  return JsonObject()
      .addString("event", "module")
      .addString("id", orEmpty(module.id))
      .addString("name", orEmpty(module.name))
      .addString("author", orEmpty(module.author))
      .str();
}

// --- GPS -------------------------------------------------------------------------

Text gpsStatusName(uint16_t status) {
  for (const StatusName& s : kStatusNames) {
    if (s.status == status) return Text(s.name);
  }
  // An unlisted value keeps its number, so status 9 would read "unknown-9" as long as the table
  // has no entry for it.
  return format("unknown-%u", static_cast<unsigned>(status));
}

Text capabilitiesText(uint32_t capabilities) {
  // The hexadecimal value carries the full mask, so a bit that has no name in the table still
  // shows.
  Text out = format("capabilities 0x%" PRIx32, capabilities);
  for (const CapabilityName& c : kCapabilityNames) {
    if (capabilities & c.bit) out.append(' ').append(c.name);
  }
  return out;
}

Text capabilitiesJson(uint32_t capabilities) {
  return JsonObject().addString("event", "capabilities").addUnsigned("capabilities", capabilities).str();
}

Text statusText(const GpsStatus& status) {
  Text out("status ");
  out.append(gpsStatusName(status.status));
  return out;
}

Text statusJson(const GpsStatus& status) {
  return JsonObject()
      .addString("event", "status")
      .addInt("status", status.status)
      .addString("name", gpsStatusName(status.status))
      .str();
}

Text fixText(const GpsLocation& fix) {
  Text out("fix ");
  out.append(formatUtc(fix.timestamp));
  if (fix.flags & GPS_LOCATION_HAS_LAT_LONG) {
    // Six decimals of a degree of latitude are steps of about 0.11 m.
    out.appendf(" lat %.6f lon %.6f", fix.latitude, fix.longitude);
  }
  if (fix.flags & GPS_LOCATION_HAS_ALTITUDE) out.appendf(" alt %.1fm", fix.altitude);
  if (fix.flags & GPS_LOCATION_HAS_SPEED) out.appendf(" speed %.2fm/s", fix.speed);
  if (fix.flags & GPS_LOCATION_HAS_BEARING) out.appendf(" bearing %.1f", fix.bearing);
  if (fix.flags & GPS_LOCATION_HAS_ACCURACY) out.appendf(" accuracy %.1fm", fix.accuracy);
  // The raw flags end the line whatever was shown before, which tells a field that was not
  // reported from one that is zero.
  out.appendf(" flags 0x%02x", fix.flags);
  return out;
}

Text fixJson(const GpsLocation& fix) {
  JsonObject o;
  o.addString("event", "fix")
      .addInt("flags", fix.flags)
      .addString("has", flagNames(fix.flags))
      .addInt("timestamp", fix.timestamp)
      .addString("time", formatUtc(fix.timestamp));
  // A field whose flag is unset has its key left out instead of written as zero, so a consumer has
  // to test for the key.
  if (fix.flags & GPS_LOCATION_HAS_LAT_LONG) {
    o.addDouble("latitude", fix.latitude).addDouble("longitude", fix.longitude);
  }
  if (fix.flags & GPS_LOCATION_HAS_ALTITUDE) o.addDouble("altitude", fix.altitude);
  if (fix.flags & GPS_LOCATION_HAS_SPEED) o.addFloat("speed", fix.speed);
  if (fix.flags & GPS_LOCATION_HAS_BEARING) o.addFloat("bearing", fix.bearing);
  if (fix.flags & GPS_LOCATION_HAS_ACCURACY) o.addFloat("accuracy", fix.accuracy);
  return o.str();
}

Text svStatusText(const GpsSvStatus& svs) {
  const int n = clampedSvCount(svs);
  Text out = format("satellites in-view %d (prn:snr ", n);
  for (int i = 0; i < n; ++i) {
    const GpsSvInfo& sv = svs.sv_list[i];
    // The separator goes before every entry but the first. Satellites 5 and 12 at 30 and 41, with
    // mask 0x10, read "satellites in-view 2 (prn:snr 5:30 12:41) used 1 (5)".
    out.appendf("%s%d:%.0f", i ? " " : "", sv.prn, sv.snr);
  }
  out.appendf(") used %d (", popcount32(svs.used_in_fix_mask));
  out.append(usedPrns(svs.used_in_fix_mask, ' ')).append(')');
  return out;
}

Text svStatusJson(const GpsSvStatus& svs) {
  const int n = clampedSvCount(svs);
  // The two arrays are assembled by hand and go in through addRaw, so they must be complete JSON
  // by then: the brackets are added even when there are no entries, which gives "[]".
  Text list("[");
  for (int i = 0; i < n; ++i) {
    const GpsSvInfo& sv = svs.sv_list[i];
    if (i) list.append(',');
    list.append(JsonObject()
                    .addInt("prn", sv.prn)
                    .addFloat("snr", sv.snr)
                    .addFloat("elevation", sv.elevation)
                    .addFloat("azimuth", sv.azimuth)
                    .str());
  }
  list.append(']');
  Text used("[");
  used.append(usedPrns(svs.used_in_fix_mask, ',')).append(']');
  return JsonObject()
      .addString("event", "satellites")
      .addInt("num_svs", n)
      .addRaw("satellites", list)
      .addUnsigned("used_in_fix_mask", svs.used_in_fix_mask)
      .addRaw("used", used)
      .str();
}

Text nmeaText(GpsUtcTime, const char* sentence, int length) {
  Text out("nmea ");
  const size_t n = sentenceLength(sentence, length);
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte such as 0xe9 would be negative, pass for a control character
    // and print as \xffffffe9; as unsigned it prints as \xe9. A backslash comes out as \x5c.
    const unsigned char c = static_cast<unsigned char>(sentence[i]);
    // The backslash too, so that the text reads back unambiguously.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.append(static_cast<char>(c));
    } else {
      out.appendf("\\x%02x", c);
    }
  }
  return out;
}

Text nmeaJson(GpsUtcTime timestamp, const char* sentence, int length) {
  return JsonObject()
      .addString("event", "nmea")
      .addInt("timestamp", timestamp)
      .addString("sentence", sentence, sentenceLength(sentence, length))
      .str();
}

// --- sensors ----------------------------------------------------------------------

Text sensorText(const sensor_t& s) {
  // The entry takes two lines, the second indented. A missing name or vendor shows as "(null)"
  // here, while sensorJson writes an empty string.
  Text out = format("sensor %d \"%s\" by %s, version %d, type %d%s\n", s.handle,
                    s.name ? s.name : "(null)", s.vendor ? s.vendor : "(null)", s.version, s.type,
                    s.type == SENSOR_TYPE_ACCELEROMETER ? " (accelerometer)" : "");
  out.appendf("  range %.6g, resolution %.6g, power %.6g mA, min delay %" PRId32 " us",
              s.maxRange, s.resolution, s.power, s.minDelay);
  // minDelay is in microseconds, so 10000 gives 100 Hz. The test also keeps a zero delay out of
  // the division.
  if (s.minDelay > 0) out.appendf(" (at most %.6g Hz)", 1e6 / s.minDelay);
  out.appendf(", fifo %" PRIu32 " reserved / %" PRIu32 " max", s.fifoReservedEventCount,
              s.fifoMaxEventCount);
  return out;
}

Text sensorJson(const sensor_t& s) {
  return JsonObject()
      .addString("event", "sensor")
      .addString("name", orEmpty(s.name))
      .addString("vendor", orEmpty(s.vendor))
      .addInt("version", s.version)
      .addInt("handle", s.handle)
      .addInt("type", s.type)
      .addFloat("maxRange", s.maxRange)
      .addFloat("resolution", s.resolution)
      .addFloat("power", s.power)
      .addInt("minDelay", s.minDelay)
      .addUnsigned("fifoReservedEventCount", s.fifoReservedEventCount)
      .addUnsigned("fifoMaxEventCount", s.fifoMaxEventCount)
      .str();
}

Text sensorEventText(const sensors_event_t& e) {
  // Sign and magnitude, so that a time before zero reads as it is.
  const bool negative = e.timestamp < 0;
  // Negating in unsigned arithmetic is defined even for the lowest int64_t value, whose magnitude
  // does not fit the signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(e.timestamp)
                                      : static_cast<uint64_t>(e.timestamp);
  const uint64_t seconds = magnitude / kNsPerSecond;
  // The remainder is taken first, then divided by 1000, which drops the last three digits without
  // rounding. A timestamp of -1500000000 gives 1 second and 500000 us, shown as "-1.500000s".
  const uint64_t us = magnitude % kNsPerSecond / (kNsPerSecond / kUsPerSecond);
  const char* what = e.type == SENSOR_TYPE_ACCELEROMETER ? "accel" : "event";
  return format("%s sensor %d type %d t %s%" PRIu64 ".%06" PRIu64 "s x %.4f y %.4f z %.4f", what,
                e.sensor, e.type, negative ? "-" : "", seconds, us, e.data[0], e.data[1],
                e.data[2]);
}

// The timestamp stays in whole nanoseconds with its sign, so nothing is cut off as in the text
// form. The first three data values are written whatever the sensor's type.
Text sensorEventJson(const sensors_event_t& e) {
  return JsonObject()
      .addString("event", "sample")
      .addInt("sensor", e.sensor)
      .addInt("type", e.type)
      .addInt("version", e.version)
      .addInt("timestamp", e.timestamp)
      .addFloat("x", e.data[0])
      .addFloat("y", e.data[1])
      .addFloat("z", e.data[2])
      .str();
}

}  // namespace kestrel_hal
