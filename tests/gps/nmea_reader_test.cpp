/*
 * Feeds bytes to the reader by hand and checks which requests it posts, in which order, and what
 * state stays behind. The fixture records each posted code with a copy of the fix, satellite
 * status or line at that moment, so a test can tell what was delivered from what the reader holds
 * later. The pending flags are a global outside the reader record, which is why tests set and
 * check them apart from it. Registering callbacks posts requests of its own; useCallbacks()
 * forgets those, and tests about the replay register directly instead.
 */
#include "gps/nmea_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/gps/nmea_fixture.h"

namespace nmea_test {
namespace {

// Logged at priority 6 for each decoded line that leaves a ready fix with no location callback to
// take it.
constexpr char kNoCallback[] = "no callback, keeping data until needed !";
// One second of a receiver that sends GGA, GSA and RMC, every field present.
constexpr const char* kCycle[] = {
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
};

using NmeaReader = ReaderTest;

// The 0xA5 filling makes a field that init forgets show up as garbage instead of a lucky zero.
TEST_F(NmeaReader, InitZeroesTheRecordAndLeavesFlagsAlone) {
  memset(&reader_, 0xA5, sizeof reader_);
  ::flags = 0x1F;
  nmea_reader_init(&reader_);

  nmea_reader expected;
  memset(&expected, 0, sizeof expected);
  expected.date_year = expected.date_month = expected.date_day = -1;
  expected.fix.size = sizeof(GpsLocation);
  expected.sv_status.size = sizeof(GpsSvStatus);
  // A bytewise comparison covers padding too, so it holds only because init clears the whole
  // record and not field by field.
  EXPECT_EQ(memcmp(&reader_, &expected, sizeof expected), 0);
  // Init also drops the connection to the host, so post_request has to be set after init, as
  // reset() does.
  EXPECT_EQ(reader_.post_request, nullptr);
  EXPECT_EQ(::flags, 0x1F) << "init must not touch the pending flags";
}

struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;  // handed to the decoder, in order
  int32_t line_length;             // after the bytes
  // 1 while the rest of an over-long line is being skipped, back to 0 at the line feed that ends
  // the skipping.
  int32_t discarding;
};

// The result is one byte longer than asked: lineOf(82) has 83 bytes. A count below 7 would cut the
// prefix.
std::string lineOf(size_t characters) {  // characters before the line feed
  std::string s = "$GPXYZ,";
  s.resize(characters, 'x');
  return s + "\n";
}

// The limit of 83 counts the line feed. With 82 characters the line feed is byte 83 and still
// fits. With 83 characters it is byte 84: it starts the skipping instead of ending the line, so
// the skipping runs on to the next line feed and swallows the following sentence as well.
TEST_F(NmeaReader, AssemblesLinesOfAtMost83Characters) {
  const std::string l82 = lineOf(82), l83 = lineOf(83), next = "$GPXYZ,next\n", after = "$GPXYZ,after\n";
  const LineCase kCases[] = {
      {"82 characters and LF are kept", l82, {l82}, 0, 0},
      {"83 characters and LF drop that line and the next", l83 + next + after, {after}, 0, 0},
      {"long line without its LF keeps skipping", lineOf(120).substr(0, 120), {}, 0, 1},
      {"first character after the skipped LF starts a line", lineOf(200) + after, {after}, 0, 0},
      {"bare LF is a line of one", "\n", {"\n"}, 0, 0},
      {"CR is stored as an ordinary character", "$GPXYZ,1\r\n", {"$GPXYZ,1\r\n"}, 0, 0},
      {"unfinished line waits", "$GPXYZ", {}, 6, 0},
      {"NUL and high bytes are stored", std::string("$GP\0\xff\x80,1\n", 9),
       {std::string("$GP\0\xff\x80,1\n", 9)}, 0, 0},
  };
  for (const LineCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A case may end in the middle of a line or while skipping, and that state would spoil the
    // next case.
    reset();
    useCallbacks(kNmea);
    feed(c.bytes);
    EXPECT_EQ(sentences_, c.lines);
    EXPECT_EQ(reader_.line_length, c.line_length);
    EXPECT_EQ(reader_.discarding, c.discarding);
    EXPECT_EQ(reader_.line[NMEA_MAX_SIZE], '\0') << "the last byte of the buffer is never written";
  }
}

// Only the value 10 is a line feed: a value beyond a byte whose low byte is
// 10 is stored as that byte, and ends neither a line nor a skipped one.
TEST_F(NmeaReader, OnlyTheValueTenEndsALine) {
  useCallbacks(kNmea);
  feed("$GPXYZ,1");
  // 0x10A is 256 + 10 and -246 is -256 + 10, so both have the low byte 10 without being equal to
  // 10.
  nmea_reader_addc(&reader_, 0x10A);
  nmea_reader_addc(&reader_, -246);
  feed("2\n");
  // The two odd values appear as line feeds inside a single sentence; only the real one after the
  // 2 completed it.
  EXPECT_EQ(sentences_, std::vector<std::string>{"$GPXYZ,1\n\n2\n"});

  clearPosts();
  feed(lineOf(90).substr(0, 90));  // skipping
  // If this ended the skipping, the "lost" sentence would be recorded too.
  nmea_reader_addc(&reader_, 0x10A);
  feed("$GPXYZ,lost\n$GPXYZ,kept\n");
  EXPECT_EQ(sentences_, std::vector<std::string>{"$GPXYZ,kept\n"});
}

TEST_F(NmeaReader, HandsEveryCompletedLineToTheDecoder) {
  useCallbacks(kNmea);
  feed("\n");           // too short
  feed("$GPGG,1,2,3\n");  // identifier too short
  feed("$GPXYZ,1\n");   // unknown
  EXPECT_EQ(posts_, (std::vector<int>{REQ_NMEA, REQ_NMEA, REQ_NMEA}))
      << "REQ_NMEA follows every completed line, decoded or not";
  EXPECT_EQ(log_.count(3, kTag, "Too short. discarded."), 1u);
  EXPECT_EQ(log_.count(3, kTag, "sentence id 'GPGG' too short, ignored."), 1u);
  EXPECT_EQ(log_.count(3, kTag, "unknown sentence 'GPXYZ"), 1u);

  // An over-long line is dropped without a word and never decoded.
  clearPosts();
  log_.clear();
  feed(lineOf(100));
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(log_.lines().empty());
}

// One choice of callbacks with the requests and log lines that registering them must produce, both
// in order.
struct CallbackCase {
  const char* name;
  unsigned callbacks;
  std::vector<int> posts;
  std::vector<std::string> logs;
};

// Registering posts one request for each callback that is set, and taking over the data clears its
// pending mark: the global flags for the location, sv_status_updated for the satellites. What has
// no callback stays pending for a later registration.
TEST_F(NmeaReader, SetCallbacksReplaysTheLatestData) {
  const std::string kFix = "nmea_reader_set_callbacks: sending latest fix to new callback";
  const std::string kSv = "nmea_reader_set_callbacks: sending latest sv_status to new callback";
  const std::string kNmeaLog = "nmea_reader_set_callbacks: sending latest nmea sentence to new callback";
  const CallbackCase kCases[] = {
      {"all three", kAll, {REQ_LOCATION, REQ_SV_STATUS, REQ_NMEA}, {kFix, kSv, kNmeaLog}},
      {"location only", kLocation, {REQ_LOCATION}, {kFix}},
      {"satellite status only", kSvStatus, {REQ_SV_STATUS}, {kSv}},
      {"sentences only", kNmea, {REQ_NMEA}, {kNmeaLog}},
      {"none", kNone, {}, {}},
  };
  for (const CallbackCase& c : kCases) {
    SCOPED_TRACE(c.name);
    reset();
    log_.clear();
    ::flags = 0x1F;
    reader_.sv_status_updated = 1;
    reader_.fix_ready = 1;
    // Registered directly, because useCallbacks() would clear the posts under test.
    const GpsCallbacks cb = makeCallbacks(c.callbacks);
    nmea_reader_set_callbacks(&reader_, &cb);

    EXPECT_EQ(posts_, c.posts);
    EXPECT_EQ(log_.texts(kTag, 3), c.logs);
    EXPECT_EQ(reader_.location_cb, cb.location_cb);
    EXPECT_EQ(reader_.sv_status_cb, cb.sv_status_cb);
    EXPECT_EQ(reader_.nmea_cb, cb.nmea_cb);
    EXPECT_EQ(::flags, (c.callbacks & kLocation) ? 0 : 0x1F);
    EXPECT_EQ(reader_.sv_status_updated, (c.callbacks & kSvStatus) ? 0 : 1);
    EXPECT_EQ(reader_.fix_ready, 1) << "registering never touches fix_ready";
  }
}

// The replay does not ask whether any data has come yet, so a host must expect a fix without
// flags, a status without satellites and an empty sentence.
TEST_F(NmeaReader, SetCallbacksRightAfterInitDeliversEmptyRecords) {
  const GpsCallbacks cb = makeCallbacks(kAll);
  nmea_reader_set_callbacks(&reader_, &cb);
  ASSERT_EQ(posts_, (std::vector<int>{REQ_LOCATION, REQ_SV_STATUS, REQ_NMEA}));
  GpsLocation zero_fix{};
  zero_fix.size = sizeof zero_fix;
  GpsSvStatus empty_sv{};
  empty_sv.size = sizeof empty_sv;
  EXPECT_EQ(fixes_.at(0), zero_fix);
  EXPECT_EQ(sv_reports_.at(0), empty_sv);
  EXPECT_EQ(sentences_.at(0), "");
}

TEST_F(NmeaReader, NullCallbackRecordChangesNothing) {
  useCallbacks(kAll);
  ::flags = 0x11;
  nmea_reader before;
  // Copied as bytes, since a struct assignment need not carry over the padding that memcmp
  // compares below.
  memcpy(&before, &reader_, sizeof before);
  nmea_reader_set_callbacks(&reader_, nullptr);
  // The callbacks registered earlier are part of these bytes, so a null record does not unregister
  // them.
  EXPECT_EQ(memcmp(&before, &reader_, sizeof before), 0);
  EXPECT_EQ(::flags, 0x11);
  EXPECT_TRUE(posts_.empty());
}

// GGA brings the altitude, GSA the accuracy, and RMC the position, speed and bearing; the fix goes
// out at RMC, once position and accuracy are both there. Repeating the cycle shows that posting
// clears the flags and fix_ready: otherwise the GGA of the next second would already post a fix.
TEST_F(NmeaReader, AnnouncesOneFixPerCycleWithEveryCollectedFlag) {
  useCallbacks(kAll);
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(second);
    clearPosts();
    feedLine(kCycle[0]);
    EXPECT_EQ(posts_, (std::vector<int>{REQ_NMEA})) << "altitude alone is no fix";
    feedLine(kCycle[1]);
    // GSA names satellites: the status goes out; the accuracy waits for a position.
    EXPECT_EQ(posts_, (std::vector<int>{REQ_NMEA, REQ_SV_STATUS, REQ_NMEA}));
    feedLine(kCycle[2]);
    EXPECT_EQ(posts_, (std::vector<int>{REQ_NMEA, REQ_SV_STATUS, REQ_NMEA, REQ_LOCATION, REQ_NMEA}));
    ASSERT_EQ(fixes_.size(), 1u);
    EXPECT_EQ(fixes_[0].flags, 0x1F);
    EXPECT_EQ(::flags, 0);
    EXPECT_EQ(reader_.fix_ready, 0);
  }
}

