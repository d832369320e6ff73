/*
 * Checks one parsed gpsd object against a table for its class and returns what it finds wrong as
 * sentences. A table maps a member's name to a Check, the words for a failed check and a required
 * flag; small functions build the Checks. gpsdProblems picks the table by the object's "class",
 * checkAgainst compares object and table both ways, and gpsdProblems then applies what a table
 * cannot express: member order, dependence on mode and the contents of lists. Problems gather in
 * one vector, so one call can report several.
 */
#include "tests/hal/gpsd_schema.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

namespace hal_test {
namespace {

using Check = std::function<bool(const Json&)>;

// A member's definition: what its value must be, and whether it must be
// there.
struct Member {
  // Not called for a null value: checkAgainst reports null itself first.
  Check valid;
  // Ends the sentence "<where>.<key> is not ...", so it is worded as what the value should have
  // been.
  const char* what;
  // An optional member may be absent, but when present it must still pass its check.
  bool required;
};
using Definition = std::map<std::string, Member>;

// Without isfinite, an infinite value would pass nonNegative, which has no upper limit.
bool isNumber(const Json& j) { return j.kind == Json::Kind::Number && std::isfinite(j.number); }
// Goes by the value, not by how it was written: 2.0 is an integer, 2.5 is not because its floor is
// 2.
bool isInteger(const Json& j) { return isNumber(j) && j.number == std::floor(j.number); }

Check number() { return isNumber; }
// Both ends are allowed, so a latitude of exactly 90 passes. The lambda copies low and high, as it
// outlives this call inside a table.
Check within(double low, double high) {
  return [=](const Json& j) { return isNumber(j) && j.number >= low && j.number <= high; };
}
// For angles that wrap round: 0 and 359.9 pass, 360 does not, since it is the same direction as 0.
Check below(double low, double high) {  // low <= x < high
  return [=](const Json& j) { return isNumber(j) && j.number >= low && j.number < high; };
}
Check nonNegative() { return [](const Json& j) { return isNumber(j) && j.number >= 0; }; }
Check integerWithin(double low, double high) {
  return [=](const Json& j) { return isInteger(j) && j.number >= low && j.number <= high; };
}
Check string() { return [](const Json& j) { return j.kind == Json::Kind::String; }; }
Check boolean() { return [](const Json& j) { return j.kind == Json::Kind::Bool; }; }
Check equals(double value) {
  return [=](const Json& j) { return isNumber(j) && j.number == value; };
}

// ISO 8601 UTC: YYYY-MM-DDTHH:MM:SS, up to three decimals, then Z.
bool isoTime(const Json& j) {
  if (j.kind != Json::Kind::String) return false;
  const std::string& t = j.text;
  // A 'd' stands for one digit; the other characters must match exactly.
  const char* pattern = "dddd-dd-ddTdd:dd:dd";
  const size_t n = strlen(pattern);
  // The pattern has 19 characters, so at least 20 are needed with the Z. This also keeps the
  // indexing below in range and the length passed to substr from wrapping.
  if (t.size() < n + 1 || t.back() != 'Z') return false;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters because isdigit is undefined for a negative char, which a byte beyond ASCII
    // can be.
    if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != pattern[i]) {
      return false;
    }
  }
  // What lies between the seconds and the Z: for "2015-01-02T03:04:05.678Z", 24 characters long,
  // substr(19, 4) gives ".678".
  const std::string fraction = t.substr(n, t.size() - n - 1);
  if (fraction.empty()) return true;
  // The size counts the point, so 2 to 4 means one to three decimals; a point alone is refused.
  if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 4) return false;
  for (size_t i = 1; i < fraction.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(fraction[i]))) return false;
  }
  // stoi cannot throw here: the pattern loop has already proved these positions to be digits.
  const int month = std::stoi(t.substr(5, 2)), day = std::stoi(t.substr(8, 2));
  const int hour = std::stoi(t.substr(11, 2)), minute = std::stoi(t.substr(14, 2));
  const int second = std::stoi(t.substr(17, 2));
  // A second of 60 is allowed for a leap second.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
         second <= 60;
}
Check time() { return isoTime; }

