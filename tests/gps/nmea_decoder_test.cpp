// Sentence decoding, seen through the reader: each case feeds lines to a
// reader holding earlier values and compares everything the decoder may
// write with what the lines, worked out by hand, should have changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gps/nmea_reader.h"
#include "tests/gps/nmea_fixture.h"

namespace nmea_test {
namespace {

// The cases multiply by this in double and narrow to float at the end. 5.5 knots become 5.5 *
// 0.514444 = 2.829442 m/s.
constexpr double kKnot = 0.514444;  // metres per second
// seed() zeroes ::flags and the cases assign d.flags outright, so a case that names some flags
// also asserts that the others stayed clear.
constexpr uint16_t kLatLong = GPS_LOCATION_HAS_LAT_LONG;
constexpr uint16_t kAltitude = GPS_LOCATION_HAS_ALTITUDE;
constexpr uint16_t kSpeed = GPS_LOCATION_HAS_SPEED;
constexpr uint16_t kBearing = GPS_LOCATION_HAS_BEARING;
constexpr uint16_t kAccuracy = GPS_LOCATION_HAS_ACCURACY;

// 48 deg 07.038 min and 11 deg 31.000 min.
constexpr double kLat4807 = 48.0 + 7.038 / 60.0;
// In decimal degrees the two are 48.1173 and about 11.516667. Both are kept positive, and a case
// for a southern or western position negates them itself.
constexpr double kLon01131 = 11.0 + 31.0 / 60.0;
// 2014-01-01 12:35:19 UTC in milliseconds.
constexpr int64_t kJan1st2014At123519 = 1388579719000;

// Declared ahead because runCases() takes a vector of it by reference, which an incomplete type
// allows. The body of runCases() needs the full type and so stands after the tables.
struct Case;

// Compares whole snapshots instead of single fields: a case describes just the difference from the
// seeded state, so a decoder that writes a field it should leave alone fails as surely as one that
// writes a wrong value.
class NmeaDecoder : public ReaderTest {
 protected:
  // Tests that feed lines directly rely on this seeding. runCases() seeds again before each case,
  // so no case sees what the one before it left behind.
  NmeaDecoder() { seed(); }

  // A reader holding earlier values, which every field that a line does not
  // set must keep. No callbacks: nothing is posted.
  void seed() {
    ::flags = 0;
    // Has to come before the assignments below, so that it cannot undo the seeded values.
    reset();
    useCallbacks(kNone);
    // RMC years are decoded as 2000 plus two digits, so no line can produce 1999. A date that
    // still reads 1999-09-09 was therefore left alone, not rewritten with the same value.
    reader_.date_year = 1999;
    reader_.date_month = 9;
    reader_.date_day = 9;
    // The numbers differ from field to field, so a value stored in the wrong place shows up, as
    // does a field cleared to 0 where it should have been kept.
    reader_.fix.latitude = 1.5;
    reader_.fix.longitude = 2.5;
    reader_.fix.altitude = 3.5;
    reader_.fix.speed = 4.5f;
    reader_.fix.bearing = 5.5f;
    reader_.fix.accuracy = 6.5f;
    reader_.fix.timestamp = 7000;
    // This is the bit of satellite 32. With it set beforehand, a mask that was kept (0x80000000)
    // can be told from one that was cleared (0) or rebuilt from the satellites in the line.
    reader_.sv_status.used_in_fix_mask = 0x80000000u;
  }

