// What kestrel-hal prints for each event: text lines that show what the
// module reported and JSON that reads back to the same values.
#include "hal/output.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "hal/json_writer.h"
#include "hal/utc_time.h"
#include "tests/hal/json.h"
#include "tests/hal/text_support.h"

namespace {

// The formats as std::string, for comparing and searching.
namespace text {
// Defines a function of the same name here that passes its arguments on and turns the result into
// a std::string. The kestrel_hal:: in front keeps the call from finding the wrapper itself.
// Perfect forwarding keeps nullptr a nullptr, so it still converts to a pointer parameter.
#define KESTREL_AS_STRING(name)                                   \
  template <typename... A>                                        \
  std::string name(A&&... args) {                                 \
    return hal_test::str(kestrel_hal::name(std::forward<A>(args)...)); \
  }
KESTREL_AS_STRING(formatUtc)
KESTREL_AS_STRING(capabilitiesText)
KESTREL_AS_STRING(fixJson)
KESTREL_AS_STRING(fixText)
KESTREL_AS_STRING(jsonString)
KESTREL_AS_STRING(nmeaJson)
KESTREL_AS_STRING(nmeaText)
KESTREL_AS_STRING(sensorEventJson)
KESTREL_AS_STRING(sensorEventText)
KESTREL_AS_STRING(sensorJson)
KESTREL_AS_STRING(sensorText)
KESTREL_AS_STRING(statusJson)
KESTREL_AS_STRING(statusText)
KESTREL_AS_STRING(svStatusJson)
KESTREL_AS_STRING(svStatusText)
#undef KESTREL_AS_STRING
}  // namespace text

using hal_test::Json;
using hal_test::parseJson;

// A text that does not parse is recorded as a failure and gives a Null value, on which num() and
// str() return 0 and "". ASSERT_TRUE cannot be used, as it needs a function returning void.
Json parsed(const std::string& text) {
  std::optional<Json> j = parseJson(text);
  EXPECT_TRUE(j.has_value()) << "not JSON: " << text;
  return j ? *j : Json{};
}

TEST(HalFormatUtc, CalendarDatesAcrossEpochsLeapDaysAnd2038) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // 2000 is a leap year although it is a century year, while 1900 is not, so that row starts right
  // after a February of 28 days. 2147483648000 is one second more than a signed 32-bit count
  // holds. -1 has to round down to the previous day with .999, not give a negative fraction.
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1388579719000, "2014-01-01T12:35:19.000Z"},
      {1395578119250, "2014-03-23T12:35:19.250Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {2147483648000, "2038-01-19T03:14:08.000Z"},
      {4102444800000, "2100-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-2203891200000, "1900-03-01T00:00:00.000Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(text::formatUtc(c.ms), c.text);
  }
  // The extremes must not overflow the day arithmetic.
  EXPECT_FALSE(text::formatUtc(std::numeric_limits<int64_t>::max()).empty());
  EXPECT_FALSE(text::formatUtc(std::numeric_limits<int64_t>::min()).empty());
}

// Fills every field whatever the flags say, so a field printed without its flag shows up in the
// output.
GpsLocation sampleFix(uint16_t flags) {
  GpsLocation fix{};
  fix.size = sizeof fix;
  fix.flags = flags;
  fix.latitude = -37.784788333333331;
  fix.longitude = 175.31489666666667;
  fix.altitude = 59.9;
  fix.speed = 0.35496637f;
  fix.bearing = 181.39f;
  fix.accuracy = 1.8f;
  fix.timestamp = 1420009639000;
  return fix;
}

TEST(HalFix, TextShowsOnlyTheFieldsItsFlagsVouchFor) {
  // 0x1F sets all five flags. The text rounds: a bearing of 181.39 reads 181.4, and a speed of
  // 0.35496637 reads 0.35. The time and the flags are printed even for a fix with no flag set.
  EXPECT_EQ(text::fixText(sampleFix(0x1F)),
            "fix 2014-12-31T07:07:19.000Z lat -37.784788 lon 175.314897 alt 59.9m speed 0.35m/s "
            "bearing 181.4 accuracy 1.8m flags 0x1f");
  EXPECT_EQ(text::fixText(sampleFix(GPS_LOCATION_HAS_ALTITUDE)),
            "fix 2014-12-31T07:07:19.000Z alt 59.9m flags 0x02");
  GpsLocation empty{};
  EXPECT_EQ(text::fixText(empty), "fix 1970-01-01T00:00:00.000Z flags 0x00");
}

