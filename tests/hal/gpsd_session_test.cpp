// The gpsd service's core without sockets: requests cut from any chunking,
// each request answered as gpsd's clients expect, the reports a watch asks
// for, requests that wait for room in the output, the bounds that close a
// client, text as UTF-8, and the hand-off between the module's thread and
// the service's.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hal/gpsd/handoff.h"
#include "hal/gpsd/json_line.h"
#include "hal/gpsd/requests.h"
#include "hal/gpsd/session.h"
#include "tests/hal/gpsd_schema.h"
#include "tests/hal/json.h"

namespace {

using hal_test::Json;
using kestrel_gpsd::Handoff;
using kestrel_gpsd::Report;
using kestrel_gpsd::RequestReader;
using kestrel_gpsd::Session;
using kestrel_gpsd::SessionState;

// The session and the tests share this array, so the path in a `?WATCH` row, in the reports below
// and in the fixture's facts is one and the same text.
constexpr char kDevice[] = "/system/lib/hw/gps.kestrelm.so";
// The report's time is four hours behind kNowMs (03:07:19 against 07:07:19), so a test can tell a
// time taken from the report from one taken from the clock.
constexpr char kTpv[] =
    "{\"class\":\"TPV\",\"device\":\"/system/lib/hw/gps.kestrelm.so\",\"mode\":3,"
    "\"time\":\"2014-12-31T03:07:19.000Z\",\"lat\":-37.784788,\"lon\":175.314897,\"altMSL\":59.9}";
constexpr char kSky[] =
    "{\"class\":\"SKY\",\"device\":\"/system/lib/hw/gps.kestrelm.so\","
    "\"satellites\":[{\"PRN\":17,\"el\":72,\"az\":207,\"ss\":32,\"used\":true}]}";
// Kept without a line end: the session adds "\r\n" when it queues a sentence, while a JSON report
// gets "\n" alone.
constexpr char kSentence[] = "$GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A*7D";
constexpr int64_t kNowMs = 1420009639000;  // 2014-12-31T07:07:19Z

// What the service would hand a session.
struct Fixture {
  std::string version =
      "{\"class\":\"VERSION\",\"release\":\"kestrel-hal\",\"rev\":\"1.0\",\"proto_major\":3,"
      "\"proto_minor\":14}\n";
  // Ends in "\n" because the session sends it as a line of its own. noFix below has no line end,
  // since it is placed inside the POLL object's "tpv" list.
  std::string devices = std::string("{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":\"") +
                        kDevice + "\",\"driver\":\"Kesterel GPS\",\"activated\":\"2014-12-31T07:07:19.000Z\"}]}\n";
  std::string noFix = std::string("{\"class\":\"TPV\",\"device\":\"") + kDevice + "\",\"mode\":0}";
  std::string latestTpv, latestSky;
  // The answers are built here, and the context passes only a bare pointer, so the buffer must
  // hold the session's full kAnswerBytes.
  std::vector<char> scratch = std::vector<char>(Session::kAnswerBytes);
  // Holds bare pointers into the strings above. A copied Fixture would still point into the
  // strings of the one it was copied from, so each test builds its own and keeps it in place.
  kestrel_gpsd::ServiceFacts facts{};

  Fixture() {
    facts.version = version.data();
    facts.versionLength = version.size();
    facts.devices = devices.data();
    facts.devicesLength = devices.size();
    facts.devicePath = kDevice;
    facts.noFixTpv = noFix.data();
    facts.noFixTpvLength = noFix.size();
  }
  // Takes the addresses and lengths of the latest reports as they are at the moment of the call.
  // After changing latestTpv or latestSky a test has to call this again, as an older context would
  // still describe the old text.
  kestrel_gpsd::AnswerContext context() {
    return {&facts, latestTpv.data(), latestTpv.size(), latestSky.data(), latestSky.size(), kNowMs,
            scratch.data()};
  }
};

// Everything the session queued, taken as a client would read it.
std::string drain(Session& s) {
  std::string out;
  // One pending() call may give only part of the output, since the queue wraps at its buffer's
  // end. It is therefore asked again after each sent() until it reports nothing.
  for (;;) {
    size_t n = 0;
    const char* p = s.pending(&n);
    if (n == 0) return out;
    out.append(p, n);
    s.sent(n);
  }
}

// Hands the session what a client sent, as the service does: as much as
// it reads at a time, while it reads. Returns the requests answered; the
// bytes it did not take (it holds requests until the client reads) are
// left in *left when given, and must be none otherwise.
int feed(Session& s, kestrel_gpsd::AnswerContext context, const std::string& bytes,
         size_t* left = nullptr) {
  int answered = 0;
  size_t at = 0;
  // The length test comes first, so input() is asked for room only while bytes remain. A room of 0
  // is how the session says that it has stopped reading, and it ends the loop with `at` at the
  // first byte not taken.
  for (size_t room; at < bytes.size() && (s.input(&room), room > 0);) {
    const size_t n = std::min(room, bytes.size() - at);
    // n was fixed from the room just reported, so the second input() call serves only to get the
    // address. received() then tells the session how many of those bytes are real.
    memcpy(s.input(&room), bytes.data() + at, n);
    answered += s.received(n, context);
    at += n;
  }
  if (left != nullptr) {
    *left = bytes.size() - at;
  } else {
    EXPECT_EQ(at, bytes.size()) << "the session stopped reading";
  }
  return answered;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Cuts at "\n" only, so a sentence's "\r" stays at the end of its line. Text after the last "\n"
  // is not returned; it makes the check below fail instead.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends: " << text;
  return lines;
}

// Each line as a gpsd object, failing the test on every way one breaks its
// class's definition.
std::vector<Json> objects(const std::string& text) {
  std::vector<Json> out;
  for (const std::string& line : splitLines(text)) {
    std::optional<Json> j = hal_test::parseJson(line);
    EXPECT_TRUE(j.has_value()) << "not JSON: " << line;
    // A line that does not parse is left out after its failure is recorded, so the result can hold
    // fewer objects than there were lines.
    if (!j) continue;
    for (const std::string& p : hal_test::gpsdProblems(*j)) ADD_FAILURE() << p << "\n" << line;
    out.push_back(*j);
  }
  return out;
}

std::vector<std::string> classes(const std::vector<Json>& objects) {
  std::vector<std::string> out;
  for (const Json& j : objects) out.push_back(j.str("class"));
  return out;
}

// --- requests ----------------------------------------------------------------------

std::vector<std::string> requestsIn(const std::string& bytes, size_t chunk) {
  RequestReader reader;
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string piece = bytes.substr(at, chunk);
    size_t offset = 0;
    // feed() stops at the end of a request even when more bytes are at hand, and `taken` says how
    // far it got. One piece may so hold several requests: "a;b;" in a single chunk takes two
    // calls.
    while (offset < piece.size()) {
      size_t taken = 0;
      const RequestReader::Result r = reader.feed(piece.data() + offset, piece.size() - offset, &taken);
      offset += taken;
      // The text is copied out before the next feed(), which goes on to gather another request in
      // the same reader.
      if (r == RequestReader::Result::Request) out.emplace_back(reader.text(), reader.length());
      if (r == RequestReader::Result::TooLong) {
        // Nothing is read after a request that is too long: the marker is the last entry, whatever
        // bytes follow.
        out.push_back("<too long>");
        return out;
      }
    }
  }
  return out;
}

