// kestrel-hal gps in gpsd's form on the simulated board: the GPS module
// replaying a real receiver capture, seen as gpsd's report objects on
// standard output and by Debian's gpspipe through the gpsd protocol.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/nmea_capture.h"
#include "testbed/testbed.h"
#include "tests/hal/gpsd_schema.h"
#include "tests/hal/child_descriptors.h"
#include "tests/hal/json.h"

namespace {

using hal_test::Json;
using hal_test::keepDescriptorsFromChildren;
using std::chrono::seconds;
using testbed::Millis;
using testbed::Process;
using testbed::RunResult;

constexpr char kGpspipe[] = "/usr/bin/gpspipe";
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
  std::unique_ptr<Process> startHal(std::vector<std::string> args) {
    args.insert(args.begin(), {KESTREL_HAL_PATH, "gps", "--log-level", "debug", "--time", "60"});
    return board.start(args);
  }
  // Replays the capture once the module reads the receiver, one burst per
  // fix as the receiver sent it, each once the fix before it is out: a
  // receiver sends one a second, and a module that falls further behind
  // than its queue of undelivered fixes drops the oldest.
  void replay(Process& hal) {
    ASSERT_TRUE(waitForError(hal, kReceiverOpen)) << hal.err();
    std::ifstream in(KESTREL_DEMO_CAPTURE, std::ios::binary);
    std::ostringstream capture;
    capture << in.rdbuf();
    for (const testbed::NmeaBurst& burst : testbed::splitCapture(capture.str())) {
      ASSERT_TRUE(board.terminal().write(burst.bytes));
      const long long ms = testbed::sentenceTimeMs(burst.bytes.substr(0, burst.bytes.find('\n')));
      ASSERT_GE(ms, 0) << burst.bytes;
      char time[32];
      snprintf(time, sizeof time, "T%02lld:%02lld:%02lld.%03lldZ", ms / 3600000, ms / 60000 % 60,
               ms / 1000 % 60, ms % 1000);
      ASSERT_TRUE(hal.waitForOutput(time, seconds(10))) << time << "\n" << hal.out();
    }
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
  ASSERT_EQ(access(kGpspipe, X_OK), 0) << "gpsd-clients is missing: run scripts/setup";
  // Port 0: the system picks a free one, so parallel runs never collide.
  auto hal = startHal({"--gpsd-listen", "0"});
  ASSERT_TRUE(hal);
  ASSERT_TRUE(waitForError(*hal, kListening)) << hal->err();
  const std::string err = hal->err();
  const std::string port = std::to_string(atoi(err.c_str() + err.find(kListening) + strlen(kListening)));
  ASSERT_NE(port, "0") << err;

  auto pipe = board.start({kStdbuf, "-oL", kGpspipe, "-w", "-n", "10", "127.0.0.1:" + port});
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->waitForOutput("\"class\":\"WATCH\"")) << pipe->out() << pipe->err();
  ASSERT_NO_FATAL_FAILURE(replay(*hal));
  const RunResult got = pipe->wait(seconds(20));
  ASSERT_TRUE(got.exited()) << got.err;
  EXPECT_EQ(got.status, 0) << got.err;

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
  // The usual output went on beside the server.
  EXPECT_NE(r.out.find("fix 2014-12-31T03:07:19.000Z lat -37.784788"), std::string::npos) << r.out;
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