// Built on the first call and shared by later ones. For "class" the table only asks for a string,
// because gpsdProblems has already matched the name before choosing it.
const Definition& tpv() {
  static const Definition d = {
      {"class", {string(), "\"TPV\"", true}},
      {"device", {string(), "a string", false}},
      {"mode", {integerWithin(0, 3), "0, 1, 2 or 3", true}},
      {"status", {integerWithin(0, 10), "an integer", false}},
      {"time", {time(), "an ISO 8601 UTC time", false}},
      {"ept", {nonNegative(), "seconds, 0 or more", false}},
      {"lat", {within(-90, 90), "degrees from -90 to 90", false}},
      {"lon", {within(-180, 180), "degrees from -180 to 180", false}},
      {"altHAE", {number(), "metres", false}},
      {"altMSL", {number(), "metres", false}},
      {"alt", {number(), "metres", false}},
      {"epx", {nonNegative(), "metres, 0 or more", false}},
      {"epy", {nonNegative(), "metres, 0 or more", false}},
      {"epv", {nonNegative(), "metres, 0 or more", false}},
      {"eph", {nonNegative(), "metres, 0 or more", false}},
      {"track", {below(0, 360), "degrees from 0 up to 360", false}},
      {"speed", {nonNegative(), "metres per second, 0 or more", false}},
      {"climb", {number(), "metres per second", false}},
  };
  return d;
}

// One entry of SKY's "satellites". It has no "class" of its own, so one found there is reported as
// undefined.
const Definition& satellite() {
  static const Definition d = {
      {"PRN", {integerWithin(1, 1000), "a positive PRN", true}},
      {"el", {within(-90, 90), "degrees from -90 to 90", false}},
      {"az", {below(0, 360), "degrees from 0 up to 360", false}},
      {"ss", {nonNegative(), "dB-Hz, 0 or more", false}},
      {"used", {boolean(), "true or false", true}},
  };
  return d;
}

const Definition& sky() {
  static const Definition d = {
      {"class", {string(), "\"SKY\"", true}},
      {"device", {string(), "a string", false}},
      {"time", {time(), "an ISO 8601 UTC time", false}},
      {"hdop", {nonNegative(), "a dilution, 0 or more", false}},
      {"vdop", {nonNegative(), "a dilution, 0 or more", false}},
      {"pdop", {nonNegative(), "a dilution, 0 or more", false}},
      {"satellites", {[](const Json& j) { return j.kind == Json::Kind::Array; }, "a list", true}},
  };
  return d;
}

const Definition& version() {
  static const Definition d = {
      {"class", {string(), "\"VERSION\"", true}},
      {"release", {string(), "a string", true}},
      {"rev", {string(), "a string", true}},
      {"proto_major", {equals(3), "3", true}},
      {"proto_minor", {integerWithin(0, 1000), "an integer", true}},
  };
  return d;
}

const Definition& device() {
  static const Definition d = {
      {"class", {string(), "\"DEVICE\"", true}},
      {"path", {string(), "a string", true}},
      {"activated", {time(), "an ISO 8601 UTC time", true}},
      {"driver", {string(), "a string", false}},
  };
  return d;
}

// Says only that "devices" is a list; gpsdProblems checks its entries against device().
const Definition& devices() {
  static const Definition d = {
      {"class", {string(), "\"DEVICES\"", true}},
      {"devices", {[](const Json& j) { return j.kind == Json::Kind::Array; }, "a list", true}},
  };
  return d;
}

const Definition& watch() {
  static const Definition d = {
      {"class", {string(), "\"WATCH\"", true}},
      {"enable", {boolean(), "true or false", true}},
      {"json", {boolean(), "true or false", true}},
      {"nmea", {boolean(), "true or false", false}},
      {"raw", {integerWithin(0, 2), "0, 1 or 2", false}},
      {"scaled", {boolean(), "true or false", false}},
      {"timing", {boolean(), "true or false", false}},
      {"split24", {boolean(), "true or false", false}},
      {"pps", {boolean(), "true or false", false}},
      {"device", {string(), "a string", false}},
  };
  return d;
}

const Definition& poll() {
  static const Definition d = {
      {"class", {string(), "\"POLL\"", true}},
      {"time", {time(), "an ISO 8601 UTC time", true}},
      {"active", {integerWithin(0, 1000), "a count", true}},
      {"tpv", {[](const Json& j) { return j.kind == Json::Kind::Array; }, "a list", true}},
      {"sky", {[](const Json& j) { return j.kind == Json::Kind::Array; }, "a list", true}},
  };
  return d;
}

const Definition& error() {
  static const Definition d = {
      {"class", {string(), "\"ERROR\"", true}},
      {"message", {string(), "a string", true}},
  };
  return d;
}