TEST(GpsdRequests, AreCutWholeWhereverTheBytesSplit) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> requests;
  };
  // In the first row the leading blanks and the line feed after "?VERSION;" make no request, the
  // "\r" before a line feed is dropped, and "hello;;" gives "hello" and then an empty request. The
  // closing "?DEVI" has no end and so is not expected at all.
  const Case kCases[] = {
      {"blanks, ';' and line ends",
       "\r\n ?WATCH={\"enable\":true,\"json\":true};?VERSION;\n?DEVICES\r\nhello;;?DEVI",
       {"?WATCH={\"enable\":true,\"json\":true}", "?VERSION", "?DEVICES", "hello", ""}},
      {"';' inside a string, an object or a list",
       "?WATCH={\"device\":\"/dev/a;b\",\"x\":[1;2]};?POLL;",
       {"?WATCH={\"device\":\"/dev/a;b\",\"x\":[1;2]}", "?POLL"}},
      {"a line feed ends an unclosed object", "?WATCH={\"enable\":true\n?POLL;\n?VERSION;\n",
       {"?WATCH={\"enable\":true", "?POLL", "?VERSION"}},
      {"a line feed ends an unclosed list", "?WATCH=[\n?POLL;", {"?WATCH=[", "?POLL"}},
      {"a line feed ends an unclosed string", "?WATCH={\"device\":\"/dev/a;\n?VERSION;",
       {"?WATCH={\"device\":\"/dev/a;", "?VERSION"}},
      {"an escaped quote does not close a string", "?WATCH={\"a\":\"\\\";\"};",
       {"?WATCH={\"a\":\"\\\";\"}"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Chunks of one byte put a split at every place, inside escapes and between "\r" and "\n" too.
    // The last size hands over everything in one call, where the reader has to stop by itself
    // between requests.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(requestsIn(c.bytes, chunk), c.requests) << "half a request stays unannounced";
    }
  }
  // The longest request is taken; one byte more without an end is not.
  const std::string longest = "?" + std::string(RequestReader::kMaxBytes - 1, 'x');
  // The "?" and kMaxBytes - 1 letters make exactly kMaxBytes, and the ";" that ends the request
  // does not count. Pieces of 1000 bytes make the reader add up the length over several calls.
  EXPECT_EQ(requestsIn(longest + ";", 1000), std::vector<std::string>{longest});
  EXPECT_EQ(requestsIn(longest + "x;", 1000), std::vector<std::string>{"<too long>"});

  // The 14 is the length of the text, 7 bytes up to and including "=" and 7 for the object. The
  // name comes back without "?" and the argument without "=".
  const kestrel_gpsd::Request r = kestrel_gpsd::splitRequest("?WATCH={\"a\":1}", 14);
  EXPECT_EQ(std::string(r.name, r.nameLength), "WATCH");
  ASSERT_TRUE(r.hasArgument);
  EXPECT_EQ(std::string(r.argument, r.argumentLength), "{\"a\":1}");
  // Length 5 leaves the ";" out, as the reader does. A null name is how a request without "?" is
  // told from one with a name.
  EXPECT_EQ(kestrel_gpsd::splitRequest("WATCH;", 5).name, nullptr);
}

// --- answers -----------------------------------------------------------------------

struct WatchAfter {
  // The settings in effect after the request, not the ones asked for. When a request is refused as
  // a whole they stay at the false and 0 of a new session.
  bool enable, json, nmea;
  int raw;
};