TEST_F(NmeaReader, PostsLocationThenSatellitesThenSentenceForOneLine) {
  useCallbacks(kAll);
  feedLine(kCycle[2]);  // position first: pending, no accuracy yet
  EXPECT_EQ(posts_, (std::vector<int>{REQ_NMEA}));
  clearPosts();
  feedLine(kCycle[1]);  // accuracy and satellites in one line
  EXPECT_EQ(posts_, (std::vector<int>{REQ_LOCATION, REQ_SV_STATUS, REQ_NMEA}));
  ASSERT_EQ(fixes_.size(), 1u);
  // No altitude, since no GGA was fed.
  EXPECT_EQ(fixes_[0].flags, GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_SPEED |
                                 GPS_LOCATION_HAS_BEARING | GPS_LOCATION_HAS_ACCURACY);
}

// The line feed counts towards the minimum length: "$GPGGA" with CR LF has 8 characters, and one
// more comma makes the 9 that are decoded.
TEST_F(NmeaReader, AnnounceRunsForEveryDecodedLineOnly) {
  struct Case {
    const char* name;
    std::string line;
    bool announced;
  };
  const Case kCases[] = {
      {"8 characters with the line feed are dropped", "$GPGGA\r\n", false},
      {"9 characters are decoded", "$GPGGA,\r\n", true},
      {"identifier of 4 characters", "$GPGG,1,2,3,4\r\n", false},
      {"unknown sentence", "$GPXYZ,1,2,3\r\n", true},
      {"handler that changes nothing", "$GPGGA,1,2,3,4,5,0,,,,\r\n", true},
  };
  // Without a sentence callback no REQ_NMEA is posted, so a recorded post can only come from the
  // announce step.
  useCallbacks(kSvStatus);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clearPosts();
    reader_.sv_status_updated = 1;  // pending news that only the announce step sends
    feed(c.line);
    EXPECT_EQ(posts_, c.announced ? std::vector<int>{REQ_SV_STATUS} : std::vector<int>{});
  }
}

