// kestrel-hal gps in gpsd's form on the simulated board: the GPS module
// replaying a real receiver capture, seen as gpsd's report objects on
// standard output, through the gpsd protocol by Debian's gpsd clients
// (gpspipe, gpxlogger, and cgps and gpsmon in a terminal), and by clients
// of every kind at once: a watcher beside a flooding client and forty idle
// ones.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "tests/hal/fix_paced_replay.h"
#include "tests/hal/gpsd_client.h"
#include "tests/hal/gpsd_schema.h"
#include "tests/hal/child_descriptors.h"
#include "tests/hal/json.h"

namespace {

using hal_test::GpsdClient;
using hal_test::Json;
using hal_test::keepDescriptorsFromChildren;
using std::chrono::seconds;
using testbed::Millis;
using testbed::Process;
using testbed::RunResult;

constexpr char kGpspipe[] = "/usr/bin/gpspipe";
constexpr char kGpxlogger[] = "/usr/bin/gpxlogger";
constexpr char kCgps[] = "/usr/bin/cgps";
constexpr char kGpsmon[] = "/usr/bin/gpsmon";
constexpr char kScript[] = "/usr/bin/script";
constexpr char kEnv[] = "/usr/bin/env";
constexpr char kStdbuf[] = "/usr/bin/stdbuf";
// The capture: 25 one-second cycles (GGA, GSA, RMC) with a valid fix, GSV
// every 5 s.
constexpr int kCaptureFixes = 25;
constexpr char kFirstFixTime[] = "2014-12-31T03:07:19.000Z";
constexpr char kLastFixTime[] = "2014-12-31T03:07:43.000Z";
// The module's debug line once it has opened the receiver.
constexpr char kReceiverOpen[] = "Success to open GPS from /dev/ttyGPS";
constexpr char kListening[] = "gpsd clients can connect to 127.0.0.1:";

// Waits until the program's standard error holds `text`.
bool waitForError(Process& p, const std::string& text, Millis timeout = Millis(10000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (p.err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(Millis(20));
  }
  return true;
}

// Parses each line as a gpsd object and fails the test on every way one
// breaks its class's definition.
std::vector<Json> gpsdObjects(const std::string& output) {
  std::optional<std::vector<Json>> lines = hal_test::parseJsonLines(output);
  EXPECT_TRUE(lines.has_value()) << "not one JSON object per line:\n" << output;
  if (!lines) return {};
  for (const Json& j : *lines) {
    for (const std::string& problem : hal_test::gpsdProblems(j)) ADD_FAILURE() << problem;
  }
  return *lines;
}

// The TPVs with a fix among `objects`, by their time.
std::vector<std::string> fixTimes(const std::vector<Json>& objects) {
  std::vector<std::string> out;
  for (const Json& j : objects) {
    if (j.str("class") == "TPV" && j.num("mode") >= 2) out.push_back(j.str("time"));
  }
  return out;
}

std::vector<Json> ofClass(const std::vector<Json>& objects, const std::string& cls) {
  std::vector<Json> out;
  for (const Json& j : objects) {
    if (j.str("class") == cls) out.push_back(j);
  }
  return out;
}

class GpsdOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    board.gpsReceiver();
    keepDescriptorsFromChildren();
  }
  // Waits until `done` holds, taking kestrel-hal's output meanwhile: a
  // program whose output pipe is full waits in its next write, its
  // service's thread too when it logs.
  static bool waitUntil(Process& hal, const std::function<bool()>& done, Millis timeout = Millis(20000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      hal.out();
      hal.err();
      std::this_thread::sleep_for(Millis(20));
    }
    return true;
  }
  std::unique_ptr<Process> startHal(std::vector<std::string> args) {
    args.insert(args.begin(), {KESTREL_HAL_PATH, "gps", "--log-level", "debug", "--time", "60"});
    return board.start(args);
  }
  // kestrel-hal serving gpsd's clients on a free port, with the module's
  // events on standard output (--json), which the replay follows; its port
  // in *port.
  std::unique_ptr<Process> startService(uint16_t* port) {
    std::unique_ptr<Process> hal = startHal({"--gpsd-listen", "0", "--json"});
    *port = hal ? listeningPort(*hal) : 0;
    EXPECT_NE(*port, 0) << (hal ? hal->err() : "not started");
    return *port != 0 ? std::move(hal) : nullptr;
  }
  // Debian's gpspipe with `mode` (-w, -r) for ten lines from the service
  // on `port`, while the capture is replayed; its end.
  RunResult gpspipe(Process& hal, uint16_t port, const char* mode) {
    EXPECT_EQ(access(kGpspipe, X_OK), 0) << "gpsd-clients is missing: run scripts/setup";
    waitForStartReport(hal, port);
    auto pipe = board.start({kStdbuf, "-oL", kGpspipe, mode, "-n", "10", "127.0.0.1:" + std::to_string(port)});
    if (!pipe) return RunResult{};
    EXPECT_TRUE(pipe->waitForOutput("\"class\":\"WATCH\"")) << pipe->out() << pipe->err();
    replay(hal);
    const RunResult got = pipe->wait(seconds(20));
    EXPECT_TRUE(got.exited()) << got.err;
    EXPECT_EQ(got.status, 0) << got.err;
    return got;
  }
  // Waits until the service has taken the report the module gives as it
  // starts (a fix without a position, TPV mode 1), so that a client that
  // watches from now on gets only what the replay brings. kestrel-hal hands
  // each report to the service before it prints it; the service has taken
  // it once a watching client's ?POLL answers with a TPV.
  void waitForStartReport(Process& hal, uint16_t port) {
    ASSERT_TRUE(hal.waitForOutput("\"event\":\"fix\"")) << hal.out();
    GpsdClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(next(client).str("class"), "VERSION");
    // Watching with no stream asked for: ?POLL alone tells the latest TPV.
    ASSERT_TRUE(client.send("?WATCH={\"enable\":true};"));
    ASSERT_EQ(next(client).str("class"), "DEVICES");
    ASSERT_EQ(next(client).str("class"), "WATCH");
    for (int answers = 0;; ++answers) {
      ASSERT_LT(answers, 10000) << "the service never took the module's first report";
      ASSERT_TRUE(client.send("?POLL;"));
      const Json poll = next(client);
      ASSERT_EQ(poll.str("class"), "POLL");
      if (!poll.get("tpv")->items.empty()) return;
    }
  }
  // The next line a client gets, as a gpsd object.
  static Json next(GpsdClient& client) {
    const std::vector<Json> objects = gpsdObjects(client.line().value_or("") + "\n");
    return objects.empty() ? Json{} : objects[0];
  }
  // The port a --gpsd-listen 0 run named on standard error.
  static uint16_t listeningPort(Process& hal) {
    EXPECT_TRUE(waitForError(hal, kListening)) << hal.err();
    const std::string err = hal.err();
    const size_t at = err.find(kListening);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(atoi(err.c_str() + at + strlen(kListening)));
  }
  static std::string capture() {
    std::ifstream in(KESTREL_DEMO_CAPTURE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replays the capture once the module reads the receiver, each fix once
  // the one before it is out (on standard output, in text or --json).
  void replay(Process& hal) {
    ASSERT_TRUE(waitForError(hal, kReceiverOpen)) << hal.err();
    hal_test::replayFixByFix(board, hal, capture());
  }

  testbed::Board board;
};

TEST_F(GpsdOnBoard, GpsdJsonGivesATpvPerFixAndASkyPerSatelliteReport) {
  auto hal = startHal({"--gpsd-json"});
  ASSERT_TRUE(hal);
  ASSERT_NO_FATAL_FAILURE(replay(*hal));
  // Hang up once the last fix is through, ending the run as a receiver
  // that is unplugged does.
  ASSERT_TRUE(hal->waitForOutput(kLastFixTime)) << hal->out();
  board.terminal().hangUp();
  const RunResult r = hal->wait(seconds(10));
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  const std::vector<Json> objects = gpsdObjects(r.out);
  EXPECT_EQ(ofClass(objects, "TPV").size() + ofClass(objects, "SKY").size(), objects.size())
      << "reports only";
  std::vector<Json> fixes;
  for (const Json& tpv : ofClass(objects, "TPV")) {
    if (tpv.num("mode") >= 2) fixes.push_back(tpv);
  }
  ASSERT_EQ(fixes.size(), static_cast<size_t>(kCaptureFixes));
  // $GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214 with
  // the altitude of its GGA (59.9 m) and the dilution of its GSA (1.8):
  // degrees, metres, metres per second.
  const Json& first = fixes.front();
  EXPECT_EQ(first.num("mode"), 3);
  EXPECT_EQ(first.str("time"), kFirstFixTime);
  EXPECT_NEAR(first.num("lat"), -(37 + 47.0873 / 60), 1e-9);
  EXPECT_NEAR(first.num("lon"), 175 + 18.8938 / 60, 1e-9);
  EXPECT_DOUBLE_EQ(first.num("altMSL"), 59.9);
  EXPECT_FLOAT_EQ(static_cast<float>(first.num("speed")), 0.69f * 0.514444f);
  EXPECT_FLOAT_EQ(static_cast<float>(first.num("track")), 181.39f);
  EXPECT_FLOAT_EQ(static_cast<float>(first.num("eph")), 1.8f);
  const std::string device = first.str("device");
  EXPECT_EQ(device.substr(device.rfind('/') + 1), "gps.kestrelm.so");
  EXPECT_EQ(fixes.back().str("time"), kLastFixTime);

  // The satellites in view, and those the GSA names as used.
  size_t largest = 0;
  for (const Json& sky : ofClass(objects, "SKY")) {
    const Json* list = sky.get("satellites");
    if (list->items.size() > largest) largest = list->items.size();
    EXPECT_EQ(sky.str("device"), device);
  }
  EXPECT_EQ(largest, 12u);
  EXPECT_NE(r.err.find("gps: end: receiver stream ended; 25 fixes"), std::string::npos) << r.err;
}

TEST_F(GpsdOnBoard, GpspipeReadsTpvAndSkyFromTheModule) {
  // Port 0: the system picks a free one, so parallel runs never collide.
  uint16_t port = 0;
  auto hal = startService(&port);
  ASSERT_TRUE(hal);
  const RunResult got = gpspipe(*hal, port, "-w");

  const std::vector<Json> objects = gpsdObjects(got.out);
  ASSERT_EQ(objects.size(), 10u) << got.out;
  EXPECT_EQ(objects[0].str("class"), "VERSION");
  EXPECT_EQ(objects[1].str("class"), "DEVICES");
  EXPECT_EQ(objects[2].str("class"), "WATCH");
  EXPECT_TRUE(objects[2].get("enable")->boolean);
  const std::vector<Json> tpv = ofClass(objects, "TPV");
  const std::vector<Json> sky = ofClass(objects, "SKY");
  EXPECT_EQ(tpv.size() + sky.size(), 7u);
  ASSERT_FALSE(tpv.empty()) << got.out;
  ASSERT_FALSE(sky.empty()) << got.out;
  EXPECT_EQ(tpv[0].str("device"), objects[1].get("devices")->items[0].str("path"));
  EXPECT_EQ(tpv[0].num("mode"), 3);

  board.terminal().hangUp();
  const RunResult r = hal->wait(seconds(10));
  EXPECT_EQ(r.status, 0) << r.err;
  // The events went on beside the service, as --json asked.
  EXPECT_NE(r.out.find("\"event\":\"fix\""), std::string::npos) << r.out;
}

TEST_F(GpsdOnBoard, GpspipeRawPrintsTheSentencesAsTheModuleReportedThem) {
  uint16_t port = 0;
  auto hal = startService(&port);
  ASSERT_TRUE(hal);
  const RunResult got = gpspipe(*hal, port, "-r");

  // What gpspipe -r prints: the service's own objects, then the sentences,
  // one a line, as the receiver sent them.
  std::vector<std::string> lines;
  std::istringstream text(got.out);
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 10u) << got.out;
  EXPECT_EQ(gpsdObjects(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n").size(), 3u);
  EXPECT_NE(lines[2].find("\"nmea\":true"), std::string::npos) << lines[2];
  std::vector<std::string> sent;
  std::istringstream captured(capture());
  for (std::string line; std::getline(captured, line) && sent.size() < 7;) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '$') sent.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), sent);
  board.terminal().hangUp();
  EXPECT_EQ(hal->wait(seconds(10)).status, 0);
}

