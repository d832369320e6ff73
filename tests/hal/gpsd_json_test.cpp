// gpsd's report objects as kestrel-hal makes them, checked against the
// protocol's definitions and read back to the module's values, and the
// command line's gpsd options. (The service: gpsd_service_test.cpp.)
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/gpsd_json.h"
#include "hal/options.h"
#include "tests/hal/gpsd_schema.h"
#include "tests/hal/json.h"
#include "tests/hal/text_support.h"

namespace {

// The namespace in the call matters: it reaches the function under test, not this wrapper of the
// same name. An empty `device` stands for no device.
std::string gpsdTpv(const GpsLocation& fix, const std::string& device) {
  return hal_test::str(kestrel_hal::gpsdTpv(fix, device.c_str()));
}
std::string gpsdSky(const GpsSvStatus& svs, const std::string& device) {
  return hal_test::str(kestrel_hal::gpsdSky(svs, device.c_str()));
}

using hal_test::Json;

constexpr char kDevice[] = "/system/lib/hw/gps.kestrelm.so";

// A parse failure is recorded without stopping the test, and an empty Json comes back so that
// callers need not handle an empty optional.
Json parsed(const std::string& text) {
  std::optional<Json> j = hal_test::parseJson(text);
  EXPECT_TRUE(j.has_value()) << "not JSON: " << text;
  return j ? *j : Json{};
}

// Parses `text` as one gpsd object and fails the test on every way it
// breaks its class's definition.
Json checked(const std::string& text) {
  // A line end inside the object would split it for a reader that takes the stream line by line,
  // as GpsdClient::line() does.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one object, one line: " << text;
  Json j = parsed(text);
  for (const std::string& problem : hal_test::gpsdProblems(j)) ADD_FAILURE() << problem << "\n" << text;
  return j;
}

// Keeps the order of `members`, so comparing the result with a list checks the order of the keys
// as well as which ones are there.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& m : j.members) out.push_back(m.first);
  return out;
}

// Every value is filled in whatever `flags` says. A member missing from the output is then due to
// its flag, not to a zero in the fix.
GpsLocation fixWith(uint16_t flags) {
  GpsLocation fix{};
  fix.size = sizeof fix;
  fix.flags = flags;
  fix.latitude = -37.784788333333331;
  fix.longitude = 175.31489666666667;
  fix.altitude = 59.9;
  fix.speed = 0.35496637f;
  fix.bearing = 181.39f;
  fix.accuracy = 1.8f;
  fix.timestamp = 1420009639250;
  return fix;
}