struct AnswerCase {
  const char* name;
  const char* request;
  std::vector<std::string> classes;  // of the answer's lines, in order
  WatchAfter watch;
  const char* error;  // a text the first ERROR's message holds, or nullptr
};

// The classes show how far a request took effect. An ERROR alone means that nothing was applied;
// an ERROR before DEVICES and WATCH means that only the named members were passed over. A WATCH
// alone follows when the watch ends up disabled or is only asked about. An argument that leaves
// out "enable" turns the watch on, so `{"raw":3}` gives enable true with raw still 0.
const AnswerCase kAnswers[] = {
    {"gpspipe -w, cgps", "?WATCH={\"enable\":true,\"json\":true};\n", {"DEVICES", "WATCH"},
     {true, true, false, 0}, nullptr},
    {"gpspipe -r", "?WATCH={\"enable\":true,\"nmea\":true};\n", {"DEVICES", "WATCH"},
     {true, false, true, 0}, nullptr},
    {"gpspipe -R", "?WATCH={\"enable\":true,\"raw\":2};\n", {"DEVICES", "WATCH"},
     {true, false, false, 2}, nullptr},
    {"gpsmon: no enable, and a pulse per second the module cannot give",
     "?WATCH={\"raw\":2,\"pps\":true}\r\n", {"ERROR", "DEVICES", "WATCH"}, {true, false, false, 2},
     "\"pps\" is not offered: the GPS module reports no pulse per second"},
    {"what is not offered, asked not to", "?WATCH={\"json\":true,\"pps\":false,\"scaled\":false,\"timing\":0};",
     {"DEVICES", "WATCH"}, {true, true, false, 0}, nullptr},
    {"the one device by its path", "?WATCH={\"json\":true,\"device\":\"/system/lib/hw/gps.kestrelm.so\"};",
     {"DEVICES", "WATCH"}, {true, true, false, 0}, nullptr},
    {"another device", "?WATCH={\"json\":true,\"device\":\"/dev/ttyUSB0\"};",
     {"ERROR", "DEVICES", "WATCH"}, {true, true, false, 0}, "no device \"/dev/ttyUSB0\""},
    {"an unknown member", "?WATCH={\"json\":true,\"colour\":\"red\"};", {"ERROR", "DEVICES", "WATCH"},
     {true, true, false, 0}, "unknown member \"colour\""},
    {"an unquoted value other than true is false", "?WATCH={\"enable\":1,\"json\":true};", {"WATCH"},
     {false, true, false, 0}, nullptr},
    {"0 is false", "?WATCH={\"enable\":0,\"json\":true};", {"WATCH"}, {false, true, false, 0}, nullptr},
    {"null is false", "?WATCH={\"enable\":null,\"json\":true};", {"WATCH"}, {false, true, false, 0}, nullptr},
    {"a quoted boolean: nothing applied", "?WATCH={\"enable\":\"false\",\"json\":true};", {"ERROR"},
     {false, false, false, 0}, "Invalid WATCH: \"enable\" takes true or false, without quotes"},
    {"a quoted true: nothing applied", "?WATCH={\"nmea\":true,\"json\":\"true\"};", {"ERROR"},
     {false, false, false, 0}, "Invalid WATCH: \"json\" takes true or false, without quotes"},
    {"a quoted boolean not offered: nothing applied", "?WATCH={\"json\":true,\"pps\":\"false\"};",
     {"ERROR"}, {false, false, false, 0}, "Invalid WATCH: \"pps\" takes true or false"},
    {"a quoted number: nothing applied", "?WATCH={\"raw\":\"1\"};", {"ERROR"}, {false, false, false, 0},
     "Invalid WATCH: \"raw\" takes a number, without quotes"},
    {"an unquoted device: nothing applied", "?WATCH={\"json\":true,\"device\":null};", {"ERROR"},
     {false, false, false, 0}, "Invalid WATCH: \"device\" takes a string, in quotes"},
    {"what cannot be given, told in one ERROR",
     "?WATCH={\"json\":true,\"pps\":true,\"colour\":1,\"raw\":7};", {"ERROR", "DEVICES", "WATCH"},
     {true, true, false, 0},
     "?WATCH: \"pps\" is not offered: the GPS module reports no pulse per second; unknown member "
     "\"colour\"; \"raw\" must be 0, 1 or 2"},
    {"a broken request ends with its line", "?WATCH={\"enable\":true\n", {"ERROR"}, {false, false, false, 0},
     "Invalid WATCH: the argument lacks a ',' or '}' after a member"},
    {"raw out of range", "?WATCH={\"raw\":3};", {"ERROR", "DEVICES", "WATCH"}, {true, false, false, 0},
     "\"raw\" must be 0, 1 or 2"},
    {"off", "?WATCH={\"enable\":false};", {"WATCH"}, {false, false, false, 0}, nullptr},
    {"asked about only", "?WATCH;", {"WATCH"}, {false, false, false, 0}, nullptr},
    {"a trailing comma", "?WATCH={\"enable\":true,};", {"ERROR"}, {false, false, false, 0},
     "the argument has a member without a quoted name"},
    {"a member without a value", "?WATCH={\"enable\"};", {"ERROR"}, {false, false, false, 0},
     "lacks a ':' after \"enable\""},
    {"not an object", "?WATCH=[true];", {"ERROR"}, {false, false, false, 0}, "is not a JSON object"},
    {"a nested object", "?WATCH={\"enable\":true,\"x\":{\"y\":1}};", {"ERROR"}, {false, false, false, 0},
     "has a value of \"x\" that is not"},
    {"text after the object", "?WATCH={\"enable\":true} trailing;", {"ERROR"}, {false, false, false, 0},
     "has text after its end"},
    {"version", "?VERSION;", {"VERSION"}, {false, false, false, 0}, nullptr},
    {"devices", "?DEVICES;", {"DEVICES"}, {false, false, false, 0}, nullptr},
    {"poll", "?POLL;", {"POLL"}, {false, false, false, 0}, nullptr},
    {"an unknown request", "?NOSUCH;", {"ERROR"}, {false, false, false, 0}, "Unrecognized request '?NOSUCH'"},
    {"no '?'", "WATCH;", {"ERROR"}, {false, false, false, 0}, "Unrecognized request 'WATCH'"},
    {"nothing", ";", {"ERROR"}, {false, false, false, 0}, "Unrecognized request ''"},
    {"bytes beyond text", "?\x01\xff\x7f;", {"ERROR"}, {false, false, false, 0}, "Unrecognized request"},
};