TEST_F(GpsdOnBoard, PollAnswersWithTheLatestFixOnceTheClientWatched) {
  uint16_t port = 0;
  auto hal = startService(&port);
  ASSERT_TRUE(hal);
  GpsdClient client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(next(client).str("class"), "VERSION");
  ASSERT_TRUE(client.send("?POLL;"));
  Json poll = next(client);
  EXPECT_EQ(poll.num("active"), 0) << "no ?WATCH yet";
  EXPECT_TRUE(poll.get("tpv")->items.empty());
  // Watching, with no stream asked for: POLL alone tells the position.
  ASSERT_TRUE(client.send("?WATCH={\"enable\":true};"));
  EXPECT_EQ(next(client).str("class"), "DEVICES");
  EXPECT_EQ(next(client).str("class"), "WATCH");
  ASSERT_NO_FATAL_FAILURE(replay(*hal));
  ASSERT_TRUE(client.send("?POLL;"));
  poll = next(client);
  EXPECT_EQ(poll.str("class"), "POLL");
  EXPECT_EQ(poll.num("active"), 1);
  ASSERT_EQ(poll.get("tpv")->items.size(), 1u);
  EXPECT_EQ(poll.get("tpv")->items[0].str("time"), kLastFixTime);
  EXPECT_EQ(poll.get("tpv")->items[0].num("mode"), 3);
  ASSERT_EQ(poll.get("sky")->items.size(), 1u);
  EXPECT_FALSE(poll.get("sky")->items[0].get("satellites")->items.empty());
  board.terminal().hangUp();
  EXPECT_EQ(hal->wait(seconds(10)).status, 0);
}