TEST(GpsdJson, TpvCarriesWhatTheFixVouchesForInTheProtocolsUnits) {
  struct Case {
    const char* name;
    uint16_t flags;
    int mode;
    std::vector<std::string> keys;
  };
  // Mode is 3 with position and altitude, 2 with a position alone and 1 without one. 0x1f sets all
  // five flags. An altitude without a position is dropped and leaves the mode at 1. The time has
  // no flag of its own, so each case expects it.
  const Case kCases[] = {
      {"everything", 0x1f, 3,
       {"class", "device", "mode", "time", "lat", "lon", "altMSL", "alt", "speed", "track", "eph"}},
      {"position only", GPS_LOCATION_HAS_LAT_LONG, 2, {"class", "device", "mode", "time", "lat", "lon"}},
      {"position and accuracy", GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_ACCURACY, 2,
       {"class", "device", "mode", "time", "lat", "lon", "eph"}},
      {"no position", GPS_LOCATION_HAS_SPEED | GPS_LOCATION_HAS_BEARING, 1,
       {"class", "device", "mode", "time", "speed", "track"}},
      {"an altitude without a position", GPS_LOCATION_HAS_ALTITUDE | GPS_LOCATION_HAS_SPEED, 1,
       {"class", "device", "mode", "time", "speed"}},
      {"nothing", 0, 1, {"class", "device", "mode", "time"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json tpv = checked(gpsdTpv(fixWith(c.flags), kDevice));
    EXPECT_EQ(keys(tpv), c.keys);
    EXPECT_EQ(tpv.num("mode"), c.mode);
  }
  // Values read back to the module's, in the module's units (degrees,
  // metres, metres per second), the time in UTC with milliseconds.
  const GpsLocation fix = fixWith(0x1f);
  const Json tpv = checked(gpsdTpv(fix, kDevice));
  EXPECT_EQ(tpv.str("class"), "TPV");
  EXPECT_EQ(tpv.str("device"), kDevice);
  EXPECT_EQ(tpv.str("time"), "2014-12-31T07:07:19.250Z");
  // Compared exactly: the text must carry enough digits for the same double to come back.
  EXPECT_EQ(tpv.num("lat"), fix.latitude);
  EXPECT_EQ(tpv.num("lon"), fix.longitude);
  EXPECT_EQ(tpv.num("altMSL"), fix.altitude);
  EXPECT_EQ(tpv.num("alt"), fix.altitude);
  // The module holds speed, bearing and accuracy as floats, while the parsed number is compared as
  // a double elsewhere. Narrowing it first asks only that the same float comes back.
  EXPECT_EQ(static_cast<float>(tpv.num("speed")), fix.speed);
  EXPECT_EQ(static_cast<float>(tpv.num("track")), fix.bearing);
  EXPECT_EQ(static_cast<float>(tpv.num("eph")), fix.accuracy);
  // No device: no member.
  EXPECT_FALSE(checked(gpsdTpv(fix, "")).has("device"));
}

TEST(GpsdJson, TheDeviceReadsAsTheTextOfItsPathInUtf8) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string path;
    std::string reads;
  };
  // Valid UTF-8 of two and four bytes passes unchanged, and the backslash and quote must survive
  // JSON escaping. In the last path \xe9 and \xc3 each lack the bytes that should follow and \xff
  // is never valid, so each becomes one U+FFFD, three in all, while the slashes after them stay.
  const Case kCases[] = {
      {"/data/n\xc3\xa9/gps.so", "/data/n\xc3\xa9/gps.so"},
      {"/data/\xf0\x9f\x98\x80\\\"/gps.so", "/data/\xf0\x9f\x98\x80\\\"/gps.so"},
      {"/data/n\xe9/\xff\xc3/gps.so", "/data/n" + kReplacement + "/" + kReplacement + kReplacement + "/gps.so"},
  };
  GpsSvStatus svs{};
  svs.size = sizeof svs;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checked(gpsdTpv(fixWith(0x1f), c.path)).str("device"), c.reads);
    EXPECT_EQ(checked(gpsdSky(svs, c.path)).str("device"), c.reads);
  }
}

TEST(GpsdJson, TpvLeavesOutWhatIsNotKnownInsteadOfWritingNull) {
  GpsLocation fix = fixWith(0x1f);
  // JSON has no NaN or infinity. Only the latitude is spoiled here, so "lon" must still appear:
  // each value is left out on its own account, though the one altitude takes both "altMSL" and
  // "alt" with it.
  fix.latitude = std::numeric_limits<double>::quiet_NaN();
  fix.altitude = std::numeric_limits<double>::infinity();
  fix.speed = std::numeric_limits<float>::quiet_NaN();
  const Json tpv = checked(gpsdTpv(fix, kDevice));
  for (const char* key : {"lat", "altMSL", "alt", "speed"}) EXPECT_FALSE(tpv.has(key)) << key;
  EXPECT_TRUE(tpv.has("lon"));
  // No time known yet, and times no ISO 8601 year can hold.
  for (int64_t t : {int64_t{0}, int64_t{-1000}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()}) {
    fix.timestamp = t;
    EXPECT_FALSE(checked(gpsdTpv(fix, kDevice)).has("time")) << t;
  }
  // The last millisecond of the year 9999, the largest time whose year still fits four digits.
  fix.timestamp = INT64_C(253402300799999);
  EXPECT_EQ(checked(gpsdTpv(fix, kDevice)).str("time"), "9999-12-31T23:59:59.999Z");
}