TEST(GpsdSession, AnswersEveryRequestAsGpsdsClientsExpect) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Session s;
    s.begin(f.facts);
    // The greeting is taken out before the request is sent, so the next drain() holds the answer
    // and nothing else.
    EXPECT_EQ(classes(objects(drain(s))), std::vector<std::string>{"VERSION"}) << "gpsd speaks first";
    // Each row is one request, also where a "\n" or "\r\n" follows its end. A count of 2 would
    // mean that the line end had been taken as an empty request.
    EXPECT_EQ(feed(s, f.context(), c.request), 1);
    const std::vector<Json> answer = objects(drain(s));
    EXPECT_EQ(classes(answer), c.classes);
    EXPECT_EQ(s.state(), SessionState::Open);
    EXPECT_EQ(s.watch().enable, c.watch.enable);
    EXPECT_EQ(s.watch().json, c.watch.json);
    EXPECT_EQ(s.watch().nmea, c.watch.nmea);
    EXPECT_EQ(s.watch().raw, c.watch.raw);
    if (c.error != nullptr && !answer.empty()) {
      // Looks at the first object only, so an ERROR has to come before the DEVICES and WATCH that
      // may follow it.
      EXPECT_NE(answer[0].str("message").find(c.error), std::string::npos) << answer[0].str("message");
    }
    for (const Json& j : answer) {
      if (j.str("class") != "WATCH") continue;
      // The echo says what is in effect.
      EXPECT_EQ(j.get("enable")->boolean, c.watch.enable);
      EXPECT_EQ(j.get("nmea")->boolean, c.watch.nmea);
      EXPECT_EQ(j.num("raw"), c.watch.raw);
      // Holds for the row that asks for "pps":true as well: the echo shows what was granted, not
      // what was requested.
      EXPECT_FALSE(j.get("pps")->boolean);
    }
  }
}

TEST(GpsdSession, StreamsWhatTheWatchAsksForAndStopsWhenTold) {
  struct Case {
    const char* watch;
    std::string expected;  // after a TPV, a sentence and a SKY
  };
  // "json" lets the TPV and the SKY through and holds the sentence back; "nmea" or "raw" does the
  // opposite. With both, the three come out in the order they were delivered. The last row shows
  // that "enable":false silences a watch even with "json" set.
  const Case kCases[] = {
      {"{\"json\":true}", std::string(kTpv) + "\n" + kSky + "\n"},
      {"{\"nmea\":true}", std::string(kSentence) + "\r\n"},
      {"{\"raw\":1}", std::string(kSentence) + "\r\n"},
      {"{\"json\":true,\"nmea\":true}", std::string(kTpv) + "\n" + kSentence + "\r\n" + kSky + "\n"},
      {"{\"enable\":false,\"json\":true}", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.watch);
    Fixture f;
    Session s;
    s.begin(f.facts);
    feed(s, f.context(), std::string("?WATCH=") + c.watch + ";");
    // Takes out the greeting and the answer to `?WATCH`, so that what is compared next comes from
    // the deliveries alone.
    drain(s);
    auto deliverEach = [&s] {
      s.deliver(Report::Tpv, kTpv, strlen(kTpv));
      s.deliver(Report::Sentence, kSentence, strlen(kSentence));
      s.deliver(Report::Sky, kSky, strlen(kSky));
    };
    deliverEach();
    EXPECT_EQ(drain(s), c.expected);
    // An invalid ?WATCH changes nothing.
    feed(s, f.context(), "?WATCH={\"enable\":\"false\"};");
    EXPECT_EQ(classes(objects(drain(s))), std::vector<std::string>{"ERROR"});
    deliverEach();
    // The same text as before shows that the refused request neither switched the stream off nor
    // changed its kinds. For the disabled row it shows that nothing was switched on.
    EXPECT_EQ(drain(s), c.expected);

    feed(s, f.context(), "?WATCH={\"enable\":false};");
    EXPECT_EQ(classes(objects(drain(s))), std::vector<std::string>{"WATCH"});
    deliverEach();
    EXPECT_EQ(drain(s), "") << "nothing after \"enable\":false";
  }
}