  void runCases(const std::vector<Case>& cases);
};

// One row of a table: the lines are fed in order and the state is compared once, after the last of
// them.
struct Case {
  const char* name;
  std::vector<std::string> lines;
  // Gets the snapshot taken after seeding and edits it into the expected result. Whatever it does
  // not touch is expected to keep its seeded value. It is a plain function pointer, so the lambdas
  // in the tables cannot capture anything.
  void (*change)(Decoded&);  // what the lines change in the earlier state
  // Left empty, the log is not checked at all: a case without this text does not claim that its
  // lines log nothing.
  std::string log = {};      // a debug line the lines must log, if any
};

// For rows whose lines must leave the state as seeded. runCases() calls change without a null
// check, so such rows need a real function here.
void nothing(Decoded&) {}

// Every sentence that carries a position, time or satellites, with the
// corner cases of its fields.
const std::vector<Case> kSentenceCases = {
    // GGA
    {"GGA with a fix sets the altitude only",
     {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"},
     [](Decoded& d) { d.flags = kAltitude; d.fix.altitude = 545.4; }},
    {"GGA quality 0 changes nothing", {"$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,*47"}, nothing},
    {"GGA without quality changes nothing", {"$GPGGA,123519,4807.038,N,01131.000,E,,08,0.9,545.4,M,,,,"}, nothing},
    {"GGA without altitude changes nothing", {"$GPGGA,123519,4807.038,N,01131.000,E,2,08,0.9,,M,,,,"}, nothing},
    {"GGA altitude of 16 characters reads as 0",
     {"$GPGGA,1,2,3,4,5,1,7,8,1234567890.12345,M"},
     [](Decoded& d) { d.flags = kAltitude; d.fix.altitude = 0.0; }},
    {"GGA altitude of 15 characters is read",
     {"$GPGGA,1,2,3,4,5,1,7,8,-123456789.1234,M"},
     [](Decoded& d) { d.flags = kAltitude; d.fix.altitude = -123456789.1234; }},
    {"GGA altitude stops at the first unfit character",
     {"$GPGGA,1,2,3,4,5,1,7,8, 12.5m,M"},
     [](Decoded& d) { d.flags = kAltitude; d.fix.altitude = 12.5; }},

    // GSA
    {"GSA takes accuracy and the satellites used",
     {"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39"},
     [](Decoded& d) {
       // The dilution used is the first value after the twelve satellite slots, 2.5 here. The 1.3
       // and 2.1 behind it are not used.
       d.flags = kAccuracy;
       d.fix.accuracy = 2.5f;
       // Satellite n has bit n - 1, so 04, 05, 09, 12 and 24 give 0x800918. Empty slots between
       // them are skipped and do not end the list. The seeded top bit is gone because the mask is
       // rebuilt, not added to.
       d.sv.used_in_fix_mask = 1u << 3 | 1u << 4 | 1u << 8 | 1u << 11 | 1u << 23;
       d.sv_status_updated = 1;
     }},
    {"GSA dilution 99.99 is stored but not marked",
     {"$GPGSA,A,3,04,,,,,,,,,,,,99.99,1.3,2.1"},
     [](Decoded& d) { d.fix.accuracy = 99.99f; d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; }},
    {"GSA with empty first satellite keeps the mask",
     {"$GPGSA,A,3,,05,,09,12,,,24,,,,,2.5,1.3,2.1"},
     [](Decoded& d) { d.flags = kAccuracy; d.fix.accuracy = 2.5f; }},
    {"GSA first satellite above 64 keeps the mask",
     {"$GPGSA,A,3,65,04,,,,,,,,,,,2.5"},
     [](Decoded& d) { d.flags = kAccuracy; d.fix.accuracy = 2.5f; }},
    {"GSA satellites 33 to 64 set no bit but count as news",
     {"$GPGSA,A,3,33,64,,,,,,,,,,,"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 0; d.sv_status_updated = 1; }},
    {"GSA satellite 32 sets the top bit, 1 the lowest",
     {"$GPGSA,A,3,32,01,,,,,,,,,,,"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 0x80000001u; d.sv_status_updated = 1; }},
    {"GSA non-digit first satellite clears the mask",
     {"$GPGSA,A,3,x1,04,,,,,,,,,,,"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; }},
    {"GSA satellite number beyond 32 bits is not a number",
     // 2^32 + 1 would wrap to satellite 1 in 32-bit arithmetic.
     {"$GPGSA,A,3,4294967297,04,2147483648,,,,,,,,,,"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; }},
    {"GSA fix type 1 changes nothing", {"$GPGSA,A,1,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"}, nothing},
    {"GSA without fix type changes nothing", {"$GPGSA,A,,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"}, nothing},

    // GLL
    {"GLL with status A sets the position",
     {"$GPGLL,4916.45,N,12311.12,W,225444,A,*1D"},
     [](Decoded& d) {
       // The line also carries the time 225444, yet the timestamp is expected to keep its seeded
       // value: there is no date in a GLL to go with it.
       d.flags = kLatLong;
       // The last two digits before the decimal point belong to the minutes: 4916.45 is 49 degrees
       // 16.45 minutes, or 49.274167, and 12311.12 W is -123.185333.
       d.fix.latitude = 49.0 + 16.45 / 60.0;
       d.fix.longitude = -(123.0 + 11.12 / 60.0);
     }},
    {"GLL with status V changes nothing", {"$GPGLL,4916.45,N,12311.12,W,225444,V,*1D"}, nothing},
    {"GLL without status changes nothing", {"$GPGLL,4916.45,N,12311.12,W,225444"}, nothing},
    {"latitude of 4 characters changes nothing",
     {"$GPGLL,4807,N,01131.000,E,225444,A"}, nothing, "latitude is too short: '4807'"},
    {"longitude of 5 characters changes not even the latitude",
     {"$GPGLL,4807.038,N,01131,E,225444,A"}, nothing, "longitude is too short: '01131'"},
    {"latitude too large for whole degrees changes nothing",
     {"$GPGLL,999999999999999,N,01131.000,E,225444,A"}, nothing,
     "latitude is out of range: '999999999999999'"},
    {"infinite longitude changes not even the latitude",
     {"$GPGLL,4807.038,N,infinity,E,225444,A"}, nothing, "longitude is out of range: 'infinity'"},
    {"whole degrees one past the largest int are out of range",
     {"$GPGLL,214748364800,N,01131.000,E,225444,A"}, nothing, "latitude is out of range: '214748364800'"},
    {"latitude that is not a number changes nothing",
     {"$GPGLL,nan(1),N,01131.000,E,225444,A"}, nothing, "latitude is out of range: 'nan(1)'"},
    {"largest whole degrees that fit are taken",
     {"$GPGLL,214748364700,N,01131.000,E,225444,A"},
     [](Decoded& d) { d.flags = kLatLong; d.fix.latitude = 2147483647.0; d.fix.longitude = kLon01131; }},

    // RMC
    {"RMC sets time, date, position, speed and bearing",
     {"$GPRMC,123519,A,4807.038,N,01131.000,W,010.0,084.4,010114,003.1,W"},
     [](Decoded& d) {
       // Altitude and accuracy stay unmarked, because an RMC carries neither.
       d.flags = kLatLong | kSpeed | kBearing;
       d.date_year = 2014, d.date_month = 1, d.date_day = 1;
       // Needs both fields: the date 010114 (day, month, year) gives midnight, and 123519 adds 12
       // * 3600 + 35 * 60 + 19 = 45319 seconds.
       d.fix.timestamp = kJan1st2014At123519;
       d.fix.latitude = kLat4807;
       d.fix.longitude = -kLon01131;
       d.fix.speed = 5.14444f;
       d.fix.bearing = 84.4f;
     }},
    {"RMC fraction of a second is kept in milliseconds",
     {"$GPRMC,123519.25,A,4807.038,N,01131.000,W,010.0,084.4,230314,003.1,W"},
     [](Decoded& d) {
       d.flags = kLatLong | kSpeed | kBearing;
       d.date_year = 2014, d.date_month = 3, d.date_day = 23;
       // 45319.25 seconds after midnight of 2014-03-23; the .25 becomes the final 250
       // milliseconds.
       d.fix.timestamp = 1395578119250;
       d.fix.latitude = kLat4807;
       d.fix.longitude = -kLon01131;
       d.fix.speed = 5.14444f;
       d.fix.bearing = 84.4f;
     }},
    {"RMC year is 2000 plus two digits",
     {"$GNRMC,123519,A,,,,,,,010199"},
     [](Decoded& d) {
       // No flag is expected even though date and timestamp change: time has no flag of its own,
       // and the position, speed and course fields are empty.
       d.date_year = 2099, d.date_month = 1, d.date_day = 1;
       d.fix.timestamp = 4070954119000;  // 2099-01-01 12:35:19 UTC
     }},
    {"RMC date with a letter keeps date and time",
     {"$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,01A114,003.1,W"},
     [](Decoded& d) {
       // A refused date costs the line its date and timestamp but nothing else; position, speed
       // and bearing are still taken from the same sentence.
       d.flags = kLatLong | kSpeed | kBearing;
       d.fix.latitude = kLat4807;
       d.fix.longitude = kLon01131;
       d.fix.speed = 5.14444f;
       d.fix.bearing = 84.4f;
     },
     "date not properly formatted: '01A114'"},
    {"RMC date of 5 characters keeps date and time",
     {"$GPRMC,123519,A,4807.038,S,01131.000,E,,,01011,003.1,W"},
     [](Decoded& d) { d.flags = kLatLong; d.fix.latitude = -kLat4807; d.fix.longitude = kLon01131; },
     "date not properly formatted: '01011'"},
    {"RMC time of 5 characters keeps the timestamp but stores the date",
     {"$GPRMC,12351,A,,,,,,,230314"},
     [](Decoded& d) { d.date_year = 2014, d.date_month = 3, d.date_day = 23; }},
    {"RMC seconds too large for milliseconds keep the timestamp",
     {"$GPRMC,123519999999999,A,4807.038,N,01131.000,E,,,230314"},
     [](Decoded& d) {
       // The date is stored although the time is refused. After 12 hours and 35 minutes,
       // 19999999999 is left as the seconds, and the timestamp stays at the seeded 7000.
       d.flags = kLatLong;
       d.date_year = 2014, d.date_month = 3, d.date_day = 23;
       d.fix.latitude = kLat4807;
       d.fix.longitude = kLon01131;
     },
     "time not properly formatted: '123519999999999'"},
    {"RMC seconds that are not a number keep the timestamp",
     {"$GPRMC,1235nan,A,,,,,,,230314"},
     [](Decoded& d) { d.date_year = 2014, d.date_month = 3, d.date_day = 23; },
     "time not properly formatted: '1235nan'"},
    {"RMC with status V changes nothing",
     {"$GPRMC,123519,V,4807.038,N,01131.000,W,010.0,084.4,010114,003.1,W"}, nothing},
    {"RMC identifier longer than five characters is still RMC",
     {"$GPRMCX,123519,A,,,,,,084.4"},
     [](Decoded& d) { d.flags = kBearing; d.fix.bearing = 84.4f; }},

    // VTG
    {"VTG sets bearing and speed",
     {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A*25"},
     [](Decoded& d) {
       // Of the two courses the first, 054.7, is taken and 034.4 ignored. Of the two speeds the
       // one in knots, 005.5, is taken and 010.2 ignored.
       d.flags = kBearing | kSpeed;
       d.fix.bearing = 54.7f;
       d.fix.speed = static_cast<float>(5.5 * kKnot);
     }},
    {"VTG without course sets the speed only",
     {"$GPVTG,,T,,M,005.5,N,010.2,K,D"},
     [](Decoded& d) { d.flags = kSpeed; d.fix.speed = static_cast<float>(5.5 * kKnot); }},
    {"VTG without mode changes nothing", {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"}, nothing},
    {"VTG mode N changes nothing", {"$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,N"}, nothing},

    // Lines and identifiers
    {"unknown sentence is logged", {"$GPXYZ,1,2,3"}, nothing, "unknown sentence 'GPXYZ"},
    {"short identifier is logged", {"$GPGG,1,2,3"}, nothing, "sentence id 'GPGG' too short, ignored."},
    {"empty identifier is logged", {",GPGGA,1,2,3"}, nothing, "sentence id '' too short, ignored."},
    {"line of 8 characters is dropped", {"$GPRMC"}, nothing, "Too short. discarded."},
};

// A decimal beyond the range of float (about 3.4e38 either way), or one that
// is not finite, has no float: such a dilution, speed, bearing or satellite
// value is refused and its field counts as empty (a fix field and its flag
// stay as they were; a satellite's value reads as 0).
const std::vector<Case> kFloatRangeCases = {
    {"dilution of 1e39 is refused",
     {"$GPGSA,A,3,04,,,,,,,,,,,,1e39,1.3,2.1"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; },
     "value out of range: '1e39'"},
    {"dilution of -1e39 is refused",
     {"$GPGSA,A,3,04,,,,,,,,,,,,-1e39,1.3,2.1"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; },
     "value out of range: '-1e39'"},
    {"dilution just above the largest float is refused",
     {"$GPGSA,A,3,04,,,,,,,,,,,,3.4028235e38"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; },
     "value out of range: '3.4028235e38'"},
    {"infinite dilution is refused",
     {"$GPGSA,A,3,04,,,,,,,,,,,,inf"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; },
     "value out of range: 'inf'"},
    {"dilution that is not a number is refused",
     {"$GPGSA,A,3,04,,,,,,,,,,,,nan"},
     [](Decoded& d) { d.sv.used_in_fix_mask = 1u << 3; d.sv_status_updated = 1; },
     "value out of range: 'nan'"},
    {"dilution just below the largest float is taken",
     {"$GPGSA,A,3,04,,,,,,,,,,,,3.40282346e38"},
     [](Decoded& d) {
       // 3.40282346e38 rounds to FLT_MAX when narrowed. So would 3.4028235e38 in the refused case
       // above, which is why the range has to be tested on the wider value: after narrowing the
       // two look the same. The accuracy flag is expected here, so a dilution above 99.99 is still
       // marked.
       d.flags = kAccuracy;
       d.fix.accuracy = 3.40282347e38f;  // the largest float, FLT_MAX
       d.sv.used_in_fix_mask = 1u << 3;
       d.sv_status_updated = 1;
     }},
    {"RMC speed and bearing of 1e39 are refused, the rest is taken",
     {"$GPRMC,123519,A,4807.038,N,01131.000,W,1e39,-1e39,010114,003.1,W"},
     [](Decoded& d) {
       // Speed and bearing are refused one by one, without giving up the line. The log text
       // checked is the speed's; the bearing's would quote '-1e39'.
       d.flags = kLatLong;
       d.date_year = 2014, d.date_month = 1, d.date_day = 1;
       d.fix.timestamp = kJan1st2014At123519;
       d.fix.latitude = kLat4807;
       d.fix.longitude = -kLon01131;
     },
     "value out of range: '1e39'"},
    {"RMC speed whose metres per second exceed float is refused",
     // 7e38 knots fit a float, their 3.6e38 metres per second do not.
     {"$GPRMC,123519,A,,,,,7e38,084.4,010114"},
     [](Decoded& d) {
       // 7e38 * 0.514444 is about 3.601e38, above the largest float of about 3.403e38. The bearing
       // in the next field is still taken.
       d.flags = kBearing;
       d.date_year = 2014, d.date_month = 1, d.date_day = 1;
       d.fix.timestamp = kJan1st2014At123519;
       d.fix.bearing = 84.4f;
     },
     "value out of range: '7e38'"},
    {"RMC speed whose metres per second fit a float is taken",
     {"$GPRMC,123519,A,,,,,6e38,,010114"},
     [](Decoded& d) {
       d.flags = kSpeed;
       d.date_year = 2014, d.date_month = 1, d.date_day = 1;
       d.fix.timestamp = kJan1st2014At123519;
       // 6e38 * 0.514444 = 3.086664e38. The limit applies to this product and not to the knots, so
       // the field must stay wider than float until it has been converted.
       d.fix.speed = 3.086664e38f;
     }},
    {"VTG course and speed beyond float are both refused",
     {"$GPVTG,1e39,T,,M,-1e39,N,,K,A"}, nothing, "value out of range: '-1e39'"},
    {"GSV values beyond float read as 0",
     {"$GPGSV,1,1,02,07,1e39,020,30,08,11,-1e39,inf"},
     [](Decoded& d) {
       // Refused values do not cost a satellite its entry; both are counted.
       d.sv.num_svs = 2;
       // The initializer runs size, number, SNR, elevation, azimuth, while the sentence runs
       // number, elevation, azimuth, SNR. So 07,1e39,020,30 becomes 7, 30, 0, 20.
       d.sv.sv_list[0] = GpsSvInfo{sizeof(GpsSvInfo), 7, 30.0f, 0.0f, 20.0f};
       d.sv.sv_list[1] = GpsSvInfo{sizeof(GpsSvInfo), 8, 0.0f, 11.0f, 0.0f};
       d.sv_status_updated = 1;
     },
     "value out of range: 'inf'"},
};

// Seeds, derives the expected state from a snapshot, feeds the lines and compares. The snapshot
// must be taken before the first line is fed, or the decoder's own changes would end up in the
// expectation.
void NmeaDecoder::runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    // Without this, a message logged by an earlier case could satisfy the check of a later one.
    log_.clear();
    Decoded expected = snapshot(reader_);
    c.change(expected);
    for (const std::string& line : c.lines) feedLine(line);
    EXPECT_EQ(snapshot(reader_), expected);
    if (!c.log.empty()) {
      // Priority 3 is Android's debug level.
      EXPECT_TRUE(log_.contains(3, kTag, c.log)) << c.log;
    }
  }
}

TEST_F(NmeaDecoder, DecodesEachSentence) { runCases(kSentenceCases); }

TEST_F(NmeaDecoder, RefusesValuesBeyondTheRangeOfFloat) { runCases(kFloatRangeCases); }

// The hemisphere is the first character of its field; only S and W negate.
TEST_F(NmeaDecoder, OnlySouthAndWestAreNegative) {
  struct Hemi {
    const char* lat;
    const char* lon;
    double lat_sign, lon_sign;
  };
  // The odd rows pin down the rule: lower case does not negate, text after the first letter is
  // ignored, and each field knows just its own letter, so E as latitude and S as longitude both
  // stay positive.
  const Hemi kCases[] = {{"N", "E", 1, 1},   {"S", "W", -1, -1}, {"S", "E", -1, 1}, {"N", "W", 1, -1},
                         {"", "", 1, 1},     {"s", "w", 1, 1},   {"Sx", "Wx", -1, -1}, {"E", "S", 1, 1}};
  // No seeding between rows is needed, since a GLL with status A overwrites both coordinates.
  for (const Hemi& h : kCases) {
    SCOPED_TRACE(std::string(h.lat) + "/" + h.lon);
    feedLine(std::string("$GPGLL,4807.038,") + h.lat + ",01131.000," + h.lon + ",225444,A");
    EXPECT_TRUE(near(reader_.fix.latitude, h.lat_sign * kLat4807)) << reader_.fix.latitude;
    EXPECT_TRUE(near(reader_.fix.longitude, h.lon_sign * kLon01131)) << reader_.fix.longitude;
  }
}

// The talker prefix (GP, GN, GL, ...) is never looked at.
TEST_F(NmeaDecoder, TalkerPrefixIsIgnored) {
  // Even "$$" works: the identifier is then "$$RMC", still five characters long and with the type
  // in the last three.
  for (const char* talker : {"GP", "GN", "GL", "GA", "BD", "XX", "$$"}) {
    SCOPED_TRACE(talker);
    ::flags = 0;
    // Flag and bearing are cleared for each talker; otherwise the first one's result would satisfy
    // the checks for those that follow.
    reader_.fix.bearing = 0.0f;
    // Of the fields that set a flag, just the course is filled in, so the flags must equal
    // kBearing exactly.
    feedLine(std::string("$") + talker + "RMC,123519,A,,,,,,084.4");
    EXPECT_EQ(::flags, kBearing);
    EXPECT_EQ(reader_.fix.bearing, 84.4f);
  }
}

// After the identifier come the number of sentences, this sentence's number and the satellites in
// view, then groups of number, elevation, azimuth and SNR. Eleven satellites fill 4 + 4 + 3
// groups, which leaves the last group of the third sentence empty.
const char* const kGsvSeries[] = {
    "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74",
    "$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00*74",
    "$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00,,,,*4D",
};

TEST_F(NmeaDecoder, GsvSeriesFillsTheListAndCompletesOnTheLastSentence) {
  const int kCounts[] = {4, 8, 11};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    feedLine(kGsvSeries[i]);
    EXPECT_EQ(reader_.sv_status.num_svs, kCounts[i]);
    // The sentence numbered 3 of 3 completes the series; until then the growing list is not
    // reported as news.
    EXPECT_EQ(reader_.sv_status_updated, i == 2 ? 1 : 0);
  }
  const int kPrns[] = {3, 4, 6, 13, 14, 16, 18, 19, 22, 24, 27};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(reader_.sv_status.sv_list[i].prn, kPrns[i]) << i;
  // Index 5 is the second group of the second sentence, after the four entries of the first.
  const GpsSvInfo& sv = reader_.sv_status.sv_list[5];  // 16,57,208,39
  EXPECT_EQ(sv.size, sizeof(GpsSvInfo));
  EXPECT_EQ(sv.elevation, 57.0f);
  EXPECT_EQ(sv.azimuth, 208.0f);
  EXPECT_EQ(sv.snr, 39.0f);
  EXPECT_EQ(reader_.sv_status.sv_list[11].prn, 0) << "nothing stored past the series";
  EXPECT_EQ(reader_.sv_status.used_in_fix_mask, 0x80000000u) << "GSV leaves the mask alone";
  EXPECT_EQ(::flags, 0) << "GSV sets no fix flag";

  // A new series starts over from its first sentence.
  feedLine("$GPGSV,1,1,02,07,10,020,30,08,11,021,31");
  // Sentence number 1 restarts the count, so it drops from 11 to 2 instead of growing to 13.
  EXPECT_EQ(reader_.sv_status.num_svs, 2);
  EXPECT_EQ(reader_.sv_status.sv_list[0].prn, 7);
  EXPECT_EQ(reader_.sv_status_updated, 1);
}

TEST_F(NmeaDecoder, GsvSentenceWithoutItsFirstAppends) {
  feedLine(kGsvSeries[0]);
  feedLine(kGsvSeries[1]);
  feedLine(kGsvSeries[1]);  // repeated: no first sentence in between
  // The count goes 4, 8 and then 11, not 12: the repeat adds 14, 16 and 18 and its fourth
  // satellite, 19, no longer fits within the 11 announced.
  EXPECT_EQ(reader_.sv_status.num_svs, 11) << "stops at the satellites in view";
  EXPECT_EQ(reader_.sv_status.sv_list[8].prn, 14);
  EXPECT_EQ(reader_.sv_status.sv_list[10].prn, 18);
  // The list is full, but no sentence 3 of 3 has arrived, and it is the sentence number that
  // completes a series.
  EXPECT_EQ(reader_.sv_status_updated, 0);
}

TEST_F(NmeaDecoder, GsvSkipsGroupsWithoutSatelliteNumber) {
  feedLine("$GLGSV,1,1,03,,10,20,30,x5,11,21,31,06,12,22,32,07,13,23,33");
  // The empty number and "x5" take up no entry, so 06 lands at index 0. The series still completes
  // with two satellites where three were announced.
  EXPECT_EQ(reader_.sv_status.num_svs, 2);
  EXPECT_EQ(reader_.sv_status.sv_list[0].prn, 6);
  EXPECT_EQ(reader_.sv_status.sv_list[1].prn, 7);
  EXPECT_EQ(reader_.sv_status_updated, 1);
}

// Each line is numbered 1 of 1, which would normally restart the list and complete it. With 00, an
// empty field or a non-number as the satellites in view, even the four entries already stored must
// survive.
TEST_F(NmeaDecoder, GsvWithoutSatellitesInViewChangesNothing) {
  feedLine(kGsvSeries[0]);
  const Decoded before = snapshot(reader_);
  for (const char* line : {"$GPGSV,1,1,00", "$GPGSV,1,1,,05,1,2,3", "$GPGSV,1,1,x,05,1,2,3"}) {
    SCOPED_TRACE(line);
    feedLine(line);
    EXPECT_EQ(snapshot(reader_), before);
  }
}

// sv_list has 32 entries: a series announcing more keeps the first 32.
TEST_F(NmeaDecoder, GsvNeverStoresMoreThan32Satellites) {
  const int kInView = 40;
  const int kSentences = kInView / 4;
  for (int s = 1; s <= kSentences; ++s) {
    std::string line = "$GNGSV," + std::to_string(kSentences) + "," + std::to_string(s) + "," +
                       std::to_string(kInView);
    // Numbers the satellites 1 to 40 across the sentences: sentence 8 ends with (8 - 1) * 4 + 3 +
    // 1 = 32, the last that fits, and sentence 9 starts with 33.
    for (int g = 0; g < 4; ++g) line += "," + std::to_string((s - 1) * 4 + g + 1) + ",10,100,20";
    feedLine(line);
    // Checked after each sentence, and fatal, so the test stops at the first one that goes past
    // the list.
    ASSERT_LE(reader_.sv_status.num_svs, GPS_MAX_SVS);
  }
  EXPECT_EQ(reader_.sv_status.num_svs, GPS_MAX_SVS);
  EXPECT_EQ(reader_.sv_status.sv_list[31].prn, 32);
  // Sentence 10 of 10 completes the series even though its own satellites found no room.
  EXPECT_EQ(reader_.sv_status_updated, 1);

  // Sentences whose first was lost keep appending: still never past 32.
  for (int i = 0; i < 20; ++i) feedLine("$GPGSV,9,2,99,50,10,100,20,51,10,100,20,52,10,100,20,53,10,100,20");
  // Those 20 lines offer 80 more satellites and announce 99 in view, so the announced number sets
  // no useful limit and the size of the list has to.
  EXPECT_EQ(reader_.sv_status.num_svs, GPS_MAX_SVS);
  // The last entry still holds satellite 32, so a full list drops newcomers and does not overwrite
  // its end.
  EXPECT_EQ(reader_.sv_status.sv_list[31].prn, 32);
}

}  // namespace
}  // namespace nmea_test
