#include "hal/gpsd_json.h"

#include <string.h>

#include "hal/gpsd/utf8.h"
#include "hal/json_writer.h"
#include "hal/utc_time.h"

namespace kestrel_hal {
namespace {

// The last time written with a four-digit year, as ISO 8601 times are:
// 9999-12-31T23:59:59.999Z.
constexpr int64_t kLastIsoMs = INT64_C(253402300799999);
constexpr int kMaxMaskedPrn = 32;  // used_in_fix_mask: bit PRN - 1

// Adds `value` under `key` when it is a finite number.
void addFinite(JsonObject& o, const char* key, double value) {
  if (__builtin_isfinite(value)) o.addDouble(key, value);
}
void addFinite(JsonObject& o, const char* key, float value) {
  if (__builtin_isfinite(value)) o.addFloat(key, value);
}

// The device's path as gpsd's clients read strings: UTF-8, as the
// service's own objects write it (kestrel_gpsd::jsonCharacter), so that a
// TPV's device reads as the same text as the DEVICES answer's path.
void addDevice(JsonObject& o, const char* device) {
  if (device == nullptr || device[0] == '\0') return;
  Text quoted("\"");
  for (size_t i = 0, length = strlen(device); i < length;) {
    char character[kestrel_gpsd::kMaxJsonCharacterBytes];
    size_t taken = 0;
    quoted.append(character, kestrel_gpsd::jsonCharacter(device + i, length - i, character, &taken));
    i += taken;
  }
  quoted.append('"');
  o.addRaw("device", quoted);
}

}  // namespace

int gpsdMode(const GpsLocation& fix) {
  if (!(fix.flags & GPS_LOCATION_HAS_LAT_LONG)) return 1;
  return (fix.flags & GPS_LOCATION_HAS_ALTITUDE) ? 3 : 2;
}

Text gpsdTpv(const GpsLocation& fix, const char* device) {
  JsonObject o;
  o.addString("class", "TPV");
  addDevice(o, device);
  o.addInt("mode", gpsdMode(fix));
  // 0 is the module's time before any sentence gave one (a receiver's time
  // is never before 1980).
  if (fix.timestamp > 0 && fix.timestamp <= kLastIsoMs) {
    o.addString("time", formatUtc(fix.timestamp));
  }
  if (fix.flags & GPS_LOCATION_HAS_LAT_LONG) {
    addFinite(o, "lat", fix.latitude);
    addFinite(o, "lon", fix.longitude);
  }
  if (gpsdMode(fix) == 3) {
    addFinite(o, "altMSL", fix.altitude);
    addFinite(o, "alt", fix.altitude);
  }
  if (fix.flags & GPS_LOCATION_HAS_SPEED) addFinite(o, "speed", fix.speed);
  if (fix.flags & GPS_LOCATION_HAS_BEARING) addFinite(o, "track", fix.bearing);
  if (fix.flags & GPS_LOCATION_HAS_ACCURACY) addFinite(o, "eph", fix.accuracy);
  return o.str();
}

Text gpsdSky(const GpsSvStatus& svs, const char* device) {
  int n = svs.num_svs < 0 ? 0 : svs.num_svs;
  if (n > GPS_MAX_SVS) n = GPS_MAX_SVS;
  Text list("[");
  for (int i = 0; i < n; ++i) {
    const GpsSvInfo& sv = svs.sv_list[i];
    if (sv.prn < 1) continue;  // an empty entry, not a satellite
    const bool used = sv.prn >= 1 && sv.prn <= kMaxMaskedPrn &&
                      (svs.used_in_fix_mask & (UINT32_C(1) << (sv.prn - 1))) != 0;
    JsonObject s;
    s.addInt("PRN", sv.prn);
    addFinite(s, "el", sv.elevation);
    addFinite(s, "az", sv.azimuth);
    addFinite(s, "ss", sv.snr);
    s.addBool("used", used);
    if (list.size() > 1) list.append(',');
    list.append(s.str());
  }
  list.append(']');
  JsonObject o;
  o.addString("class", "SKY");
  addDevice(o, device);
  o.addRaw("satellites", list);
  return o.str();
}

}  // namespace kestrel_hal