TEST(GpsdSession, PollGivesTheLatestReportsOnceTheClientWatched) {
  Fixture f;
  Session s;
  s.begin(f.facts);
  drain(s);
  // The ASSERT_ macros return without a value and so cannot stand in a lambda that gives one. The
  // line count is checked with EXPECT_, and an empty Json stands in when there is no line.
  auto answer = [&]() {
    feed(s, f.context(), "?POLL;");
    const std::vector<Json> lines = objects(drain(s));
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json{} : lines[0];
  };
  // Both reports are there before the client has watched, so the empty lists below come from the
  // missing `?WATCH` and not from a lack of data.
  f.latestTpv = kTpv;
  f.latestSky = kSky;
  Json j = answer();
  EXPECT_EQ(j.str("time"), "2014-12-31T07:07:19.000Z");
  EXPECT_EQ(j.num("active"), 0) << "before any ?WATCH";
  EXPECT_TRUE(j.get("tpv")->items.empty());
  EXPECT_TRUE(j.get("sky")->items.empty());

  feed(s, f.context(), "?WATCH={\"enable\":true};");
  drain(s);
  // With nothing to report, the "tpv" list still gets one entry, the service's no-fix TPV with
  // mode 0. There is no such substitute for the sky, whose list stays empty.
  f.latestTpv.clear();
  f.latestSky.clear();
  j = answer();
  EXPECT_EQ(j.num("active"), 1);
  ASSERT_EQ(j.get("tpv")->items.size(), 1u);
  EXPECT_EQ(j.get("tpv")->items[0].num("mode"), 0) << "no fix yet";
  EXPECT_EQ(j.get("tpv")->items[0].str("device"), kDevice);
  EXPECT_TRUE(j.get("sky")->items.empty());

  f.latestTpv = kTpv;
  f.latestSky = kSky;
  j = answer();
  ASSERT_EQ(j.get("tpv")->items.size(), 1u);
  // This is the report's own time. The clock's 07:07:19 appears only in the POLL object around it.
  EXPECT_EQ(j.get("tpv")->items[0].str("time"), "2014-12-31T03:07:19.000Z");
  ASSERT_EQ(j.get("sky")->items.size(), 1u);
  EXPECT_EQ(j.get("sky")->items[0].get("satellites")->items.size(), 1u);
}

// --- bounds ------------------------------------------------------------------------

// A report of `bytes` bytes as the module's would be, padded in its device.
std::string reportOfLength(const char* cls, size_t bytes) {
  const std::string head = std::string("{\"class\":\"") + cls + "\",\"device\":\"";
  const std::string tail = "\",\"mode\":3}";
  // `bytes` must be at least the length of head and tail, as the subtraction is unsigned and would
  // wrap. For "TPV" they take 25 and 11 bytes, so a report of 1000 bytes gets 964 letters of
  // padding.
  return head + std::string(bytes - head.size() - tail.size(), 'd') + tail;
}

TEST(GpsdSession, PipelinedRequestsWaitForRoomAndAreAnsweredWholeAsTheClientReads) {
  struct Case {
    const char* name;
    std::string before;   // sent first and answered whole
    std::string request;  // then sent `count` times in a row, never read meanwhile
    int count;
    const char* answer;  // the class each answers with
    bool waits;          // the answers pass the output's room
  };
  // The first three rows ask for far more output than the session may queue, each by another way:
  // many answers, large answers, and one-byte requests with a longer answer each. The last row
  // loads the input instead. Its 40 requests fill kMaxBytes each with their line feed, but the
  // answers are few enough never to make the session hold back.
  const Case kCases[] = {
      {"?DEVICES", "", "?DEVICES;", 400, "DEVICES", true},
      {"?POLL with reports of the longest after a watch", "?WATCH={\"enable\":true};", "?POLL;", 100,
       "POLL", true},
      {"empty requests", "", ";", 5000, "ERROR", true},
      {"requests of the longest, across reads", "",
       "?" + std::string(RequestReader::kMaxBytes - 2, 'x') + "\n", 40, "ERROR", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.latestTpv = reportOfLength("TPV", Handoff::kMaxReportBytes);
    f.latestSky = reportOfLength("SKY", Handoff::kMaxReportBytes);
    Session s;
    s.begin(f.facts);
    feed(s, f.context(), c.before);
    drain(s);
    std::string unsent;
    for (int i = 0; i < c.count; ++i) unsent += c.request;
    std::string got;
    bool held = false;
    int answered = 0;
    // Runs until nothing is unsent, held or queued. The limit on rounds keeps a session that makes
    // no progress from hanging the test; the counts after the loop then fail.
    for (int round = 0; round < 100000 && (!unsent.empty() || s.holding() || s.pendingBytes() > 0);
         ++round) {
      size_t left = 0;
      answered += feed(s, f.context(), unsent, &left);
      // Drops the part that was taken, so the next round goes on at the exact byte where the
      // session stopped, which may be in the middle of a request.
      unsent.erase(0, unsent.size() - left);
      // Remembers whether the session ever held requests back, as it no longer does so once the
      // loop has ended.
      held |= s.holding();
      ASSERT_EQ(s.state(), SessionState::Open);
      ASSERT_LE(s.pendingBytes(), Session::kOutputBytes);
      // The client reads a little, and the session goes on.
      size_t n = 0;
      const char* p = s.pending(&n);
      // Reading at most 5000 bytes a round frees the room bit by bit, so the session has to stop
      // and go on again many times.
      n = std::min<size_t>(n, 5000);
      got.append(p, n);
      s.sent(n);
      // Requests already taken in are answered here, once sent() has made room, and not by another
      // feed(). Both counts have to be added for the total to match.
      answered += s.resume(f.context());
    }
    EXPECT_EQ(held, c.waits);
    // An exact match rules out both a request lost while it was held and one answered twice.
    EXPECT_EQ(answered, c.count);
    const std::vector<std::string> lines = splitLines(got);
    // One line for each request; with the parse below this also shows that no answer was cut where
    // the output ran full.
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.count));
    for (const std::string& line : lines) {
      const std::optional<Json> j = hal_test::parseJson(line);
      ASSERT_TRUE(j.has_value()) << line.substr(0, 200);
      ASSERT_EQ(j->str("class"), c.answer);
    }
    if (std::string(c.answer) == "POLL") {
      const std::optional<Json> last = hal_test::parseJson(lines.back());
      EXPECT_EQ(last->get("sky")->items.size(), 1u) << "each POLL whole";
    }
  }
}