// A point of a GPX track: <trkpt lat="..." lon="..."> and its <time>.
struct TrackPoint {
  double lat = 0, lon = 0;
  std::string time;
};

std::vector<TrackPoint> trackPoints(const std::string& gpx) {
  std::vector<TrackPoint> points;
  for (size_t at = 0; (at = gpx.find("<trkpt ", at)) != std::string::npos; ++at) {
    const size_t end = gpx.find("</trkpt>", at);
    const std::string point = gpx.substr(at, end == std::string::npos ? std::string::npos : end - at);
    TrackPoint p;
    const size_t lat = point.find("lat=\"");
    const size_t lon = point.find("lon=\"");
    const size_t time = point.find("<time>");
    if (lat == std::string::npos || lon == std::string::npos || time == std::string::npos) {
      ADD_FAILURE() << "a track point without its position or time: " << point;
      continue;
    }
    p.lat = strtod(point.c_str() + lat + 5, nullptr);
    p.lon = strtod(point.c_str() + lon + 5, nullptr);
    p.time = point.substr(time + 6, point.find("</time>") - time - 6);
    points.push_back(p);
  }
  return points;
}

// gpxlogger, gpsd's own track logger, watching through the service: the GPX
// file holds a point for every fix the module delivered, in order, with
// its position and time, and is closed whole when gpxlogger is stopped.
TEST_F(GpsdOnBoard, GpxloggerWritesATrackOfEveryFixThroughTheService) {
  ASSERT_EQ(access(kGpxlogger, X_OK), 0) << "gpsd-clients is missing: run scripts/setup";
  uint16_t port = 0;
  auto hal = startService(&port);
  ASSERT_TRUE(hal);
  ASSERT_NO_FATAL_FAILURE(waitForStartReport(*hal, port));
  std::string dir = testing::TempDir() + "/gpxlogger-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string track = dir + "/track.gpx";
  // -D 1: libgps tells each object it reads on standard output, so that
  // the capture plays once its watch is in effect.
  auto logger = board.start({kStdbuf, "-oL", kGpxlogger, "-D", "1", "-e", "sockets", "-f", track,
                             "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(logger);
  const auto watching = [&] { return logger->out().find("gps_unpack({\"class\":\"WATCH\"") != std::string::npos; };
  ASSERT_TRUE(waitUntil(*hal, watching)) << logger->out() << logger->err();
  ASSERT_NO_FATAL_FAILURE(replay(*hal));
  // The last fix read (the file is written through a buffer, whole once
  // gpxlogger is stopped).
  ASSERT_TRUE(waitUntil(*hal, [&] { return logger->out().find(kLastFixTime) != std::string::npos; }));
  logger->kill(SIGTERM);
  const RunResult logged = logger->wait(seconds(10));
  EXPECT_TRUE(logged.exited()) << logged.err;

  std::ifstream in(track, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string gpx = text.str();
  unlink(track.c_str());
  rmdir(dir.c_str());
  EXPECT_NE(gpx.find("<gpx "), std::string::npos) << gpx;
  EXPECT_NE(gpx.find("</gpx>"), std::string::npos) << "the file is closed whole:\n" << gpx;
  const std::vector<TrackPoint> points = trackPoints(gpx);

  board.terminal().hangUp();
  const RunResult r = hal->wait(seconds(10));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::optional<std::vector<Json>> events = hal_test::parseJsonLines(r.out);
  ASSERT_TRUE(events.has_value()) << r.out;
  std::vector<Json> fixes;
  for (const Json& e : *events) {
    if (e.str("event") == "fix" && e.has("latitude")) fixes.push_back(e);
  }
  ASSERT_EQ(fixes.size(), static_cast<size_t>(kCaptureFixes));
  ASSERT_EQ(points.size(), fixes.size()) << gpx;
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i].time);
    EXPECT_EQ(points[i].time, fixes[i].str("time"));
    // GPX gives nine decimals.
    EXPECT_NEAR(points[i].lat, fixes[i].num("latitude"), 1e-9);
    EXPECT_NEAR(points[i].lon, fixes[i].num("longitude"), 1e-9);
  }
}