TEST(HalFix, JsonReadsBackToTheSameValues) {
  const GpsLocation fix = sampleFix(0x1F);
  Json j = parsed(text::fixJson(fix));
  EXPECT_EQ(j.str("event"), "fix");
  EXPECT_EQ(j.num("flags"), 0x1F);
  EXPECT_EQ(j.str("has"), "lat_long,altitude,speed,bearing,accuracy");
  EXPECT_EQ(j.num("timestamp"), 1420009639000.0);
  EXPECT_EQ(j.str("time"), "2014-12-31T07:07:19.000Z");
  // Shortest round-trip text: doubles and floats come back bit for bit.
  EXPECT_EQ(j.num("latitude"), fix.latitude);
  EXPECT_EQ(j.num("longitude"), fix.longitude);
  EXPECT_EQ(j.num("altitude"), fix.altitude);
  // The shortest text of a float reads back as a double that may differ from the widened float, so
  // it is narrowed again before comparing.
  EXPECT_EQ(static_cast<float>(j.num("speed")), fix.speed);
  EXPECT_EQ(static_cast<float>(j.num("bearing")), fix.bearing);
  EXPECT_EQ(static_cast<float>(j.num("accuracy")), fix.accuracy);

  Json partial = parsed(text::fixJson(sampleFix(GPS_LOCATION_HAS_SPEED)));
  // A field without its flag is left out altogether, unlike a flagged one that is not finite,
  // which stays as null.
  EXPECT_FALSE(partial.has("latitude"));
  EXPECT_FALSE(partial.has("altitude"));
  EXPECT_TRUE(partial.has("speed"));
}

TEST(HalFix, NumbersThatAreNotFiniteBecomeNull) {
  GpsLocation fix = sampleFix(0x1F);
  fix.latitude = std::numeric_limits<double>::quiet_NaN();
  fix.accuracy = std::numeric_limits<float>::infinity();
  Json j = parsed(text::fixJson(fix));
  ASSERT_TRUE(j.has("latitude"));
  // The kind is checked because num() returns 0 for null as well.
  EXPECT_EQ(j.get("latitude")->kind, Json::Kind::Null);
  EXPECT_EQ(j.get("accuracy")->kind, Json::Kind::Null);
}

TEST(HalSatellites, ListsSeenAndUsedAndNeverReadsPastTheList) {
  GpsSvStatus svs{};
  svs.size = sizeof svs;
  svs.num_svs = 3;
  svs.sv_list[0] = {sizeof(GpsSvInfo), 17, 35, 60, 120};
  svs.sv_list[1] = {sizeof(GpsSvInfo), 28, 31.5f, 12, 300};
  svs.sv_list[2] = {sizeof(GpsSvInfo), 6, 0, 5, 10};
  // Bit n stands for satellite n + 1, so bits 16, 27 and 31 are 17, 28 and 32. Satellite 32 is not
  // in the list and still counts as used: the mask is printed independently of the satellites
  // seen.
  svs.used_in_fix_mask = (1u << 16) | (1u << 27) | (1u << 31);
  EXPECT_EQ(text::svStatusText(svs),
            "satellites in-view 3 (prn:snr 17:35 28:32 6:0) used 3 (17 28 32)");
  Json j = parsed(text::svStatusJson(svs));
  EXPECT_EQ(j.num("num_svs"), 3);
  ASSERT_EQ(j.get("satellites")->items.size(), 3u);
  EXPECT_EQ(j.get("satellites")->items[1].num("prn"), 28);
  EXPECT_EQ(j.get("satellites")->items[1].num("snr"), 31.5);
  ASSERT_EQ(j.get("used")->items.size(), 3u);
  // The used list holds plain numbers, while the satellites are objects.
  EXPECT_EQ(j.get("used")->items[2].number, 32);

  // A count outside 0..32 is clamped: the sanitizer build would catch a
  // read beyond sv_list.
  svs.num_svs = 1000;
  EXPECT_EQ(parsed(text::svStatusJson(svs)).get("satellites")->items.size(), 32u);
  svs.num_svs = -5;
  EXPECT_EQ(parsed(text::svStatusJson(svs)).get("satellites")->items.size(), 0u);
  EXPECT_EQ(text::svStatusText(svs).rfind("satellites in-view 0", 0), 0u);
}