// Delivers `report` until the session overflows: only the report that did
// not fit is refused, what was queued before it stays whole.
void deliverUntilOverflowed(Session& s, Report kind, const char* report) {
  // The limit of 10000 ends the loop should the session never overflow, and the state check after
  // it then fails.
  for (size_t delivered = 0; s.state() == SessionState::Open && delivered < 10000; ++delivered) {
    s.deliver(kind, report, strlen(report));
  }
  EXPECT_EQ(s.state(), SessionState::Overflowed);
  // The 1 is the line feed that a JSON report gets. The check shows that the session gave up only
  // when the next report really did not fit, not earlier.
  EXPECT_GT(s.pendingBytes() + strlen(report) + 1, Session::kOutputBytes);
}

TEST(GpsdSession, AClientThatSendsAndNeverReadsIsNoLongerReadAndAWatcherIsClosedPastItsBound) {
  Fixture f;
  f.latestTpv = kTpv;
  Session s;
  s.begin(f.facts);
  feed(s, f.context(), "?WATCH={\"json\":true};");
  std::string burst;
  // Makes 60000 bytes of requests, which are handed over without a single read of the output.
  for (int i = 0; i < 10000; ++i) burst += "?POLL;";
  size_t left = 0;
  // Passing `left` allows feed() to stop early; without it the bytes not taken would count as a
  // failure.
  EXPECT_GT(feed(s, f.context(), burst, &left), 0);
  EXPECT_GT(left, 0u) << "it read on without room for the answers";
  EXPECT_EQ(s.state(), SessionState::Open);
  EXPECT_FALSE(s.reading());
  EXPECT_TRUE(s.holding());
  // It stopped once the output lacked room for the largest answer, and
  // answers again only once the client reads.
  EXPECT_GT(s.pendingBytes() + Session::kAnswerBytes, Session::kOutputBytes);
  // No byte was sent since the session stopped, so there is no new room and resume() has nothing
  // it may answer.
  EXPECT_EQ(s.resume(f.context()), 0);
  // A report that finds no room closes it, as for a watcher that stopped
  // reading; the output kept before it is whole.
  deliverUntilOverflowed(s, Report::Tpv, kTpv);
  // Once overflowed the session answers nothing more, although requests were still being held.
  EXPECT_EQ(s.resume(f.context()), 0);
}

TEST(GpsdSession, AWatcherThatStopsReadingIsClosedPastItsBound) {
  Fixture f;
  Session s;
  s.begin(f.facts);
  feed(s, f.context(), "?WATCH={\"json\":true,\"nmea\":true};");
  deliverUntilOverflowed(s, Report::Sky, kSky);
}

TEST(GpsdSession, OutputComesOutWholeAndInOrderAcrossTheBuffersEnd) {
  Fixture f;
  Session s;
  s.begin(f.facts);
  std::string expected = f.version;
  feed(s, f.context(), "?WATCH={\"nmea\":true};");
  std::string got;
  // Taken a little at a time, so that the queue wraps many times.
  for (int i = 0; i < 5000; ++i) {
    // The number makes each sentence unique, so one that is lost, repeated or out of place shows.
    // The tail of 0 to 79 letters varies the length, which moves the place where the buffer's end
    // cuts a line.
    const std::string sentence = "$GPGGA," + std::to_string(i) + std::string(static_cast<size_t>(i % 80), 'x');
    s.deliver(Report::Sentence, sentence.data(), sentence.size());
    size_t n = 0;
    const char* p = s.pending(&n);
    // Takes 37 to 86 bytes a round, about 61 on average, while a sentence with its line end comes
    // to about 52. The reader thus keeps up over time and the queue does not overflow, though
    // single rounds leave bytes behind.
    n = std::min<size_t>(n, 37 + static_cast<size_t>(i % 50));
    got.append(p, n);
    s.sent(n);
  }
  ASSERT_EQ(s.state(), SessionState::Open);
  got += drain(s);
  std::vector<std::string> lines = splitLines(got);
  ASSERT_EQ(lines.size(), 3u + 5000u);  // VERSION, DEVICES, WATCH, the sentences
  for (int i = 0; i < 5000; ++i) {
    // The "\r" is expected because splitLines() cuts at "\n" only.
    ASSERT_EQ(lines[3 + static_cast<size_t>(i)],
              "$GPGGA," + std::to_string(i) + std::string(static_cast<size_t>(i % 80), 'x') + "\r");
  }
}

