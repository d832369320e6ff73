// kestrel-hal on the simulated board: each command drives its real module
// as the framework would, and what it prints (text, or JSON read back)
// matches what the board's devices did.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "tests/hal/child_descriptors.h"
#include "tests/hal/fix_paced_replay.h"
#include "tests/hal/json.h"
#include "tests/support/log_recorder.h"

namespace {

using hal_test::Json;
using hal_test::keepDescriptorsFromChildren;
using std::chrono::seconds;
using testbed::Millis;
using testbed::Process;
using testbed::RunResult;

constexpr char kDutyPath[] = "/sys/devices/platform/pwm-ctrl/duty0";
// 25 one-second cycles (GGA, GSA, RMC) with a valid fix, GSV every 5 s.
constexpr int kCaptureFixes = 25;
constexpr char kLastFixTime[] = "2014-12-31T03:07:43.000Z";

class HalOnBoard : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), KESTREL_HAL_PATH);
    return board.start(args);
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KESTREL_HAL_PATH);
    return board.run(args, "", seconds(20));
  }
  static std::vector<Json> jsonLines(const RunResult& r) {
    std::optional<std::vector<Json>> lines = hal_test::parseJsonLines(r.out);
    EXPECT_TRUE(lines.has_value()) << "not one JSON object per line:\n" << r.out;
    return lines ? *lines : std::vector<Json>{};
  }
  static std::vector<Json> events(const std::vector<Json>& lines, const std::string& kind) {
    std::vector<Json> out;
    for (const Json& j : lines) {
      if (j.str("event") == kind) out.push_back(j);
    }
    return out;
  }
  // True when `needles` appear in `text` in this order.
  static bool inOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t pos = 0;
    for (const std::string& n : needles) {
      pos = text.find(n, pos);
      if (pos == std::string::npos) return false;
      pos += n.size();
    }
    return true;
  }

  kestrel_test::LogRecorder log;
  testbed::Board board;
};

// --- gps ---------------------------------------------------------------------

TEST_F(HalOnBoard, GpsJsonFollowsARealCaptureToTheEndOfTheStream) {
  board.gpsReceiver();
  keepDescriptorsFromChildren();
  auto p = start({"gps", "--json", "--time", "60"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("session-begin")) << p->err();
  // Each fix once the one before it is printed, in pieces that cut lines
  // anywhere (the module holds only a few events for a host that falls
  // behind: the next test shows what it tells of those it drops).
  std::ifstream in(KESTREL_DEMO_CAPTURE, std::ios::binary);
  std::ostringstream capture;
  capture << in.rdbuf();
  ASSERT_NO_FATAL_FAILURE(hal_test::replayFixByFix(board, *p, capture.str(), 37));
  // Hang up only once the last fix is through: a hang-up ends the module's
  // reader even with bytes still unread.
  ASSERT_TRUE(p->waitForOutput(kLastFixTime, seconds(20))) << p->out();
  board.terminal().hangUp();
  RunResult r = p->wait(seconds(10));
  ASSERT_TRUE(r.exited()) << r.err << r.out;
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<Json> lines = jsonLines(r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().str("event"), "module");
  EXPECT_EQ(lines.front().str("name"), "Kesterel GPS");
  ASSERT_EQ(events(lines, "capabilities").size(), 1u);
  EXPECT_EQ(events(lines, "capabilities")[0].num("capabilities"), 3);

  std::vector<std::string> statuses;
  for (const Json& s : events(lines, "status")) statuses.push_back(s.str("name"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"engine-on", "session-begin", "session-end"}));

  std::vector<Json> fixes;
  for (const Json& f : events(lines, "fix")) {
    if (f.has("latitude")) fixes.push_back(f);
  }
  ASSERT_EQ(fixes.size(), static_cast<size_t>(kCaptureFixes));
  // $GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214 with
  // the altitude of its GGA (59.9) and the dilution of its GSA (1.8).
  const Json& first = fixes.front();
  EXPECT_EQ(first.num("flags"), 0x1F);
  EXPECT_EQ(first.str("time"), "2014-12-31T03:07:19.000Z");
  EXPECT_NEAR(first.num("latitude"), -(37 + 47.0873 / 60), 1e-9);
  EXPECT_NEAR(first.num("longitude"), 175 + 18.8938 / 60, 1e-9);
  EXPECT_DOUBLE_EQ(first.num("altitude"), 59.9);
  EXPECT_FLOAT_EQ(static_cast<float>(first.num("accuracy")), 1.8f);
  EXPECT_FLOAT_EQ(static_cast<float>(first.num("speed")), 0.69f * 0.514444f);
  EXPECT_EQ(fixes.back().str("time"), kLastFixTime);

  std::vector<Json> reports = events(lines, "satellites");
  bool sawSatellites = false;
  for (const Json& s : reports) sawSatellites |= s.num("num_svs") > 0;
  EXPECT_TRUE(sawSatellites);

  const Json& end = lines.back();
  EXPECT_EQ(end.str("event"), "end");
  EXPECT_EQ(end.str("reason"), "receiver stream ended");
  EXPECT_EQ(end.num("fixes"), kCaptureFixes);
  EXPECT_EQ(end.num("satellite_reports"), static_cast<double>(reports.size()));
  EXPECT_EQ(end.num("status_changes"), 3);
  EXPECT_EQ(end.num("exit_status"), 0);
}