// Without a location callback the flags keep collecting and fix_ready stays set across lines.
// Registering hands over the fix and clears the flags but not fix_ready, so the next line that
// sets a flag posts a fix even without a position.
TEST_F(NmeaReader, WithoutLocationCallbackKeepsTheFixUntilOneArrives) {
  useCallbacks(kNone);
  log_.expectError(kTag, kNoCallback);
  feedLine(kCycle[1]);  // GSA
  EXPECT_EQ(log_.count(6, kTag, kNoCallback), 0u);
  feedLine(kCycle[2]);  // RMC
  EXPECT_EQ(::flags & 0x11, 0x11);
  EXPECT_EQ(reader_.fix_ready, 1);
  // The collected flags are copied into the fix even though nobody is told.
  EXPECT_EQ(reader_.fix.flags, ::flags);
  EXPECT_EQ(log_.count(6, kTag, kNoCallback), 1u);
  EXPECT_EQ(reader_.sv_status_updated, 1) << "no satellite callback: the news stays pending";

  feedLine("$GPXYZ,1,2");  // any decoded line repeats the complaint
  feedLine(kCycle[0]);
  // One each for RMC, the unknown sentence and GGA.
  EXPECT_EQ(log_.count(6, kTag, kNoCallback), 3u);
  EXPECT_EQ(::flags, 0x1F);
  EXPECT_EQ(reader_.fix.flags, 0x1F);
  EXPECT_TRUE(posts_.empty());

  const GpsCallbacks cb = makeCallbacks(kLocation);
  nmea_reader_set_callbacks(&reader_, &cb);
  EXPECT_EQ(posts_, (std::vector<int>{REQ_LOCATION}));
  EXPECT_EQ(fixes_.at(0).flags, 0x1F);
  EXPECT_EQ(::flags, 0);
  EXPECT_EQ(reader_.fix_ready, 1) << "registering leaves fix_ready latched";

  clearPosts();
  feedLine("$GPXYZ,1,2");  // no flag pending: nothing to post
  EXPECT_TRUE(posts_.empty());
  feedLine(kCycle[0]);  // altitude alone now posts a fix, because fix_ready stayed set
  EXPECT_EQ(posts_, (std::vector<int>{REQ_LOCATION}));
  EXPECT_EQ(fixes_.at(0).flags, GPS_LOCATION_HAS_ALTITUDE);
  EXPECT_EQ(reader_.fix_ready, 0);
}