TEST(GpsdSession, ARequestTooLongIsRefusedAndTheClientClosedAfterward) {
  Fixture f;
  Session s;
  s.begin(f.facts);
  drain(s);
  // No end of request is among these bytes, so it is the length alone that makes the session
  // refuse.
  feed(s, f.context(), std::string(RequestReader::kMaxBytes + 10, 'x'));
  EXPECT_EQ(s.state(), SessionState::Closing);
  EXPECT_FALSE(s.reading());
  // In the Closing state the queued output can still be read, so the client learns why before it
  // is closed.
  const std::vector<Json> answer = objects(drain(s));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].str("message"), "request longer than 4096 bytes");
  s.deliver(Report::Tpv, kTpv, strlen(kTpv));
  EXPECT_EQ(s.pendingBytes(), 0u) << "a client being closed gets no reports";
}

// --- what the service writes ------------------------------------------------------

// An ERROR with `message` written into `buffer`; its length, 0 when it did
// not fit.
size_t errorLine(char* buffer, size_t capacity, const std::string& message) {
  // The length is passed along with the text, so a message may hold zero bytes. The returned
  // length includes the line feed that finish() writes.
  return kestrel_gpsd::JsonLine(buffer, capacity).open("ERROR").key("message").string(message.data(), message.size()).finish();
}