TEST(HalText, LinesOfAnyLengthArePrintedWhole) {
  // 32 satellites with the largest numbers: far beyond 255 characters.
  GpsSvStatus svs{};
  svs.size = sizeof svs;
  svs.num_svs = GPS_MAX_SVS;
  std::string seen;
  for (int i = 0; i < GPS_MAX_SVS; ++i) {
    // Each pair takes 52 characters, 11 for the number, a colon and 40 for the ratio, so 32 of
    // them with blanks between come to 1695.
    svs.sv_list[i] = {sizeof(GpsSvInfo), std::numeric_limits<int>::min(), -std::numeric_limits<float>::max(), 0, 0};
    seen += std::string(i ? " " : "") + "-2147483648:-340282346638528859811704183484516925440";
  }
  svs.used_in_fix_mask = 0xFFFFFFFFu;
  std::string used;
  for (int prn = 1; prn <= 32; ++prn) used += (prn > 1 ? " " : "") + std::to_string(prn);
  EXPECT_EQ(text::svStatusText(svs),
            "satellites in-view 32 (prn:snr " + seen + ") used 32 (" + used + ")");

  // A fix far out of range.
  GpsLocation fix{};
  fix.size = sizeof fix;
  fix.flags = GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_ACCURACY;
  fix.latitude = 1e300;
  fix.longitude = -1e300;
  fix.accuracy = 1.5f;
  const std::string text = text::fixText(fix);
  // 1e300 has 301 digits before the point, so the two coordinates alone pass 600 characters.
  EXPECT_GT(text.size(), 600u);
  const std::string end = " accuracy 1.5m flags 0x11";
  ASSERT_GT(text.size(), end.size());
  // Comparing the end shows that nothing behind the long numbers was cut off.
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

TEST(HalStatus, NamesTheKnownValuesAndNumbersTheOthers) {
  struct Case {
    uint16_t status;
    const char* name;
  };
  const Case kCases[] = {{GPS_STATUS_ENGINE_ON, "engine-on"},
                         {GPS_STATUS_SESSION_BEGIN, "session-begin"},
                         {GPS_STATUS_SESSION_END, "session-end"},
                         {GPS_STATUS_ENGINE_OFF, "engine-off"},
                         {GPS_STATUS_NONE, "none"},
                         {77, "unknown-77"}};
  for (const Case& c : kCases) {
    GpsStatus s{sizeof(GpsStatus), c.status};
    EXPECT_EQ(text::statusText(s), std::string("status ") + c.name);
    Json j = parsed(text::statusJson(s));
    EXPECT_EQ(j.num("status"), c.status);
    EXPECT_EQ(j.str("name"), c.name);
  }
  // 3 is the sum of bits 1 and 2, scheduling and msb.
  EXPECT_EQ(text::capabilitiesText(3), "capabilities 0x3 scheduling msb");
}

TEST(HalNmea, DropsTheLineEndAndKeepsAnyBytesReadable) {
  const char kSentence[] = "$GPGGA,1*00\r\n";
  // strlen leaves out the closing null, which would otherwise count as a data byte behind the line
  // end.
  const int length = static_cast<int>(strlen(kSentence));
  EXPECT_EQ(text::nmeaText(0, kSentence, length), "nmea $GPGGA,1*00");
  EXPECT_EQ(parsed(text::nmeaJson(5000, kSentence, length)).str("sentence"), "$GPGGA,1*00");
  // Only `length` bytes count, even with more behind them.
  EXPECT_EQ(text::nmeaText(0, kSentence, 3), "nmea $GP");

  // Has no closing null and a zero byte in the middle, so the length alone can tell where the
  // sentence ends.
  const char kOdd[] = {'$', 'A', '\x01', '"', '\\', '\xe9', '\0', 'B', '\n'};
  // In text the quote stays as it is, while the control byte, the backslash, 0xe9 and the zero
  // byte become \x and two hex digits. The final newline is dropped.
  EXPECT_EQ(text::nmeaText(0, kOdd, sizeof kOdd), "nmea $A\\x01\"\\x5c\\xe9\\x00B");
  // A backslash is escaped too: the text of these four bytes would
  // otherwise read as the one byte 'A'.
  EXPECT_EQ(text::nmeaText(0, "\\x41", 4), "nmea \\x5cx41");
  Json j = parsed(text::nmeaJson(0, kOdd, sizeof kOdd));
  // Byte 0xe9 is written as the character U+00E9, which the reader returns as the two UTF-8 bytes
  // c3 a9. The explicit length of 7 covers everything before the zero byte.
  EXPECT_EQ(j.str("sentence"), std::string("$A\x01\"\\\xc3\xa9", 7) + std::string(1, '\0') + "B");

  // A null pointer or a negative length gives an empty sentence, whatever the other argument is.
  EXPECT_EQ(text::nmeaText(0, nullptr, 5), "nmea ");
  EXPECT_EQ(text::nmeaText(0, kSentence, -1), "nmea ");
  EXPECT_EQ(parsed(text::nmeaJson(0, nullptr, 0)).str("sentence"), "");
}

TEST(HalSensors, EntryAndEventsReadBack) {
  sensor_t s{};
  s.name = "Accel \"one\"";
  s.vendor = nullptr;
  s.version = 1;
  s.handle = 0;
  s.type = SENSOR_TYPE_ACCELEROMETER;
  s.maxRange = 19.6133f;
  s.resolution = 0.038307227f;
  s.power = 0.23f;
  s.minDelay = 20000;
  s.fifoMaxEventCount = 32;
  Json j = parsed(text::sensorJson(s));
  EXPECT_EQ(j.str("name"), "Accel \"one\"");
  EXPECT_EQ(j.str("vendor"), "");
  EXPECT_EQ(static_cast<float>(j.num("resolution")), s.resolution);
  EXPECT_EQ(j.num("minDelay"), 20000);
  // The delay is in microseconds: 1000000 / 20000 gives 50 Hz.
  EXPECT_NE(text::sensorText(s).find("(at most 50 Hz)"), std::string::npos);
  EXPECT_NE(text::sensorText(s).find("by (null)"), std::string::npos);

  sensors_event_t e{};
  e.version = sizeof e;
  e.type = SENSOR_TYPE_ACCELEROMETER;
  e.timestamp = 12345678000;
  e.data[0] = 9.80665f;
  e.data[2] = -9.80665f;
  // 12345678000 ns is shown in seconds to the microsecond, and data[1], never set, prints as
  // 0.0000.
  EXPECT_EQ(text::sensorEventText(e),
            "accel sensor 0 type 1 t 12.345678s x 9.8067 y 0.0000 z -9.8067");
  Json ev = parsed(text::sensorEventJson(e));
  EXPECT_EQ(ev.num("timestamp"), 12345678000.0);
  EXPECT_EQ(static_cast<float>(ev.num("x")), 9.80665f);
  EXPECT_EQ(static_cast<float>(ev.num("z")), -9.80665f);

  e.timestamp = -1500000;  // a clock before zero reads as it is
  // -1500000 ns has 0 whole seconds, and an integer 0 carries no sign, so the minus must come from
  // the timestamp itself.
  EXPECT_NE(text::sensorEventText(e).find(" t -0.001500s "), std::string::npos);
  e.timestamp = std::numeric_limits<int64_t>::min();
  // The smallest int64_t has no positive counterpart in that type, so it cannot simply be negated.
  // The digits beyond microseconds are cut, not rounded: .854775808 gives .854775.
  EXPECT_NE(text::sensorEventText(e).find(" t -9223372036.854775s "), std::string::npos);
}

TEST(HalJsonString, EscapesEverythingJsonForbidsRaw) {
  EXPECT_EQ(text::jsonString("a\"b\\c\n\t\x1f"), "\"a\\\"b\\\\c\\n\\t\\u001f\"");
  // 0x7f and 0xff are escaped as well, and 0xff must be taken as unsigned to give 00ff.
  EXPECT_EQ(text::jsonString("\x7f\xff"), "\"\\u007f\\u00ff\"");
}

}  // namespace