TEST(GpsdJson, SkyListsEverySatelliteWithWhetherTheFixUsesIt) {
  GpsSvStatus svs{};
  svs.size = sizeof svs;
  svs.num_svs = 4;
  svs.sv_list[0] = {sizeof(GpsSvInfo), 17, 32.0f, 72.0f, 207.0f};
  svs.sv_list[1] = {sizeof(GpsSvInfo), 32, 20.5f, 10.0f, 0.0f};
  svs.sv_list[2] = {sizeof(GpsSvInfo), 65, 25.0f, 45.0f, 90.0f};  // GLONASS: beyond the mask
  svs.sv_list[3] = {sizeof(GpsSvInfo), 3, 0.0f, 14.0f, 91.0f};
  // Bit PRN - 1 stands for a satellite: 17 is bit 16 and 32 is bit 31, the highest. PRN 65 would
  // need bit 64, so it can't be marked, and PRN 3 is listed with its bit 2 clear. The shifts are
  // unsigned because bit 31 is the sign bit of an int.
  svs.used_in_fix_mask = (1u << 16) | (1u << 31);  // PRNs 17 and 32
  const Json sky = checked(gpsdSky(svs, kDevice));
  EXPECT_EQ(keys(sky), (std::vector<std::string>{"class", "device", "satellites"}));
  const Json* list = sky.get("satellites");
  ASSERT_NE(list, nullptr);
  // Fatal, unlike the EXPECTs, because the next lines index into the list.
  ASSERT_EQ(list->items.size(), 4u);
  const Json& first = list->items[0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"PRN", "el", "az", "ss", "used"}));
  EXPECT_EQ(first.num("PRN"), 17);
  EXPECT_EQ(first.num("el"), 72);
  EXPECT_EQ(first.num("az"), 207);
  EXPECT_EQ(first.num("ss"), 32);
  std::vector<bool> used;
  for (const Json& s : list->items) used.push_back(s.get("used")->boolean);
  EXPECT_EQ(used, (std::vector<bool>{true, true, false, false}));

  // Counts outside the list never read past it; empty entries are no
  // satellites; no satellites is a list all the same.
  struct Count {
    int numSvs;
    size_t listed;
  };
  // Fills the very last slot, so a limit one too low would show. With the four entries above, a
  // full count lists 5 and the zeroed slots between are skipped; GPS_MAX_SVS + 5 must give the
  // same 5, and a count of 2 just the first two.
  svs.sv_list[GPS_MAX_SVS - 1] = {sizeof(GpsSvInfo), 9, 30.0f, 20.0f, 10.0f};
  for (const Count& c : {Count{-1, 0}, Count{0, 0}, Count{2, 2}, Count{GPS_MAX_SVS, 5},
                         Count{GPS_MAX_SVS + 5, 5}}) {
    SCOPED_TRACE(c.numSvs);
    svs.num_svs = c.numSvs;
    const Json clamped = checked(gpsdSky(svs, kDevice));
    EXPECT_EQ(clamped.get("satellites")->items.size(), c.listed);
  }
}

// --- command line ------------------------------------------------------------------

TEST(GpsdOptions, GpsTakesTheGpsdOutputsAndRefusesWhatClashes) {
  // Puts the program name in front, as argv[0] would be. `args` is a copy, so the tables below
  // stay as they are.
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "kestrel-hal");
    return kestrel_hal::parseCommandLine(static_cast<int>(args.size()), args.data());
  };
  kestrel_hal::ParseResult r = parse({"gps", "--gpsd-json", "--gpsd-listen", "2947"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.gps.gpsdJson);
  EXPECT_EQ(r.options.gps.gpsdListenPort, 2947);
  // The value may also follow an equals sign. Port 0 is a real request, for any free port, which
  // is why -1 and not 0 means that the option was not given.
  r = parse({"gps", "--gpsd-listen=0"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.gps.gpsdListenPort, 0);
  EXPECT_FALSE(r.options.gps.gpsdJson);
  EXPECT_EQ(parse({"gps"}).options.gps.gpsdListenPort, -1);

  struct Refusal {
    std::vector<const char*> args;
    const char* error;
  };
  // 65536 is one past the highest port. The "-1" after --gpsd-listen is taken as its value, not as
  // another option. The two clashes name --gpsd-json once first and once last, so the order must
  // not matter.
  const Refusal kRefusals[] = {
      {{"gps", "--gpsd-listen", "65536"}, "--gpsd-listen wants a port from 0 (any free one) to 65535: '65536'"},
      {{"gps", "--gpsd-listen", "-1"}, "--gpsd-listen wants a port from 0 (any free one) to 65535: '-1'"},
      {{"gps", "--gpsd-listen"}, "--gpsd-listen needs a value"},
      {{"gps", "--gpsd-json=yes"}, "--gpsd-json takes no value"},
      {{"gps", "--gpsd-json", "--json"}, "gps: --gpsd-json prints gpsd's objects only; it excludes --json"},
      {{"gps", "--nmea", "--gpsd-json"}, "gps: --gpsd-json prints gpsd's objects only; it excludes --nmea"},
      {{"sensors", "--gpsd-json"}, "sensors: unknown option '--gpsd-json'"},
  };
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.error);
    r = parse(c.args);
    EXPECT_FALSE(r.ok);
    // The whole message is compared, so rewording one in the parser means changing this table too.
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