TEST(GpsdJsonLine, WritesTextAsUtf8WithEachByteThatStartsNoCharacterAsAReplacement) {
  // U+FFFD as the three bytes of its UTF-8 form.
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string bytes;
    std::string reads;  // the string a JSON reader gets back
    bool passesAsIs;    // the bytes appear in the JSON unescaped
  };
  // One replacement stands for each byte that fits no character, not for each broken sequence.
  // "\xe2\x82x" gives two and then the "x", which is read afresh and kept. Overlong forms,
  // surrogates and values past U+10FFFF are replaced byte by byte in the same way, so three bytes
  // give three replacements.
  const Case kCases[] = {
      {"ASCII, quotes and controls", "a\"b\\c\n\t\x01\x7f", "a\"b\\c\n\t\x01\x7f", false},
      {"two bytes", "n\xc3\xa9", "n\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},
      {"Latin-1 text", "n\xe9!", "n" + kReplacement + "!", false},
      {"a continuation byte alone", "a\x80z", "a" + kReplacement + "z", false},
      {"a sequence cut short by the end", "n\xc3", "n" + kReplacement, false},
      {"a sequence cut short by ASCII", "\xe2\x82x", kReplacement + kReplacement + "x", false},
      {"an overlong '/'", "\xc0\xaf", kReplacement + kReplacement, false},
      {"an overlong three-byte form", "\xe0\x80\xaf", kReplacement + kReplacement + kReplacement, false},
      {"a surrogate", "\xed\xa0\x80", kReplacement + kReplacement + kReplacement, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement, false},
      {"bytes no UTF-8 has", "\xfe\xff", kReplacement + kReplacement, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char line[256];
    const size_t n = errorLine(line, sizeof line, c.bytes);
    ASSERT_GT(n, 0u);
    const std::string text(line, n);
    EXPECT_EQ(text.back(), '\n');
    const std::optional<Json> parsed = hal_test::parseJson(text);
    // parseJson() refuses text that is not well-formed UTF-8, so this covers the encoding as well
    // as the JSON. The line feed at the end passes as a blank.
    ASSERT_TRUE(parsed.has_value()) << "not JSON of well-formed UTF-8: " << text;
    EXPECT_EQ(parsed->get("message")->text, c.reads);
    if (c.passesAsIs) {
      EXPECT_NE(text.find(c.bytes), std::string::npos) << text;
    }
  }
  // Every byte value at once.
  std::string any;
  // In rising order no byte from 0x80 on is followed by one that would complete a character: 0xC2,
  // for example, is followed by 0xC3. All 128 of them must therefore be replaced, while the first
  // 128 come back unchanged.
  for (int c = 0; c < 256; ++c) any += static_cast<char>(c);
  char big[2048];
  const size_t n = errorLine(big, sizeof big, any);
  ASSERT_GT(n, 0u);
  const std::optional<Json> parsed = hal_test::parseJson(std::string(big, n));
  ASSERT_TRUE(parsed.has_value()) << std::string(big, n);
  EXPECT_EQ(parsed->get("message")->text, any.substr(0, 128) + [&] {
    std::string replaced;
    for (int i = 128; i < 256; ++i) replaced += kReplacement;
    return replaced;
  }());

  char small[20];
  // The message alone has 29 bytes. Text that does not fit gives length 0, not a line cut short.
  EXPECT_EQ(errorLine(small, sizeof small, "far too long for twenty bytes"), 0u);

  char time[kestrel_gpsd::kIsoTimeBytes];
  // This is kNowMs plus 250, so the milliseconds must appear as ".250". The text is taken by the
  // returned length.
  const size_t t = kestrel_gpsd::formatIsoTime(1420009639250, time);
  EXPECT_EQ(std::string(time, t), "2014-12-31T07:07:19.250Z");
}

TEST(GpsdSession, AWatchNamesTheDeviceByTheTextItsPathReadsAs) {
  struct Case {
    const char* path;    // the device's path, as bytes
    std::string device;  // the body of ?WATCH's "device", as a client sends it
    bool matches;
  };
  // Holds a proper two-byte character and a lone 0xFF, which is written to clients as U+FFFD. A
  // client can only send back what it has read, so that form has to match.
  const char kPath[] = "/data/n\xc3\xa9/\xff/gps.so";
  // The path ends in U+1F600, a character that a JSON escape can express only as a surrogate pair.
  const char kFace[] = "/dev/\xf0\x9f\x98\x80";
  const Case kCases[] = {
      {kPath, "/data/n\xc3\xa9/\xef\xbf\xbd/gps.so", true},
      {kPath, "/data/n\\u00e9/\\ufffd/gps.so", true},
      {kPath, "\\/data\\/n\\u00E9\\/\\uFFFD\\/gps.so", true},
      {kPath, "/data/n\xc3\xa9/\xff/gps.so", true},  // its byte read the same way
      {kPath, "/data/n\\u00c3\\u00a9/\\ufffd/gps.so", false},  // read as Latin-1
      {kPath, "/data/n\xc3\xa9/gps.so", false},
      {kPath, "/data/n\xc3\xa9/\xef\xbf\xbd/gps.so/", false},
      {kFace, "/dev/\\ud83d\\ude00", true},
      {kFace, "/dev/\xf0\x9f\x98\x80", true},
      {kFace, "/dev/\\ud83d", false},
      {kFace, "/dev/\\ude00\\ud83d", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.device);
    Fixture f;
    // Set before begin() and before any context is made, so the session sees this path from the
    // start.
    f.facts.devicePath = c.path;
    Session s;
    s.begin(f.facts);
    drain(s);
    feed(s, f.context(), "?WATCH={\"json\":true,\"device\":\"" + c.device + "\"};");
    const std::vector<Json> answer = objects(drain(s));
    std::vector<std::string> expected = {"DEVICES", "WATCH"};
    // A device that does not match only puts an ERROR in front; the rest of the `?WATCH` is still
    // applied.
    if (!c.matches) expected.insert(expected.begin(), "ERROR");
    EXPECT_EQ(classes(answer), expected);
  }
}

// --- the hand-off --------------------------------------------------------------------

TEST(GpsdHandoff, KeepsReportsWholeAndInOrderAcrossTheRingsEnd) {
  Handoff h;
  std::vector<char> out(Handoff::kMaxReportBytes);
  for (int i = 0; i < 20000; ++i) {
    // The length runs from 1 to just over 1000 bytes and repeats only every 997 reports, so the
    // records meet the ring's end at ever different places.
    const std::string report = std::to_string(i) + std::string(static_cast<size_t>(i % 997), 'r');
    const Report kind = static_cast<Report>(i % 3);
    ASSERT_TRUE(h.put(kind, report.data(), report.size()));
    // Leaves a report waiting, so the next round finds two. The skipped rounds are seven apart, so
    // never more than two wait, and the last round, 19999, is not a skipped one.
    if (i % 7 == 6) continue;  // sometimes two wait
    Report gotKind;
    size_t length = 0;
    // Empties the ring and keeps what the last successful take() gave. The checks below count on
    // the final, failing call leaving the kind, the bytes and the length as they were. Where two
    // reports waited, the later one is compared.
    while (h.take(&gotKind, out.data(), &length)) {
    }
    ASSERT_EQ(std::string(out.data(), length), report);
    ASSERT_EQ(gotKind, kind);
  }
  EXPECT_EQ(h.takeDropped(), 0u);
}

TEST(GpsdHandoff, DropsAndCountsWhatFindsNoRoom) {
  Handoff h;
  const std::string tooLong(Handoff::kMaxReportBytes + 1, 'x');
  // A report longer than kMaxReportBytes is refused even though the ring is empty.
  EXPECT_FALSE(h.put(Report::Sky, tooLong.data(), tooLong.size()));
  const std::string report(1000, 'r');
  size_t kept = 0;
  while (h.put(Report::Tpv, report.data(), report.size())) ++kept;
  // Each report takes 4 bytes more than its text, so 1000 bytes use 1004 of the ring, and the ring
  // can be filled to the last whole record.
  EXPECT_EQ(kept, Handoff::kBytes / (report.size() + 4));
  EXPECT_FALSE(h.put(Report::Tpv, report.data(), report.size()));
  // The three are the report that was too long, the put() that ended the loop, and the one after
  // it.
  EXPECT_EQ(h.takeDropped(), 3u);
  // Reading the count also sets it back to 0, so each drop is told once.
  EXPECT_EQ(h.takeDropped(), 0u);
  // Taking one makes room for one.
  std::vector<char> out(Handoff::kMaxReportBytes);
  Report kind;
  size_t length = 0;
  ASSERT_TRUE(h.take(&kind, out.data(), &length));
  EXPECT_TRUE(h.put(Report::Tpv, report.data(), report.size()));
}

TEST(GpsdHandoff, AProducerAndTheConsumerOnTheirOwnThreadsAgree) {
  Handoff h;
  constexpr int kReports = 50000;
  std::thread producer([&h] {
    // i moves on only when put() succeeds, so a refused report is built again and retried, and the
    // numbers arrive without a gap.
    for (int i = 0; i < kReports;) {
      const std::string report = std::to_string(i) + std::string(static_cast<size_t>(i % 301), 'p');
      // A test producer may wait for room; the module's never does.
      if (h.put(Report::Sentence, report.data(), report.size())) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<char> out(Handoff::kMaxReportBytes);
  int next = 0;
  while (next < kReports) {
    Report kind;
    size_t length = 0;
    if (!h.take(&kind, out.data(), &length)) {
      std::this_thread::yield();
      continue;
    }
    // The consumer builds the same text from its own counter. A report lost, doubled, reordered or
    // mixed with another would differ from it at once.
    const std::string expected = std::to_string(next) + std::string(static_cast<size_t>(next % 301), 'p');
    ASSERT_EQ(std::string(out.data(), length), expected);
    ++next;
  }
  // The producer uses h by reference, so it has to end before h does.
  producer.join();
}

}  // namespace