TEST_F(HalOnBoard, GpsCountEndsTheRunAfterExactlyTheFixesAskedFor) {
  board.gpsReceiver();
  keepDescriptorsFromChildren();
  auto p = start({"gps", "--json", "--count", "3"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("session-begin")) << p->err();
  ASSERT_TRUE(board.terminal().replay(KESTREL_DEMO_CAPTURE, 200, Millis(10)));
  RunResult r = p->wait(seconds(20));
  ASSERT_TRUE(r.exited()) << r.err << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines = jsonLines(r);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> times;
  for (const Json& f : events(lines, "fix")) {
    if (f.has("latitude")) times.push_back(f.str("time"));
  }
  // The capture's first three fixes; none the module delivered after them.
  EXPECT_EQ(times, (std::vector<std::string>{"2014-12-31T03:07:19.000Z", "2014-12-31T03:07:20.000Z",
                                             "2014-12-31T03:07:21.000Z"}));
  const Json& end = lines.back();
  EXPECT_EQ(end.str("reason"), "count reached");
  EXPECT_EQ(end.num("fixes"), 3);
  EXPECT_EQ(end.num("exit_status"), 0);
}

TEST_F(HalOnBoard, GpsTellsWhatTheModuleDroppedWhenItsHostFallsBehind) {
  // The whole capture in one write: the module reads it at once and holds
  // only a few events for the host; what it drops it says, and kestrel-hal
  // passes that on at the end. Every fix is printed or told. The module's
  // own lines (--log-level error) tell every drop; kestrel-hal's closing
  // line names only the first few of the module's errors.
  board.gpsReceiver();
  auto p = start({"gps", "--log-level", "error"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("session-begin")) << p->err();
  std::ifstream in(KESTREL_DEMO_CAPTURE, std::ios::binary);
  std::ostringstream capture;
  capture << in.rdbuf();
  ASSERT_TRUE(board.terminal().write(capture.str()));
  // Until the callbacks have caught up: the module drops the oldest of what
  // its host has not taken, so the capture's last fix always comes.
  ASSERT_TRUE(p->waitForOutput(kLastFixTime, seconds(20))) << p->out();
  p->kill(SIGINT);
  RunResult r = p->wait(seconds(10));
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  size_t printedFixes = 0, droppedFixes = 0, dropLines = 0, summaries = 0;
  std::istringstream out(r.out), err(r.err);
  for (std::string line; std::getline(out, line);) printedFixes += line.rfind("fix ", 0) == 0;
  const std::string drop = " E libkestrel-gps: host callbacks too slow: dropped ";
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("kestrel-hal: gps: the module reported ", 0) == 0) {
      ++summaries;
    } else if (line.find(drop) != std::string::npos) {
      const size_t n = strtoul(line.c_str() + line.find(drop) + drop.size(), nullptr, 10);
      if (line.find(" undelivered fixes") != std::string::npos) droppedFixes += n;
      ++dropLines;
    } else {
      ADD_FAILURE() << "unexpected line on standard error: " << line;
    }
  }
  // The capture's 25 fixes, and the all-zero one the module gives at init.
  EXPECT_EQ(printedFixes - 1 + droppedFixes, static_cast<size_t>(kCaptureFixes)) << r.out << r.err;
  EXPECT_EQ(summaries, dropLines > 0 ? 1u : 0u) << r.err;
}

