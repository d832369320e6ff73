#include "hal/gpsd_json.h"

#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include "hal/output.h"

namespace kestrel_hal {
namespace {

// The last time written with a four-digit year, as ISO 8601 times are:
// 9999-12-31T23:59:59.999Z.
constexpr int64_t kLastIsoMs = INT64_C(253402300799999);
constexpr int kMaxMaskedPrn = 32;  // used_in_fix_mask: bit PRN - 1

// A member value of a flat JSON object; only the kind and a boolean's value
// are kept.
struct Scalar {
  enum class Kind { Bool, Number, String, Null } kind = Kind::Null;
  bool boolean = false;
};

// A reader of one flat JSON object: members whose values are true, false,
// null, numbers or strings.
class FlatObjectReader {
 public:
  explicit FlatObjectReader(std::string_view text) : s_(text) {}

  bool read(std::vector<std::pair<std::string, Scalar>>* members, std::string* error) {
    blanks();
    if (!take('{')) return fail(error, "is not a JSON object");
    blanks();
    if (!take('}')) {
      for (;;) {
        std::string key;
        Scalar value;
        blanks();
        if (!string(&key)) return fail(error, "has a member without a quoted name");
        blanks();
        if (!take(':')) return fail(error, "lacks a ':' after \"" + key + "\"");
        blanks();
        if (!scalar(&value)) {
          return fail(error, "has a value of \"" + key + "\" that is not true, false, null, a "
                             "number or a string");
        }
        members->emplace_back(std::move(key), value);
        blanks();
        if (take(',')) continue;
        if (take('}')) break;
        return fail(error, "lacks a ',' or '}' after a member");
      }
    }
    blanks();
    if (pos_ != s_.size()) return fail(error, "has text after its end");
    return true;
  }

 private:
  static bool fail(std::string* error, const std::string& what) {
    *error = "the argument " + what;
    return false;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start;
  }
  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' ||
                                s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  // A JSON string; escapes are checked, and kept as their letter.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[pos_++]))) return false;
        }
        out->push_back('?');
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        out->push_back(e);
      } else {
        return false;
      }
    }
    return false;
  }
  bool number() {
    take('-');
    if (!digits()) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool scalar(Scalar* v) {
    std::string ignored;
    if (word("true")) {
      *v = {Scalar::Kind::Bool, true};
    } else if (word("false")) {
      *v = {Scalar::Kind::Bool, false};
    } else if (word("null")) {
      *v = {Scalar::Kind::Null, false};
    } else if (at('"')) {
      if (!string(&ignored)) return false;
      *v = {Scalar::Kind::String, false};
    } else {
      if (!number()) return false;
      *v = {Scalar::Kind::Number, false};
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Adds `value` under `key` when it is a finite number.
void addFinite(JsonObject& o, const char* key, double value) {
  if (std::isfinite(value)) o.addDouble(key, value);
}
void addFinite(JsonObject& o, const char* key, float value) {
  if (std::isfinite(value)) o.addFloat(key, value);
}

void addDevice(JsonObject& o, std::string_view device) {
  if (!device.empty()) o.addString("device", device);
}

}  // namespace

int gpsdMode(const GpsLocation& fix) {
  if (!(fix.flags & GPS_LOCATION_HAS_LAT_LONG)) return 1;
  return (fix.flags & GPS_LOCATION_HAS_ALTITUDE) ? 3 : 2;
}

std::string gpsdTpv(const GpsLocation& fix, std::string_view device) {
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

std::string gpsdSky(const GpsSvStatus& svs, std::string_view device) {
  int n = svs.num_svs < 0 ? 0 : svs.num_svs;
  if (n > GPS_MAX_SVS) n = GPS_MAX_SVS;
  std::string list = "[";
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
    if (list.size() > 1) list += ',';
    list += s.str();
  }
  list += ']';
  JsonObject o;
  o.addString("class", "SKY");
  addDevice(o, device);
  o.addRaw("satellites", list);
  return o.str();
}

std::string gpsdVersion(std::string_view release, std::string_view rev) {
  return JsonObject()
      .addString("class", "VERSION")
      .addString("release", release)
      .addString("rev", rev)
      .addInt("proto_major", kGpsdProtoMajor)
      .addInt("proto_minor", kGpsdProtoMinor)
      .str();
}

std::string gpsdDevices(std::string_view path, std::string_view driver, int64_t activatedMs) {
  const std::string device = JsonObject()
                                 .addString("class", "DEVICE")
                                 .addString("path", path)
                                 .addString("driver", driver)
                                 .addString("activated", formatUtc(activatedMs))
                                 .str();
  return JsonObject().addString("class", "DEVICES").addRaw("devices", "[" + device + "]").str();
}

std::string gpsdError(std::string_view message) {
  return JsonObject().addString("class", "ERROR").addString("message", message).str();
}

std::string gpsdWatchJson(const GpsdWatch& watch) {
  return JsonObject()
      .addString("class", "WATCH")
      .addBool("enable", watch.enable)
      .addBool("json", watch.json)
      .str();
}

bool applyGpsdWatch(std::string_view argument, GpsdWatch* watch, std::string* error) {
  std::vector<std::pair<std::string, Scalar>> members;
  if (!FlatObjectReader(argument).read(&members, error)) return false;
  GpsdWatch next = *watch;
  for (const auto& [key, value] : members) {
    bool* target = key == "enable" ? &next.enable : key == "json" ? &next.json : nullptr;
    if (target == nullptr) continue;
    if (value.kind != Scalar::Kind::Bool) {
      *error = "\"" + key + "\" must be true or false";
      return false;
    }
    *target = value.boolean;
  }
  *watch = next;
  return true;
}

bool takeGpsdRequest(std::string* buffer, GpsdRequest* request) {
  size_t start = 0;
  while (start < buffer->size() && isBlank((*buffer)[start])) ++start;
  buffer->erase(0, start);
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < buffer->size(); ++i) {
    const char c = (*buffer)[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ';' || c == '\n')) {
      std::string text = buffer->substr(0, i);
      buffer->erase(0, i + 1);
      while (!text.empty() && isBlank(text.back())) text.pop_back();
      *request = GpsdRequest();
      request->text = text;
      if (!text.empty() && text[0] == '?') {
        const size_t eq = text.find('=');
        request->name = text.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        if (eq != std::string::npos) {
          request->argument = text.substr(eq + 1);
          request->hasArgument = true;
        }
      }
      return true;
    }
  }
  return false;
}

std::string answerGpsdRequest(const GpsdRequest& request, const GpsdServer& server,
                              GpsdWatch* watch) {
  const std::string devices =
      gpsdDevices(server.devicePath, server.driver, server.activatedMs) + "\n";
  if (request.name == "WATCH") {
    std::string error;
    if (request.hasArgument && !applyGpsdWatch(request.argument, watch, &error)) {
      return gpsdError("?WATCH: " + error) + "\n";
    }
    return (watch->enable ? devices : std::string()) + gpsdWatchJson(*watch) + "\n";
  }
  if (request.name == "VERSION") return gpsdVersion(server.release, server.rev) + "\n";
  if (request.name == "DEVICES") return devices;
  return gpsdError("Unrecognized request '" + request.text + "'") + "\n";
}

}  // namespace kestrel_hal
