// kestrel-hal as a user runs it: off the board, help for each command,
// refused command lines and modules that cannot be found; on the board
// kestrel-sim makes, runs that end by themselves and output that goes
// nowhere.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "tests/support/log_recorder.h"

namespace {

using testbed::Process;
using testbed::RunResult;

RunResult runHal(std::vector<std::string> args) {
  args.insert(args.begin(), KESTREL_HAL_PATH);
  std::unique_ptr<Process> p = Process::start(args, Process::environmentOffBoard());
  if (!p) return RunResult{};
  return p->wait(std::chrono::seconds(20));
}

TEST(HalCli, EveryCommandHasItsOwnHelp) {
  kestrel_test::LogRecorder log;
  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  const Case kCases[] = {
      {{"--help"}, "Usage: kestrel-hal COMMAND [ARGUMENTS] [OPTIONS]\n"},
      {{"-h"}, "Usage: kestrel-hal COMMAND [ARGUMENTS] [OPTIONS]\n"},
      {{"gps", "--help"},
       "Usage: kestrel-hal gps [--time SECONDS] [--count N] [--nmea | --gpsd-json]\n"
       "                       [--gpsd-listen PORT] [OPTIONS]\n"},
      {{"sensors", "-h"}, "Usage: kestrel-hal sensors [--rate HZ] [--count N] [--time SECONDS] [OPTIONS]\n"},
      {{"--help", "lights"}, "Usage: kestrel-hal lights NAME [VALUE...] [--close] [OPTIONS]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = runHal(c.args);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(c.firstLine, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--log-level LEVEL"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(HalCli, BadCommandLinesExitWithStatusTwoAndSayWhy) {
  kestrel_test::LogRecorder log;
  struct Case {
    std::vector<std::string> args;
    const char* message;
    const char* hint;
  };
  const Case kCases[] = {
      {{}, "kestrel-hal: no command given (gps, sensors or lights)\n", "Try 'kestrel-hal --help'.\n"},
      {{"compass"}, "kestrel-hal: unknown command 'compass'\n", "Try 'kestrel-hal --help'.\n"},
      {{"gps", "--time", "soon"}, "kestrel-hal: --time wants a number of seconds above 0 and at most 86400: 'soon'\n",
       "Try 'kestrel-hal gps --help'.\n"},
      {{"sensors", "--count"}, "kestrel-hal: --count needs a value\n", "Try 'kestrel-hal sensors --help'.\n"},
      {{"lights", "backlight", "#12"},
       "kestrel-hal: lights: '#12' is neither a brightness from 0 to 255 nor a colour #AARRGGBB\n",
       "Try 'kestrel-hal lights --help'.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    RunResult r = runHal(c.args);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.message) + c.hint);
  }
}

TEST(HalCli, AModuleThatCannotBeFoundFailsWithStatusOneAndTheLoadersReason) {
  kestrel_test::LogRecorder log;
  struct Case {
    std::vector<std::string> args;
    const char* id;
  };
  const Case kCases[] = {
      {{"--module-dir", "/nonexistent", "lights", "backlight", "1"}, "lights"},
      {{"--module-dir=/nonexistent", "sensors", "--count", "0"}, "sensors"},
      {{"gps", "--module-dir", "/nonexistent", "--time", "1"}, "gps"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    RunResult r = runHal(c.args);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // One line, with each file the loader tried and its reason in its own
    // words, without --log-level; the loader's log line itself stays hidden.
    EXPECT_EQ(r.err, std::string("kestrel-hal: cannot load the ") + c.id +
                         " module: no module file found (tried /nonexistent/" + c.id +
                         ".kestrelm.so, /nonexistent/" + c.id + ".default.so): load: no module for id=" +
                         c.id + " in /nonexistent\n");
  }
  // With --log-level error the loader's reason is shown.
  RunResult shown = runHal({"--log-level", "error", "--module-dir", "/nonexistent", "lights", "x"});
  EXPECT_NE(shown.err.find("no module for id=lights in /nonexistent"), std::string::npos) << shown.err;
}

// The installed tree a program of ours runs from: above its bin/.
std::string treeOf(const char* program) {
  char real[PATH_MAX];
  if (realpath(program, real) == nullptr) return "";
  std::string path = real;
  return path.substr(0, path.rfind('/', path.rfind('/') - 1));
}

TEST(HalCli, TheBoardPropertiesChooseTheModuleFileAndAFailureNamesEachFileTried) {
  kestrel_test::LogRecorder log;
  // No module is built for another board (a name misspelt): the loader
  // finds no file, and the line names every file it looked for, the board's
  // variants in the properties' order, then the default.
  const std::string hw = treeOf(KESTREL_HAL_PATH) + "/system/lib/hw/";
  struct Case {
    std::vector<std::string> props;
    std::string tried;
  };
  const Case kCases[] = {
      {{"ro.hardware=kestrel"}, hw + "lights.kestrel.so, " + hw + "lights.default.so"},
      {{"ro.hardware=otherboard", "ro.arch=arm"},
       hw + "lights.otherboard.so, " + hw + "lights.arm.so, " + hw + "lights.default.so"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tried);
    std::vector<std::string> args;
    for (const std::string& p : c.props) args.insert(args.end(), {"--prop", p});
    args.insert(args.end(), {"lights", "keyboard"});
    RunResult r = runHal(args);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kestrel-hal: cannot load the lights module: no module file found (tried " +
                              c.tried + "): ",
                          0),
              0u)
        << r.err;
  }
}

// Off the board the sensors module finds no accelerometer: the line says
// what the system shows (here, whatever this machine's /dev/input holds)
// and the module's reason, or where its log is when it logged none.
TEST(HalCli, SensorsOffTheBoardSayWhatTheSystemShowsAndWhereTheModuleLogs) {
  kestrel_test::LogRecorder log;
  RunResult r = runHal({"sensors", "--count", "1"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 1);
  const std::string head = "kestrel-hal: sensors: cannot activate sensor 0 (result -1): ";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  const std::string why = r.err.substr(head.size());
  EXPECT_TRUE(why.rfind("/dev/input: ", 0) == 0 ||
              why.rfind("no input device named KESTRELSensor in /dev/input", 0) == 0)
      << why;
  const bool pointer =
      why.find("; see the sensors module's log, tag Sensors (--log-level debug)\n") != std::string::npos;
  const bool moduleWords =
      why.find(": couldn't find 'KESTRELSensor' input device\n") != std::string::npos;
  EXPECT_TRUE(pointer || moduleWords) << why;
}

TEST(HalCli, VersionNamesTheProgramAndItsRelease) {
  kestrel_test::LogRecorder log;
  RunResult r = runHal({"--version"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("kestrel-hal (kestrelm) ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.err, "");
}

// --- on the board, as a user starts it there -------------------------------

// `command` (a shell command line) run on a board made by kestrel-sim with
// `options`, as a user runs it there.
RunResult onBoard(std::vector<std::string> options, const std::string& command,
                  testbed::Millis timeout = std::chrono::seconds(30)) {
  std::vector<std::string> args = {KESTREL_SIM_PATH};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", "sh", "-c", command});
  std::unique_ptr<Process> p = Process::start(args, Process::environmentOffBoard());
  if (!p) return RunResult{};
  return p->wait(timeout);
}

const std::string kHal = KESTREL_HAL_PATH;

// What the module said it dropped of `what` ("fixes", "sentences"), in
// its own log lines (--log-level error): kestrel-hal's closing line names
// only the first few of the module's errors.
int dropped(const std::string& err, const std::string& what) {
  int total = 0;
  const std::string head = " E libkestrel-gps: host callbacks too slow: dropped ";
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(head);
    if (at != std::string::npos && line.find(" undelivered " + what) != std::string::npos) {
      total += atoi(line.c_str() + at + head.size());
    }
  }
  return total;
}

// The count before `what` in the end line ("25 fixes").
int endCount(const std::string& out, const std::string& what) {
  const size_t end = out.rfind("\nend: ");
  const size_t at = out.find(" " + what, end);
  if (end == std::string::npos || at == std::string::npos) return -1;
  const size_t start = out.rfind(' ', at - 1);
  return atoi(out.c_str() + start + 1);
}

TEST(HalCli, GpsOnAReplayedCaptureEndsWhenTheReceiverHangsUp) {
  kestrel_test::LogRecorder log;
  // The whole capture, read to its end and then the receiver's hang-up:
  // back to back, and at ten times its pace. Back to back, a host slower
  // than the module's reader (a busy machine) may miss events the module
  // could not hold; then kestrel-hal says what the module dropped, and
  // every fix and sentence is either printed or told as dropped.
  for (const char* speed : {"0", "10"}) {
    SCOPED_TRACE(speed);
    RunResult r =
        onBoard({"--nmea", KESTREL_DEMO_CAPTURE, "--nmea-speed", speed}, kHal + " gps --log-level error");
    ASSERT_TRUE(r.exited()) << "still running: " << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nstatus session-end\nend: receiver stream ended; "), std::string::npos)
        << r.out;
    EXPECT_EQ(endCount(r.out, "fixes") + dropped(r.err, "fixes"), 25) << r.out << r.err;
    EXPECT_EQ(endCount(r.out, "sentences") + dropped(r.err, "sentences"), 91) << r.out << r.err;
    EXPECT_NE(r.err.find("GPS receiver: 6061 of 6061 bytes delivered; hung up after the capture\n"),
              std::string::npos)
        << r.err;
  }
}

// The recipes of the docs run the board's programs by their bare names:
// kestrel-sim's PATH has the installed tree's bin (the development
// kestrel-hal, which takes --log-level), system/bin and system/xbin before
// the user's own.
TEST(HalCli, TheBoardsProgramsRunByTheirBareNames) {
  kestrel_test::LogRecorder log;
  const std::string tree = treeOf(KESTREL_SIM_PATH);
  const char* userPath = getenv("PATH");
  RunResult r = onBoard({"--quiet"}, "printf '%s\\n' \"$PATH\"; "
                                     "for p in kestrel-hal i2c-nvstash tiltwatch; do command -v $p; done");
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tree + "/bin:" + tree + "/system/bin:" + tree + "/system/xbin:" +
                       (userPath != nullptr && *userPath != '\0' ? userPath : "/bin:/usr/bin") + "\n" +
                       tree + "/bin/kestrel-hal\n" + tree + "/system/bin/i2c-nvstash\n" + tree +
                       "/system/bin/tiltwatch\n");
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case kCases[] = {
      {{"--quiet", "--", "i2c-nvstash", "-v"}, "", "nvstash v 0.4\n"},
      {{"--quiet", "--tilt", "left", "--", "tiltwatch", "2"}, "left\n", ""},
      {{"--quiet", "--cmdline", "backlight_pwm=yes", "--", "kestrel-hal", "lights", "backlight", "128",
        "--log-level", "error"},
       "module lights: Kestrel lights Module (Corvane)\nopen backlight: ok\n"
       "set backlight #FF808080 (brightness 128): result 4, duty 491\n",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[c.args.size() > 4 ? 4 : 2]);
    std::vector<std::string> args = {KESTREL_SIM_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::unique_ptr<Process> p = Process::start(args, Process::environmentOffBoard());
    ASSERT_TRUE(p);
    const RunResult run = p->wait(std::chrono::seconds(30));
    ASSERT_TRUE(run.exited()) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Re-dated, the capture's fixes come with today's date: the first falls on
// the moment kestrel-hal opened the receiver, to the second, and the next
// a second later, at the capture's own pace.
TEST(HalCli, GpsOnACaptureReDatedToThePresent) {
  kestrel_test::LogRecorder log;
  const auto wallSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = wallSeconds();
  RunResult r = onBoard({"--quiet", "--nmea", KESTREL_DEMO_CAPTURE, "--nmea-now"},
                        kHal + " gps --json --count 2");
  const long long after = wallSeconds();
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<long long> fixes;  // seconds since 1970 of each fix with a position
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const bool positioned = line.find("\"event\":\"fix\"") != std::string::npos &&
                            line.find("\"latitude\"") != std::string::npos;
    if (!positioned) continue;
    const size_t at = line.find("\"timestamp\":");
    ASSERT_NE(at, std::string::npos) << line;
    fixes.push_back(atoll(line.c_str() + at + 12) / 1000);
  }
  ASSERT_EQ(fixes.size(), 2u) << r.out;
  EXPECT_GE(fixes[0], before - 1);
  EXPECT_LE(fixes[0], after);
  EXPECT_EQ(fixes[1] - fixes[0], 1) << "the capture's step, moved by as much";
}

// The recipe of the README: the service in the background of the terminal
// gpsd's clients run in. Past the line naming the port nothing is printed
// (not by kestrel-hal, not by kestrel-sim with --quiet); SIGTERM (kill %1)
// ends it with status 0; and the looped capture's time, re-dated to the
// present, only goes on.
TEST(HalCli, ServingGpsdsClientsPrintsThePortLineOnlyAndTimeGoesOnAcrossTheLoop) {
  kestrel_test::LogRecorder log;
  std::unique_ptr<Process> run = Process::start(
      {KESTREL_SIM_PATH, "--quiet", "--nmea", KESTREL_DEMO_CAPTURE, "--nmea-speed", "10",
       "--nmea-loop", "--nmea-now", "--", kHal, "gps", "--gpsd-listen", "0"},
      Process::environmentOffBoard());
  ASSERT_TRUE(run);
  const std::string listening = "kestrel-hal: gps: gpsd clients can connect to 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run->err().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string line = run->err();
  ASSERT_EQ(line.rfind(listening, 0), 0u) << line;
  const std::string port = std::to_string(atoi(line.c_str() + listening.size()));

  // A pass of the capture is 25 TPVs and 31 SKYs: 70 lines reach into the
  // next pass.
  std::unique_ptr<Process> pipe = Process::start(
      {"/usr/bin/gpspipe", "-w", "-n", "70", "127.0.0.1:" + port}, Process::environmentOffBoard());
  ASSERT_TRUE(pipe);
  const RunResult got = pipe->wait(std::chrono::seconds(40));
  ASSERT_TRUE(got.exited()) << got.err;
  EXPECT_EQ(got.status, 0) << got.err;
  std::vector<std::string> times;
  for (size_t at = 0; (at = got.out.find("\"class\":\"TPV\"", at)) != std::string::npos; ++at) {
    const size_t t = got.out.find("\"time\":\"", at);
    const size_t end = got.out.find('\n', at);
    if (t == std::string::npos || t > end) continue;  // the module's first, empty fix
    times.push_back(got.out.substr(t + 8, 24));
  }
  ASSERT_GE(times.size(), 26u) << got.out;
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << "time goes on";
  // Seconds since 1970 of a TPV's time.
  const auto seconds = [](const std::string& time) {
    tm t{};
    strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    return static_cast<long long>(timegm(&t));
  };
  EXPECT_GT(times.front(), "2014-12-31T03:07:43.000Z") << "re-dated to the present";
  EXPECT_GT(seconds(times.back()) - seconds(times.front()), 24) << "the second pass, moved on";

  run->kill(SIGTERM);
  const RunResult r = run->wait(std::chrono::seconds(20));
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, listening + port + "\n");
}

TEST(HalCli, AReaderThatLeavesEndsTheRunQuietlyAndInOrder) {
  kestrel_test::LogRecorder log;
  // head leaves while events stream in; kestrel-hal stops as on Ctrl-C
  // (the sensor switched off, the receiver stopped) and says nothing,
  // whether SIGPIPE was left to its default or ignored by whoever started it.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string command;
    long lines;
    bool sensor;  // the summary then shows the sensor switched off at the end
  };
  const std::string enableOff = "/event3/device/enable <- \"0\\x00\"\n";
  // The module line, the sensor's two, activate, set_delay, three samples.
  const std::string sensors = kHal + " sensors --rate 50 | head -8";
  const Case kCases[] = {
      {"sensors", {"--accel-rate", "50"}, sensors, 8, true},
      {"sensors, SIGPIPE ignored", {"--accel-rate", "50"}, "trap '' PIPE; " + sensors, 8, true},
      {"gps, SIGPIPE ignored", {"--nmea", KESTREL_DEMO_CAPTURE, "--nmea-loop"},
       "trap '' PIPE; " + kHal + " gps | head -8", 8, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = onBoard(c.options, c.command);
    ASSERT_TRUE(r.exited()) << "still running: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.lines) << r.out;
    EXPECT_EQ(r.err.find("kestrel-hal:"), std::string::npos) << r.err;
    if (c.sensor) {
      EXPECT_NE(r.out.find("\naccel sensor 0 "), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(enableOff), std::string::npos) << r.err;
    }
  }
}

// A real part is never perfectly still: by default the board adds a count
// or two of noise, so samples keep coming. An exact still vector passes the
// input core once: the module delivers that sample, then waits for the next
// without spinning or logging, until the run ends.
TEST(HalCli, SensorsOnANoisyAndOnAPerfectlyStillDevice) {
  kestrel_test::LogRecorder log;
  auto samples = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = 0; (at = out.find("accel sensor 0 ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const RunResult noisy = onBoard({"--quiet", "--accel-rate", "100"}, kHal + " sensors --count 5");
  ASSERT_TRUE(noisy.exited()) << "still running: " << noisy.err;
  EXPECT_EQ(noisy.status, 0) << noisy.err;
  EXPECT_EQ(samples(noisy.out), 5u) << noisy.out;

  // 50 samples a second: after the first, a second more of the same
  // vector passes nothing on. Then Ctrl-C ends kestrel-hal as usual. (The
  // output file exists before the watch begins: the background run's
  // redirection may come after the first grep.)
  const std::string watch =
      ": > out; " + kHal + " sensors --count 3 > out & "
             "until grep -q 'accel sensor 0' out; do sleep 0.05; done; sleep 1; "
             "kill -INT $!; wait $!; echo \"status $?\"; cat out";
  const RunResult still = onBoard({"--quiet", "--accel-noise", "0", "--accel-rate", "50"},
                                  "cd \"$(mktemp -d)\" || exit 1; " + watch);
  ASSERT_TRUE(still.exited()) << "still running: " << still.err;
  EXPECT_EQ(samples(still.out), 1u) << still.out;
  EXPECT_NE(still.out.find(" x 0.0000 y 0.0000 z 9.8067\n"), std::string::npos) << still.out;
  EXPECT_EQ(still.out.find("status 0\n"), 0u) << still.out;
  // Nothing was said about the silence; at the end, that the module's poll
  // never came back (the HAL's poll returns only with events).
  EXPECT_EQ(still.err,
            "kestrel-hal: sensors: the poll is still waiting for events; leaving without closing "
            "the device\n");
}

// The README's evtest recipe: the sensor switched on by hand, then evtest
// shows its events until the run ends.
TEST(HalCli, TheReadmesEvtestRecipeShowsEvents) {
  const RunResult r =
      onBoard({"--quiet", "--timeout", "2"},
              "echo 1 > /sys/class/input/event3/device/enable; evtest /dev/input/event3");
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_NE(r.out.find("Input device name: \"KESTRELSensor\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("type 3 (EV_ABS), code 2 (ABS_Z), value 25"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-------------- SYN_REPORT ------------\n"), std::string::npos) << r.out;
}

TEST(HalCli, OutputThatCannotBeWrittenIsOneLineAndStatusOne) {
  kestrel_test::LogRecorder log;
  struct Case {
    std::vector<std::string> options;
    std::string command;
  };
  const Case kCases[] = {
      {{}, kHal + " --help"},
      {{"--nmea", KESTREL_DEMO_CAPTURE, "--nmea-speed", "0"}, kHal + " gps"},
      {{}, kHal + " sensors --count 3"},
      {{"--cmdline", "backlight_pwm=yes"}, kHal + " lights backlight 1 2 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> options = c.options;
    options.push_back("--quiet");
    RunResult r = onBoard(options, c.command + " > /dev/full");
    ASSERT_TRUE(r.exited()) << "still running: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrel-hal: cannot write to standard output: No space left on device\n");
  }
}

}  // namespace
