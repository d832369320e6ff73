#include "hal/output.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace kestrel_hal {
namespace {

constexpr int64_t kMsPerDay = INT64_C(86400000);
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kUsPerSecond = 1000000;

struct StatusName {
  uint16_t status;
  const char* name;
};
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

std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
  // Measured first, then written whole: a line has no length limit (32
  // satellites with large numbers, a fix far out of range).
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, fmt, again);
  }
  va_end(again);
  return out;
}

int clampedSvCount(const GpsSvStatus& svs) {
  if (svs.num_svs < 0) return 0;
  return svs.num_svs > GPS_MAX_SVS ? GPS_MAX_SVS : svs.num_svs;
}

std::string usedPrns(uint32_t mask, const char* separator) {
  std::string out;
  for (int bit = 0; bit < 32; ++bit) {
    if (mask & (UINT32_C(1) << bit)) {
      if (!out.empty()) out += separator;
      out += std::to_string(bit + 1);
    }
  }
  return out;
}

int popcount32(uint32_t mask) {
  int n = 0;
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// The sentence's bytes without the line end the receiver sent.
std::string_view sentenceBody(const char* sentence, int length) {
  if (!sentence || length <= 0) return {};
  std::string_view s(sentence, static_cast<size_t>(length));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <typename T>
std::string shortestNumber(T value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (result.ec != std::errc()) return "null";
  return std::string(buffer, result.ptr);
}

std::string flagNames(uint16_t flags) {
  std::string out;
  for (const FlagName& f : kFlagNames) {
    if (flags & f.bit) out += (out.empty() ? "" : ",") + std::string(f.name);
  }
  return out;
}

}  // namespace

// --- JSON ------------------------------------------------------------------

std::string jsonString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string jsonNumber(double value) { return shortestNumber(value); }
std::string jsonNumber(float value) { return shortestNumber(value); }

void JsonObject::key(const char* key) {
  if (!body_.empty()) body_ += ',';
  body_ += jsonString(key);
  body_ += ':';
}

JsonObject& JsonObject::addString(const char* k, std::string_view value) {
  key(k);
  body_ += jsonString(value);
  return *this;
}

JsonObject& JsonObject::addInt(const char* k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::addUnsigned(const char* k, uint64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::addDouble(const char* k, double value) {
  key(k);
  body_ += jsonNumber(value);
  return *this;
}

JsonObject& JsonObject::addFloat(const char* k, float value) {
  key(k);
  body_ += jsonNumber(value);
  return *this;
}

JsonObject& JsonObject::addBool(const char* k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::addRaw(const char* k, std::string_view json) {
  key(k);
  body_ += json;
  return *this;
}

std::string JsonObject::str() const { return "{" + body_ + "}"; }

// --- module ------------------------------------------------------------------

std::string moduleText(const hw_module_t& module) {
  return std::string("module ") + (module.id ? module.id : "") + ": " +
         (module.name ? module.name : "") + " (" + (module.author ? module.author : "") + ")";
}

std::string moduleJson(const hw_module_t& module) {
  return JsonObject()
      .addString("event", "module")
      .addString("id", module.id ? module.id : "")
      .addString("name", module.name ? module.name : "")
      .addString("author", module.author ? module.author : "")
      .str();
}

// --- time --------------------------------------------------------------------

std::string formatUtc(int64_t ms) {
  // Floor division, so that times before 1970 count back from midnight.
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    days -= 1;
  }
  // Civil date from a day count: the Gregorian calendar in 400-year eras,
  // with years starting on 1 March so that the leap day ends the year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  int64_t seconds = rest / kMsPerSecond;
  return printf_string("%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64
                       ":%02" PRId64 ".%03" PRId64 "Z",
                       year, month, day, seconds / 3600, seconds / 60 % 60, seconds % 60,
                       rest % kMsPerSecond);
}

// --- GPS -------------------------------------------------------------------------

std::string gpsStatusName(uint16_t status) {
  for (const StatusName& s : kStatusNames) {
    if (s.status == status) return s.name;
  }
  return "unknown-" + std::to_string(status);
}

std::string capabilitiesText(uint32_t capabilities) {
  std::string names;
  for (const CapabilityName& c : kCapabilityNames) {
    if (capabilities & c.bit) names += std::string(" ") + c.name;
  }
  return printf_string("capabilities 0x%" PRIx32 "%s", capabilities, names.c_str());
}

std::string capabilitiesJson(uint32_t capabilities) {
  return JsonObject().addString("event", "capabilities").addUnsigned("capabilities", capabilities).str();
}

std::string statusText(const GpsStatus& status) {
  return "status " + gpsStatusName(status.status);
}

std::string statusJson(const GpsStatus& status) {
  return JsonObject()
      .addString("event", "status")
      .addInt("status", status.status)
      .addString("name", gpsStatusName(status.status))
      .str();
}

std::string fixText(const GpsLocation& fix) {
  std::string out = "fix " + formatUtc(fix.timestamp);
  if (fix.flags & GPS_LOCATION_HAS_LAT_LONG) {
    out += printf_string(" lat %.6f lon %.6f", fix.latitude, fix.longitude);
  }
  if (fix.flags & GPS_LOCATION_HAS_ALTITUDE) out += printf_string(" alt %.1fm", fix.altitude);
  if (fix.flags & GPS_LOCATION_HAS_SPEED) out += printf_string(" speed %.2fm/s", fix.speed);
  if (fix.flags & GPS_LOCATION_HAS_BEARING) out += printf_string(" bearing %.1f", fix.bearing);
  if (fix.flags & GPS_LOCATION_HAS_ACCURACY) out += printf_string(" accuracy %.1fm", fix.accuracy);
  out += printf_string(" flags 0x%02x", fix.flags);
  return out;
}

std::string fixJson(const GpsLocation& fix) {
  JsonObject o;
  o.addString("event", "fix")
      .addInt("flags", fix.flags)
      .addString("has", flagNames(fix.flags))
      .addInt("timestamp", fix.timestamp)
      .addString("time", formatUtc(fix.timestamp));
  if (fix.flags & GPS_LOCATION_HAS_LAT_LONG) {
    o.addDouble("latitude", fix.latitude).addDouble("longitude", fix.longitude);
  }
  if (fix.flags & GPS_LOCATION_HAS_ALTITUDE) o.addDouble("altitude", fix.altitude);
  if (fix.flags & GPS_LOCATION_HAS_SPEED) o.addFloat("speed", fix.speed);
  if (fix.flags & GPS_LOCATION_HAS_BEARING) o.addFloat("bearing", fix.bearing);
  if (fix.flags & GPS_LOCATION_HAS_ACCURACY) o.addFloat("accuracy", fix.accuracy);
  return o.str();
}

std::string svStatusText(const GpsSvStatus& svs) {
  int n = clampedSvCount(svs);
  std::string seen;
  for (int i = 0; i < n; ++i) {
    const GpsSvInfo& sv = svs.sv_list[i];
    seen += printf_string("%s%d:%.0f", i ? " " : "", sv.prn, sv.snr);
  }
  return printf_string("satellites in-view %d (prn:snr %s) used %d (%s)", n, seen.c_str(),
                       popcount32(svs.used_in_fix_mask),
                       usedPrns(svs.used_in_fix_mask, " ").c_str());
}

std::string svStatusJson(const GpsSvStatus& svs) {
  int n = clampedSvCount(svs);
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    const GpsSvInfo& sv = svs.sv_list[i];
    if (i) list += ',';
    list += JsonObject()
                .addInt("prn", sv.prn)
                .addFloat("snr", sv.snr)
                .addFloat("elevation", sv.elevation)
                .addFloat("azimuth", sv.azimuth)
                .str();
  }
  list += ']';
  return JsonObject()
      .addString("event", "satellites")
      .addInt("num_svs", n)
      .addRaw("satellites", list)
      .addUnsigned("used_in_fix_mask", svs.used_in_fix_mask)
      .addRaw("used", "[" + usedPrns(svs.used_in_fix_mask, ",") + "]")
      .str();
}

std::string nmeaText(GpsUtcTime, const char* sentence, int length) {
  std::string out = "nmea ";
  for (char ch : sentenceBody(sentence, length)) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The backslash too, so that the text reads back unambiguously.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += printf_string("\\x%02x", c);
    }
  }
  return out;
}