TEST_F(HalOnBoard, GpsStopsAndCleansUpOnSignalsAndOnTheTimeLimit) {
  board.gpsReceiver();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = start({"gps"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitForOutput("status session-begin\n")) << p->err();
    p->kill(sig);
    RunResult r = p->wait(seconds(10));
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.termSignal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(inOrder(r.out, {"module gps: Kesterel GPS (BRIGHTMOOR)\n",
                                "capabilities 0x3 scheduling msb\n", "status engine-on\n",
                                "status session-begin\n", "status session-end\n",
                                "end: interrupted; 0 fixes, "}))
        << r.out;
  }
  RunResult r = run({"gps", "--time", "0.3"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inOrder(r.out, {"status session-begin\n", "status session-end\n", "end: time limit;"}))
      << r.out;
}

TEST_F(HalOnBoard, GpsReadsTheReceiverThePropertyNamesAndShowsItsSentences) {
  board.gpsReceiver("/dev/ttyUSB3");
  auto p = start({"gps", "--prop", "ro.kernel.android.gps=/dev/ttyUSB3", "--nmea"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("status session-begin\n")) << p->err();
  ASSERT_TRUE(board.terminal("/dev/ttyUSB3").write("$GPGGA,030719.000,3747.0873,S,17518.8938,E,1,08,1.1,59.9,M,23.7,M,,0000*7D\r\n"));
  EXPECT_TRUE(p->waitForOutput("nmea $GPGGA,030719.000,3747.0873,S,17518.8938,E,1,08,1.1,59.9,M,23.7,M,,0000*7D\n"))
      << p->out();
  p->kill(SIGINT);
  RunResult r = p->wait(seconds(10));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("end: interrupted; 0 fixes, "), std::string::npos) << r.out;
}

TEST_F(HalOnBoard, GpsWithoutAnyReceiverFailsAtOnce) {
  RunResult r = run({"gps", "--time", "15"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("status engine-on\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("session-begin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("end: no receiver device;"), std::string::npos) << r.out;
  // One line, in the module's own words, without --log-level.
  EXPECT_EQ(r.err,
            "kestrel-hal: gps: the module could not open a receiver device: Failed to open a GPS "
            "device (/dev/ttyACM0)\n");
}

TEST_F(HalOnBoard, GpsWithAReceiverItCannotWatchFailsAtOnce) {
  // The property names a plain file: it opens, but no event ever comes
  // from it.
  board.devFile("/dev/gpsfile", "$GPGGA,030719.000,,,,,0,00,,,M,,M,,*00\r\n");
  RunResult r = run({"gps", "--prop", "ro.kernel.android.gps=/dev/gpsfile"});
  ASSERT_TRUE(r.exited()) << "still running: " << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(inOrder(r.out, {"status session-begin\n", "status session-end\n",
                              "end: receiver cannot be watched; 0 fixes"}))
      << r.out;
  EXPECT_EQ(r.err,
            "kestrel-hal: gps: the module cannot watch its receiver: reader_thread_main: cannot "
            "watch the GPS device: Operation not permitted\n");
}

// --- sensors -----------------------------------------------------------------

TEST_F(HalOnBoard, SensorsListActivatePaceAndPrintTheSamples) {
  board.accelerometerInput();
  auto p = start({"sensors", "--json", "--count", "3", "--rate", "25"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForOutput("\"event\":\"set_delay\"")) << p->err();
  testbed::InputDevice& accel = board.input();
  ASSERT_TRUE(accel.sample(256, 0, -256, {12, 345678}));
  ASSERT_TRUE(accel.sample(0, 128, 0, {12, 385678}));
  ASSERT_TRUE(accel.sample(-512, 0, 256, {12, 425678}));
  RunResult r = p->wait(seconds(10));
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<Json> lines = jsonLines(r);
  std::vector<Json> sensors = events(lines, "sensor");
  ASSERT_EQ(sensors.size(), 1u);
  EXPECT_EQ(sensors[0].str("name"), "Kestrel-LINKPAD Accelerometer Sensor");
  EXPECT_EQ(sensors[0].num("type"), 1);
  EXPECT_EQ(sensors[0].num("minDelay"), 20000);
  ASSERT_EQ(events(lines, "activate").size(), 1u);
  EXPECT_EQ(events(lines, "activate")[0].num("result"), 0);
  ASSERT_EQ(events(lines, "set_delay").size(), 1u);
  EXPECT_EQ(events(lines, "set_delay")[0].num("ns"), 40000000);
  EXPECT_EQ(events(lines, "set_delay")[0].num("result"), 0);

  std::vector<Json> samples = events(lines, "sample");
  ASSERT_EQ(samples.size(), 3u);
  constexpr float kG = 9.80665f;
  EXPECT_EQ(samples[0].num("timestamp"), 12345678000.0);
  EXPECT_FLOAT_EQ(static_cast<float>(samples[0].num("x")), kG);
  EXPECT_FLOAT_EQ(static_cast<float>(samples[0].num("z")), -kG);
  EXPECT_FLOAT_EQ(static_cast<float>(samples[1].num("y")), kG / 2);
  EXPECT_FLOAT_EQ(static_cast<float>(samples[2].num("x")), -2 * kG);
  EXPECT_EQ(samples[2].num("timestamp"), 12425678000.0);

  ASSERT_EQ(events(lines, "deactivate").size(), 1u);
  EXPECT_EQ(events(lines, "close").at(0).num("result"), 0);
  EXPECT_EQ(lines.back().str("reason"), "count reached");
  EXPECT_EQ(lines.back().num("events"), 3);
  // What the module told the driver: the period, and off again at the end.
  EXPECT_EQ(accel.attribute("poll_delay"), std::string("40000000", 9));
  EXPECT_EQ(accel.attribute("enable"), std::string("0", 2));
}

// evdev gives each open file every event: evtest reading beside the
// sensors module takes nothing from it, and prints every report too.
TEST_F(HalOnBoard, SensorsAndEvtestBesideItEachGetEverySample) {
  board.accelerometerInput();
  testbed::InputDevice& accel = board.input();
  auto evtest = board.start({"/usr/bin/stdbuf", "-oL", "/usr/bin/evtest", "/dev/input/event3"});
  ASSERT_TRUE(evtest);
  // evtest grabs the device for a moment once it has described it, to see
  // whether another process holds it: it is reading once it printed a
  // report (these are stamped from 1000 s on).
  bool reading = false;
  for (int i = 1; i <= 200 && !reading; ++i) {
    ASSERT_TRUE(accel.sample(1000 + i, 0, 0, {999 + i, 0}));
    reading = evtest->waitForOutput("SYN_REPORT", Millis(50));
  }
  ASSERT_TRUE(reading) << evtest->out() << evtest->err();
  auto hal = start({"sensors", "--json", "--count", "12", "--rate", "25"});
  ASSERT_TRUE(hal);
  ASSERT_TRUE(hal->waitForOutput("\"event\":\"set_delay\"")) << hal->err();
  constexpr int kSamples = 12;
  for (int i = 1; i <= kSamples; ++i) ASSERT_TRUE(accel.sample(i, -i, 256, {i, 0}));
  RunResult r = hal->wait(seconds(10));
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> samples = events(jsonLines(r), "sample");
  ASSERT_EQ(samples.size(), static_cast<size_t>(kSamples));
  for (int i = 1; i <= kSamples; ++i) {
    EXPECT_EQ(samples[i - 1].num("timestamp"), i * 1e9) << "sample " << i;
  }
  const std::string last = "Event: time " + std::to_string(kSamples) + ".000000, --";
  ASSERT_TRUE(evtest->waitForOutput(last)) << evtest->out();
  evtest->kill(SIGINT);
  const RunResult e = evtest->wait(seconds(10));
  for (int i = 1; i <= kSamples; ++i) {
    EXPECT_NE(e.out.find("Event: time " + std::to_string(i) + ".000000, type 3 (EV_ABS), code 0 "
                         "(ABS_X), value " + std::to_string(i) + "\n"),
              std::string::npos)
        << "evtest missed sample " << i << ":\n" << e.out;
  }
}

TEST_F(HalOnBoard, SensorsRateIsLimitedToTheSensorsFastestAsTheFrameworkDoes) {
  board.accelerometerInput();
  RunResult r = run({"sensors", "--rate", "200", "--count", "0"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inOrder(r.out, {"module sensors: Brightmoor Sensor module (Brightmoor Co,. Ltd)\n",
                              "sensor 0 \"Kestrel-LINKPAD Accelerometer Sensor\" by Brightmoor",
                              "activate sensor 0: ok\n",
                              "set_delay sensor 0 to 20000000 ns (50 Hz): ok\n",
                              "deactivate sensor 0: ok\n", "close: ok\n",
                              "end: count reached; 0 events\n"}))
      << r.out;
  EXPECT_NE(r.err.find("200 Hz is faster than sensor 0 allows; using its fastest"), std::string::npos)
      << r.err;
  EXPECT_EQ(board.input().attribute("poll_delay"), std::string("20000000", 9));
}

TEST_F(HalOnBoard, SensorsTimeLimitEndsARunWithoutSamples) {
  board.accelerometerInput();
  RunResult r = run({"sensors", "--time", "0.3"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(inOrder(r.out, {"deactivate sensor 0: ok\n", "end: time limit; 0 events\n"})) << r.out;
  EXPECT_NE(r.err.find("leaving without closing the device"), std::string::npos) << r.err;
  EXPECT_EQ(board.input().attribute("enable"), std::string("0", 2));
}

TEST_F(HalOnBoard, SensorsWithoutTheirInputDeviceFailAtOnceAndSayWhy) {
  // No input device at all (the module says nothing: the line says where
  // its log is), then only another one (the module says it found none by
  // its name), then beside it an entry that cannot be opened; listing only,
  // and a run that would wait for samples: neither waits. The line says
  // what the system shows first.
  struct Case {
    const char* name;
    void (*prepare)(testbed::Board&);
    std::vector<std::string> args;
    std::string err;
  };
  const std::string head = "kestrel-hal: sensors: cannot activate sensor 0 (result -1): ";
  const std::string notFound = ": couldn't find 'KESTRELSensor' input device\n";
  // In this order: each board keeps what the cases before it set.
  const Case kCases[] = {
      {"no input devices", [](testbed::Board&) {}, {"sensors", "--count", "0"},
       head + "/dev/input: " + strerror(ENOENT) +
           "; see the sensors module's log, tag Sensors (--log-level debug)\n"},
      {"another input device", [](testbed::Board& b) { b.inputDevice("gpio-keys", 1); }, {"sensors"},
       head + "no input device named KESTRELSensor in /dev/input" + notFound},
      {"an entry that cannot be opened", [](testbed::Board& b) { b.unopenableInput(2); }, {"sensors"},
       head + "no input device named KESTRELSensor in /dev/input (1 of its entries could not be opened: " +
           strerror(ENOENT) + ")" + notFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare(board);
    RunResult r = run(c.args);
    ASSERT_TRUE(r.exited()) << "still running: " << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(inOrder(r.out, {"activate sensor 0: failed (-1)\n", "deactivate sensor 0:",
                                "close: ok\n", "end: failed; 0 events\n"}))
        << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// --- lights ------------------------------------------------------------------

std::vector<std::string> dutyWrites(const testbed::Board& board) {
  std::vector<std::string> out;
  for (const testbed::AttributeWrite& w : board.attributeWrites()) {
    if (w.path == kDutyPath) out.push_back(w.value);
  }
  return out;
}

TEST_F(HalOnBoard, BacklightShowsTheDutyTheControllerWasGiven) {
  struct Case {
    const char* cmdline;
    std::vector<std::string> duty;
    std::vector<int> results;
  };
  const Case kCases[] = {
      {"console=ttyS0 backlight_pwm=yes", {"0", "491", "979"}, {2, 4, 4}},
      {"backlight_pwm=invert", {"726", "362", "0"}, {4, 4, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmdline);
    board.cmdline(c.cmdline).kernelModuleFiles();
    size_t before = dutyWrites(board).size();
    RunResult r = run({"lights", "backlight", "0", "128", "255", "--json"});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json> sets = events(jsonLines(r), "set");
    ASSERT_EQ(sets.size(), 3u) << r.out;
    std::vector<std::string> all = dutyWrites(board);
    std::vector<std::string> written(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(written.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sets[i].num("result"), c.results[i]);
      EXPECT_EQ(sets[i].str("duty"), c.duty[i]);
      EXPECT_EQ(written[i], c.duty[i] + "\n");
    }
    EXPECT_EQ(sets[1].num("color"), 0xFF808080u);
  }
}

TEST_F(HalOnBoard, LightsTextOpenSetAndCloseWhenAsked) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  RunResult r = run({"lights", "backlight", "#FF000019", "--close"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "module lights: Kestrel lights Module (Corvane)\n"
            "open backlight: ok\n"
            "set backlight #FF000019 (brightness 25): result 3, duty 96\n"
            "close backlight: ok\n");
  EXPECT_FALSE(board.isModuleLoaded("pwm_tessel"));
  EXPECT_FALSE(board.isModuleLoaded("pwm_ctrl"));

  RunResult keyboard = run({"lights", "keyboard", "200"});
  EXPECT_EQ(keyboard.status, 0) << keyboard.err;
  EXPECT_NE(keyboard.out.find("set keyboard #FFC8C8C8 (brightness 200): result 0\n"), std::string::npos)
      << keyboard.out;
}

TEST_F(HalOnBoard, LightsFailuresGiveStatusOne) {
  RunResult unknown = run({"lights", "wifi", "1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("open wifi: failed (-22)\n"), std::string::npos) << unknown.out;
  EXPECT_NE(unknown.err.find("cannot open device 'wifi' of the lights module"), std::string::npos);

  // No PWM backlight on this board: the duty attribute never appears.
  board.cmdline("backlight_pwm=no").kernelModuleFiles();
  RunResult noPwm = run({"lights", "backlight", "100"});
  EXPECT_EQ(noPwm.status, 1);
  EXPECT_NE(noPwm.out.find("set backlight #FF646464 (brightness 100): result -1\n"), std::string::npos)
      << noPwm.out;
}

// Whatever the log level, a failing lights run gives one line of its own on
// standard error with the reason: the module's error lines when it logged
// any, the system's view otherwise and where to look for the module's log.
TEST_F(HalOnBoard, LightsFailuresSayWhyAtEveryLogLevel) {
  const std::string noController =
      std::string("no PWM controller (") + kDutyPath + ": " + strerror(ENOENT) + ")";
  struct Case {
    const char* name;
    void (*prepare)(testbed::Board&);
    std::vector<std::string> args;
    std::string line;
  };
  // In this order: each board keeps what the cases before it set.
  const Case kCases[] = {
      {"no PWM backlight", [](testbed::Board& b) { b.cmdline("backlight_pwm=no").kernelModuleFiles(); },
       {"lights", "backlight", "100", "200"},
       "kestrel-hal: lights: cannot set backlight to #FF646464 (result -1): " + noController +
           "; see the lights module's log, tag lights.kestrel (--log-level debug)"},
      {"close without modules", [](testbed::Board&) {}, {"lights", "keyboard", "--close"},
       "kestrel-hal: lights: cannot close keyboard (result 1): a PWM kernel module could not be "
       "unloaded: delete_module pwm-tessel"},
      {"a module refused",
       [](testbed::Board& b) { b.cmdline("backlight_pwm=yes").refuseModuleLoad("pwm_tessel", EPERM); },
       {"lights", "backlight", "100", "200"},
       "kestrel-hal: lights: cannot set backlight to #FF646464 (result -1): " + noController +
           ": error loading pwm-tessel.ko"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare(board);
    for (const char* level : {"", "error", "debug"}) {
      SCOPED_TRACE(std::string("log level ") + level);
      std::vector<std::string> args = c.args;
      if (*level) args.insert(args.end(), {"--log-level", level});
      RunResult r = run(args);
      ASSERT_TRUE(r.exited()) << r.err;
      EXPECT_EQ(r.status, 1);
      std::vector<std::string> own;
      std::istringstream err(r.err);
      for (std::string line; std::getline(err, line);) {
        if (line.rfind("kestrel-hal: ", 0) == 0) own.push_back(line);
      }
      EXPECT_EQ(own, std::vector<std::string>{c.line}) << r.err;
    }
  }
}

}  // namespace