// cgps and gpsmon, gpsd's terminal clients, each in a terminal of its own
// (script gives them one): cgps shows the first fix's position from the
// TPV, gpsmon the receiver's sentences as they came and the position it
// reads from them; each quits on 'q'.
TEST_F(GpsdOnBoard, CgpsAndGpsmonShowTheFixesInATerminal) {
  struct Client {
    const char* program;
    std::vector<std::string> shows;  // texts its screen holds after the capture
    std::unique_ptr<Process> run;
  };
  Client clients[] = {
      {kCgps, {"37.78478833 S", "175.31489667 E"}, nullptr},
      {kGpsmon, {"$GPRMC,030719.000,A,3747.0873,S,17518.8938,E", "37 47.087300' S"}, nullptr},
  };
  uint16_t port = 0;
  auto hal = startService(&port);
  ASSERT_TRUE(hal);
  ASSERT_NO_FATAL_FAILURE(waitForStartReport(*hal, port));
  for (Client& c : clients) {
    ASSERT_EQ(access(c.program, X_OK), 0) << "gpsd-clients is missing: run scripts/setup";
    const std::string command = std::string("stty cols 100 rows 40; exec ") + c.program + " 127.0.0.1:" +
                                std::to_string(port);
    c.run = board.start({kEnv, "TERM=xterm", kScript, "-q", "-f", "-e", "-c", command, "/dev/null"});
    ASSERT_TRUE(c.run);
    // Its watch is in effect once the service's WATCH is on its screen.
    Process& run = *c.run;
    ASSERT_TRUE(waitUntil(*hal, [&run] { return run.out().find("\"class\":\"WATCH\"") != std::string::npos; }))
        << c.program << run.out();
  }
  ASSERT_NO_FATAL_FAILURE(replay(*hal));
  for (Client& c : clients) {
    SCOPED_TRACE(c.program);
    Process& run = *c.run;
    for (const std::string& text : c.shows) {
      EXPECT_TRUE(waitUntil(*hal, [&run, &text] { return run.out().find(text) != std::string::npos; })) << text;
    }
    ASSERT_TRUE(run.writeStdin("q\n"));
    const RunResult r = c.run->wait(seconds(10));
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.status, 0);
  }
  board.terminal().hangUp();
  EXPECT_EQ(hal->wait(seconds(10)).status, 0);
}