std::string nmeaJson(GpsUtcTime timestamp, const char* sentence, int length) {
  return JsonObject()
      .addString("event", "nmea")
      .addInt("timestamp", timestamp)
      .addString("sentence", sentenceBody(sentence, length))
      .str();
}

// --- sensors ----------------------------------------------------------------------

std::string sensorText(const sensor_t& s) {
  std::string rate = s.minDelay > 0 ? printf_string(" (at most %.6g Hz)", 1e6 / s.minDelay) : "";
  return printf_string("sensor %d \"%s\" by %s, version %d, type %d%s\n", s.handle,
                       s.name ? s.name : "(null)", s.vendor ? s.vendor : "(null)", s.version,
                       s.type, s.type == SENSOR_TYPE_ACCELEROMETER ? " (accelerometer)" : "") +
         printf_string("  range %.6g, resolution %.6g, power %.6g mA, min delay %" PRId32
                       " us%s, fifo %" PRIu32 " reserved / %" PRIu32 " max",
                       s.maxRange, s.resolution, s.power, s.minDelay, rate.c_str(),
                       s.fifoReservedEventCount, s.fifoMaxEventCount);
}

std::string sensorJson(const sensor_t& s) {
  return JsonObject()
      .addString("event", "sensor")
      .addString("name", s.name ? s.name : "")
      .addString("vendor", s.vendor ? s.vendor : "")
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

std::string sensorEventText(const sensors_event_t& e) {
  // Sign and magnitude, so that a time before zero reads as it is.
  const bool negative = e.timestamp < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(e.timestamp)
                                      : static_cast<uint64_t>(e.timestamp);
  const uint64_t seconds = magnitude / kNsPerSecond;
  const uint64_t us = magnitude % kNsPerSecond / (kNsPerSecond / kUsPerSecond);
  const char* what = e.type == SENSOR_TYPE_ACCELEROMETER ? "accel" : "event";
  return printf_string("%s sensor %d type %d t %s%" PRIu64 ".%06" PRIu64 "s x %.4f y %.4f z %.4f",
                       what, e.sensor, e.type, negative ? "-" : "", seconds, us, e.data[0],
                       e.data[1], e.data[2]);
}

std::string sensorEventJson(const sensors_event_t& e) {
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