// Appends to problems and never clears it, so calls for an object and its list entries add up.
// `where` is the path that starts each sentence, as in "SKY.satellites[2].az is not degrees from 0
// up to 360".
void checkAgainst(const Json& object, const Definition& definition, const std::string& where,
                  std::vector<std::string>* problems) {
  if (object.kind != Json::Kind::Object) {
    problems->push_back(where + " is not an object");
    return;
  }
  // First pass: what the object holds, in its own order. A member gets at most one problem here:
  // undefined, null or a bad value.
  for (const auto& [key, value] : object.members) {
    auto it = definition.find(key);
    if (it == definition.end()) {
      problems->push_back(where + " has a member \"" + key + "\" its class does not define");
    } else if (value.kind == Json::Kind::Null) {
      problems->push_back(where + "." + key + " is null: an unknown value is left out");
    } else if (!it->second.valid(value)) {
      problems->push_back(where + "." + key + " is not " + it->second.what);
    }
  }
  // Second pass: what the object lacks, which the first cannot see. These come in the map's
  // alphabetical order.
  for (const auto& [key, member] : definition) {
    if (member.required && !object.has(key)) {
      problems->push_back(where + " lacks its required \"" + key + "\"");
    }
  }
}

}  // namespace

std::vector<std::string> gpsdProblems(const Json& object) {
  std::vector<std::string> problems;
  // Checks the entries of a POLL list by calling gpsdProblems on each, so they also obey the rules
  // beyond the tables, such as mode's place in a TPV. An entry of the wrong class is reported and
  // still checked as the class it claims.
  auto listOf = [&problems](const Json& holder, const char* key, const char* cls) {
    const Json* list = holder.get(key);
    // Not repeated as a problem here: checkAgainst has already reported a list that is absent or
    // of another kind.
    if (!list || list->kind != Json::Kind::Array) return;
    for (const Json& item : list->items) {
      if (item.str("class") != cls) problems.push_back(std::string("POLL.") + key + " holds a non-" + cls);
      for (const std::string& p : gpsdProblems(item)) problems.push_back(std::string("POLL.") + key + ": " + p);
    }
  };
  // The empty test must come before members[0] is read. Failing here ends the check with this one
  // problem, as no table can be chosen.
  if (object.kind != Json::Kind::Object || object.members.empty() ||
      object.members[0].first != "class") {
    return {"the object does not start with its \"class\""};
  }
  const std::string cls = object.str("class");
  if (cls == "TPV") {
    checkAgainst(object, tpv(), "TPV", &problems);
    // mode comes before every optional field but the device.
    for (size_t i = 1; i < object.members.size() && object.members[i].first != "mode"; ++i) {
      if (object.members[i].first != "device") {
        problems.push_back("TPV has \"" + object.members[i].first + "\" before its mode");
      }
    }
    const double mode = object.num("mode");
    for (const char* key : {"lat", "lon"}) {
      // A position needs mode 2 or 3; a TPV of mode 1 with lat and lon gives two problems.
      if (object.has(key) && mode < 2) problems.push_back(std::string("TPV has ") + key + " without a fix");
    }
    for (const char* key : {"altHAE", "altMSL", "alt"}) {
      // Altitude needs mode 3, so a mode 2 TPV may have lat and lon but no alt.
      if (object.has(key) && mode < 3) problems.push_back(std::string("TPV has ") + key + " without a 3D fix");
    }
  } else if (cls == "SKY") {
    checkAgainst(object, sky(), "SKY", &problems);
    // Skipped when the list is absent or not an array, which the call above has reported. The
    // index in the path tells which satellite is wrong.
    if (const Json* list = object.get("satellites"); list && list->kind == Json::Kind::Array) {
      for (size_t i = 0; i < list->items.size(); ++i) {
        checkAgainst(list->items[i], satellite(), "SKY.satellites[" + std::to_string(i) + "]",
                     &problems);
      }
    }
  } else if (cls == "VERSION") {
    checkAgainst(object, version(), "VERSION", &problems);
  } else if (cls == "DEVICES") {
    checkAgainst(object, devices(), "DEVICES", &problems);
    if (const Json* list = object.get("devices"); list && list->kind == Json::Kind::Array) {
      for (size_t i = 0; i < list->items.size(); ++i) {
        checkAgainst(list->items[i], device(), "DEVICES.devices[" + std::to_string(i) + "]",
                     &problems);
        // Needed beside the table, which accepts any string as the class.
        if (list->items[i].str("class") != "DEVICE") problems.push_back("a device is not a DEVICE");
      }
    }
  } else if (cls == "WATCH") {
    checkAgainst(object, watch(), "WATCH", &problems);
  } else if (cls == "POLL") {
    checkAgainst(object, poll(), "POLL", &problems);
    // The table only asked that these be lists; their entries are checked here. An empty list adds
    // no problem.
    listOf(object, "tpv", "TPV");
    listOf(object, "sky", "SKY");
  } else if (cls == "ERROR") {
    checkAgainst(object, error(), "ERROR", &problems);
  } else {
    problems.push_back("\"" + cls + "\" is not a class kestrel-hal sends");
  }
  return problems;
}

}  // namespace hal_test