// The hostile crowd: forty clients that connect and say nothing, one that
// sends 20,000 requests in one go (each answered with an ERROR 60 times
// its length) and reads nothing while the capture plays, and, among them,
// a watcher. The watcher gets a TPV for every fix
// the module delivered; the flooding client is answered as far as its
// output has room and then no longer read, never closed, and once it
// reads it gets every answer, in order; Ctrl-C ends the run in order.
TEST_F(GpsdOnBoard, AWatcherGetsEveryFixBesideAFloodAndFortyIdleClients) {
  constexpr int kFloodRequests = 20000;
  uint16_t port = 0;
  auto hal = startService(&port);
  ASSERT_TRUE(hal);

  std::vector<std::unique_ptr<GpsdClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<GpsdClient>(port));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_NE(idle.back()->line(), std::nullopt) << "client " << i << " got no VERSION";
  }
  GpsdClient watcher(port);
  ASSERT_TRUE(watcher.connected());
  ASSERT_TRUE(watcher.send("?WATCH={\"enable\":true,\"json\":true};"));
  std::vector<Json> watched;
  // The watch is in effect once its WATCH answer came: only then may the
  // capture play, or its first fix could come before the watch does.
  bool watching = false;
  while (!watching) {
    std::optional<std::string> line = watcher.line();
    ASSERT_TRUE(line) << "no WATCH answer";
    for (const Json& j : gpsdObjects(*line + "\n")) {
      watching |= j.str("class") == "WATCH";
      watched.push_back(j);
    }
  }
  std::thread reader([&watcher, &watched] {
    while (std::optional<std::string> line = watcher.line()) {
      for (const Json& j : gpsdObjects(*line + "\n")) watched.push_back(j);
    }
  });

  GpsdClient flooder(port);
  ASSERT_TRUE(flooder.connected());
  ASSERT_EQ(next(flooder).str("class"), "VERSION");
  const std::string requests(kFloodRequests, ';');
  // Its send waits once the service stops reading it, until it reads.
  bool sent = false;
  std::thread flood([&flooder, &requests, &sent] { sent = flooder.send(requests); });
  replay(*hal);
  // Threads run: nothing here may return before they are joined.
  int answered = 0;
  for (std::optional<std::string> line; answered < kFloodRequests && (line = flooder.line()); ++answered) {
    if (hal_test::parseJson(*line).value_or(Json{}).str("message") != "Unrecognized request ''") {
      ADD_FAILURE() << "answer " << answered << ": " << *line;
      break;
    }
  }
  flood.join();
  EXPECT_EQ(answered, kFloodRequests) << "every request answered, in order";
  EXPECT_TRUE(sent);

  hal->kill(SIGINT);
  const RunResult r = hal->wait(seconds(20));
  reader.join();  // the service closes the connection at the end
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("than its bound allows"), std::string::npos) << "nobody closed for its output:\n"
                                                                      << r.err;
  EXPECT_EQ(r.err.find(" E kestrel-gpsd"), std::string::npos) << "no report dropped:\n" << r.err;

  // Every fix the module delivered (the fix events on standard output),
  // each once and in order.
  const std::optional<std::vector<Json>> events = hal_test::parseJsonLines(r.out);
  ASSERT_TRUE(events.has_value()) << r.out;
  std::vector<std::string> delivered;
  for (const Json& e : *events) {
    if (e.str("event") == "fix" && e.has("latitude")) delivered.push_back(e.str("time"));
  }
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kCaptureFixes));
  EXPECT_EQ(fixTimes(watched), delivered);
  EXPECT_EQ(ofClass(watched, "WATCH").size(), 1u);
}

TEST_F(GpsdOnBoard, APortInUseEndsTheRunAtOnce) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  auto hal = startHal({"--gpsd-listen", port});
  ASSERT_TRUE(hal);
  const RunResult r = hal->wait(seconds(10));
  close(taken);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kestrel-hal: gps: cannot listen on 127.0.0.1:" + port +
                       ": Address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("status engine-on"), std::string::npos) << "the module was not started";
}

}  // namespace