// With no post_request the bookkeeping runs as if each request had been delivered: pending marks
// are cleared, while the record itself keeps the last fix.
TEST_F(NmeaReader, UnconnectedReaderLosesItsRequestsQuietly) {
  nmea_reader_init(&reader_);  // post_request stays null
  const GpsCallbacks cb = makeCallbacks(kAll);
  nmea_reader_set_callbacks(&reader_, &cb);
  for (const char* line : kCycle) feedLine(line);
  EXPECT_EQ(::flags, 0) << "the fix counts as posted";
  EXPECT_EQ(reader_.fix.flags, 0x1F);
  EXPECT_EQ(reader_.fix_ready, 0);
  EXPECT_EQ(reader_.sv_status_updated, 0);
  EXPECT_TRUE(posts_.empty());
}

TEST_F(NmeaReader, AddFeedsAStringAndALineFeed) {
  useCallbacks(kNmea);
  // Registering has logged its replay message, which would otherwise come first in the texts
  // below.
  log_.clear();
  nmea_reader_add(&reader_, "abc");
  // Four characters are too short to decode, yet the completed line is still posted as a sentence.
  EXPECT_EQ(sentences_, (std::vector<std::string>{"abc\n"}));
  EXPECT_EQ(log_.texts(kTag, 3),
            (std::vector<std::string>{"nmea_reader_add: abc", "Too short. discarded."}));

  clearPosts();
  useCallbacks(kAll);
  // This sentence has neither checksum nor CR, and it is decoded all the same.
  nmea_reader_add(&reader_, "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  EXPECT_EQ(reader_.fix.bearing, 84.4f);
  EXPECT_EQ(sentences_.size(), 1u);
}

}  // namespace
}  // namespace nmea_test
