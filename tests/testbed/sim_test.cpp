// kestrel-sim end to end, started the way a user starts it: without the
// board's preloads in its environment.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "tests/testbed/sim_support.h"

namespace {

using sim_test::runOnATerminal;
using sim_test::sim;
using sim_test::tempPath;
using testbed::Process;

TEST(KestrelSim, ShowsTheBoardToAShellCommand) {
  const auto r = sim({"--modules-loaded", "--cmdline", "console=ttyS0 backlight_pwm=yes", "--",
                      "sh", "-c",
                      "ls /dev/input /sys/devices/platform/pwm-ctrl /system/lib/modules; "
                      "cat /proc/cmdline; cat /proc/bus/i2c; test -c /dev/i2c-1 && "
                      "test -c /dev/i2c-2 && test -c /dev/ttyGPS && echo nodes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "/dev/input:\nevent3\n\n"
            "/sys/devices/platform/pwm-ctrl:\nduty0\nenable0\nfreq0\n\n"
            "/system/lib/modules:\npwm-ctrl.ko\npwm-tessel.ko\n"
            "console=ttyS0 backlight_pwm=yes\n"
            "i2c-1\ti2c       \tkestrelm i2c bus 1\tI2C adapter\n"
            "i2c-2\ti2c       \tkestrelm i2c bus 2\tI2C adapter\n"
            "nodes\n");
  EXPECT_NE(r.err.find("kestrel-sim: what the board saw"), std::string::npos);
}

TEST(KestrelSim, ExitsWithTheCommandsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"exit status", {"--quiet", "--", "sh", "-c", "exit 3"}, 3},
      {"killed by a signal", {"--quiet", "--", "sh", "-c", "kill -TERM $$"}, 128 + 15},
      {"command not found", {"--quiet", "--", "/nonexistent/program"}, 127},
      {"bad option", {"--tilt", "sideways", "--", "true"}, 125},
      {"no command", {"--quiet"}, 125},
      {"past its time limit", {"--quiet", "--timeout", "1", "--", "sleep", "30"}, 124},
      {"deaf to SIGTERM past its time limit",
       {"--quiet", "--timeout", "1", "--", "sh", "-c", "trap '' TERM; exec sleep 30"}, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sim(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

TEST(KestrelSim, HelpDocumentsEveryOption) {
  const auto r = sim({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* option :
       {"--cmdline", "--refuse-module", "--modules-loaded", "--gps-device", "--nmea ",
        "--nmea-speed", "--nmea-loop", "--nmea-keep-open", "--accel ", "--accel-file",
        "--accel-rate", "--evemu", "--tilt ", "--tilt-type", "--tilt-bus", "--eeprom ",
        "--eeprom-bus", "--write-cycle", "--i2c-dir", "--i2c-nostart", "--timeout", "--quiet",
        "-h, --help", "--version"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  const auto shortHelp = sim({"-h"});
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, r.out);
  const auto version = sim({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kestrel-sim (kestrelm) ", 0), 0u) << version.out;
  EXPECT_EQ(version.err, "");
}

TEST(KestrelSim, EepromContentsMeetAgainInALaterRun) {
  const std::string file = tempPath("eeprom.bin");
  auto r = sim({"--eeprom", file, "--", SIM_PROBE_PATH, "eeprom-write", "/dev/i2c-1", "0x40",
                "kestrel"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32768);
  r = sim({"--quiet", "--eeprom", file, "--", SIM_PROBE_PATH, "eeprom-read", "/dev/i2c-1",
           "0x3e", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\xff\xff" "kestrel\xff");
  // Without the file the chip starts erased.
  r = sim({"--quiet", "--", SIM_PROBE_PATH, "eeprom-read", "/dev/i2c-1", "0x40", "2"});
  EXPECT_EQ(r.out, "\xff\xff");
}

TEST(KestrelSim, NostartIsTakenOnlyByAnAdapterThatOffersIt) {
  const std::string file = tempPath("nostart.bin");
  auto r = sim({"--quiet", "--eeprom", file, "--", SIM_PROBE_PATH, "eeprom-write-nostart",
                "/dev/i2c-1", "0x40", "refused"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "I2C_RDWR: Operation not supported\n");
  r = sim({"--quiet", "--eeprom", file, "--i2c-nostart", "1", "--", SIM_PROBE_PATH,
           "eeprom-write-nostart", "/dev/i2c-1", "0x40", "joined"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = sim({"--quiet", "--eeprom", file, "--", SIM_PROBE_PATH, "eeprom-read", "/dev/i2c-1",
           "0x40", "7"});
  EXPECT_EQ(r.out, "joined\xff");
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The EEPROM's file is its 32 KiB or nothing: a file of any other size is
// no image of the chip (a README, a note), and is refused before anything
// starts and left as it was. An empty one starts the chip erased.
TEST(KestrelSim, AnEepromFileOfAnotherSizeIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"a text file", 24604}, {"a note", 5}, {"one byte short", 32767}, {"one byte over", 32769},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tempPath("sized.bin");
    std::string text;
    for (size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    std::ofstream(file, std::ios::binary) << text;
    const auto r = sim({"--eeprom", file, "--", "echo", "ran"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "") << "the command ran";
    EXPECT_EQ(r.err, "kestrel-sim: --eeprom " + file + ": is " + std::to_string(c.size) +
                         " bytes, not the EEPROM's 32768 (32 KiB); an empty or missing file starts "
                         "the chip erased\n");
    EXPECT_EQ(contents(file), text);
    EXPECT_FALSE(exists(file + ".lock"));
  }
  const std::string empty = tempPath("empty.bin");
  std::ofstream(empty, std::ios::binary).flush();
  const auto r = sim({"--quiet", "--eeprom", empty, "--", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents(empty), std::string(32768, '\xff'));
}

// One run at a time may keep the EEPROM in a file: a second is refused at
// once, naming the file, also when it names it through a symbolic link; the
// first run's write-back is what the file holds afterwards, and it leaves
// neither its lock nor a temporary file behind.
TEST(KestrelSim, ASecondRunOnTheSameEepromFileIsRefusedAtOnce) {
  const std::string file = tempPath("shared.bin");
  const std::string link = tempPath("shared-link.bin");
  std::ofstream(file, std::ios::binary).flush();
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  auto first = Process::start({KESTREL_SIM_PATH, "--quiet", "--eeprom", link, "--", "sh", "-c",
                               std::string(SIM_PROBE_PATH) +
                                   " eeprom-write /dev/i2c-1 0x40 first && echo held && cat > /dev/null"},
                              Process::environmentOffBoard());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->waitForOutput("held", testbed::Millis(20000))) << first->err();
  const std::string pid = std::to_string(first->pid());
  char real[PATH_MAX];
  ASSERT_NE(realpath(file.c_str(), real), nullptr);
  const std::string lock = std::string(real) + ".lock";
  for (const std::string& name : {file, link}) {
    SCOPED_TRACE(name);
    const auto second = sim({"--eeprom", name, "--", "echo", "ran"});
    EXPECT_EQ(second.status, 125);
    EXPECT_EQ(second.out, "") << "the command ran";
    EXPECT_EQ(second.err, "kestrel-sim: --eeprom " + name +
                              ": is in use by another kestrel-sim run (pid " + pid +
                              "), which holds " + lock + "\n");
  }
  first->closeStdin();
  const testbed::RunResult ended = first->wait(testbed::Millis(20000));
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(contents(file).substr(0x40, 5), "first");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept, the file it names written";
  EXPECT_FALSE(exists(lock));
  DIR* dir = opendir(testing::TempDir().c_str());
  ASSERT_NE(dir, nullptr);
  const std::string base = file.substr(file.rfind('/') + 1) + ".";
  while (const dirent* entry = readdir(dir)) {
    EXPECT_NE(std::string(entry->d_name).rfind(base, 0), 0u) << "left behind: " << entry->d_name;
  }
  closedir(dir);
  // Free again.
  const auto again = sim({"--quiet", "--eeprom", file, "--", SIM_PROBE_PATH, "eeprom-read",
                          "/dev/i2c-1", "0x40", "5"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "first");
}

TEST(KestrelSim, ReplaysACaptureBurstByBurst) {
  const std::string capture = tempPath("capture.nmea");
  std::string text = "# recorded by hand\n";
  for (int s = 0; s < 20; ++s) {
    char line[96];
    snprintf(line, sizeof line, "$GPGGA,1200%02d.000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,*00\n", s);
    text += line;
    text += "$GPGSA,A,3,04,05,,,,,,,,,,,2.5,1.3,2.1*39\n";
  }
  std::ofstream(capture) << text;
  // Twenty bursts a second apart, ten times faster: about one every 100 ms.
  const auto r = sim({"--quiet", "--nmea", capture, "--nmea-speed", "10", "--", SIM_PROBE_PATH,
                      "tty-lines", "/dev/ttyGPS", "700"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t bursts = 0;
  for (size_t pos = 0; (pos = r.out.find("$GPGGA,1200", pos)) != std::string::npos; ++pos) {
    ++bursts;
  }
  EXPECT_GE(bursts, 3u) << r.out;
  EXPECT_LE(bursts, 12u) << "paced, not all at once: " << r.out;
  EXPECT_NE(r.out.find("*00\r\n$GPGSA"), std::string::npos) << "lines end in CR LF";
  EXPECT_EQ(r.out.find('#'), std::string::npos) << "comments are not sent";
}

TEST(KestrelSim, FeedsTheAccelerometerOnlyWhileEnabled) {
  // The part's noise, a count or two either way by default, keeps the
  // samples coming.
  auto r = sim({"--accel", "10,-20,256", "--", SIM_PROBE_PATH, "accel", "20000000", "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  int samples = 0, x = 0, y = 0, z = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "samples %d first %d %d %d", &samples, &x, &y, &z), 4) << r.out;
  EXPECT_GE(samples, 8);  // 25 at 50 Hz, less on a busy machine
  EXPECT_NEAR(x, 10, 2);
  EXPECT_NEAR(y, -20, 2);
  EXPECT_NEAR(z, 256, 2);
  // Without noise the values are exact, and the input core passes the
  // still vector on once.
  r = sim({"--accel", "10,-20,256", "--accel-noise", "0", "--", SIM_PROBE_PATH, "accel",
           "20000000", "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(sscanf(r.out.c_str(), "samples %d first %d %d %d", &samples, &x, &y, &z), 4) << r.out;
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, -20);
  EXPECT_EQ(z, 256);
  EXPECT_NE(r.err.find("accelerometer: "), std::string::npos) << r.err;
  r = sim({"--", "sleep", "0.3"});
  EXPECT_NE(r.err.find("accelerometer: 0 samples sent"), std::string::npos) << r.err;
}

TEST(KestrelSim, SummaryNamesModuleCallsAttributeWritesAndTransfers) {
  auto r = sim({"--", SIM_PROBE_PATH, "modules"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"init_module pwm_tessel: ok", "init_module pwm_ctrl: ok",
                           "delete_module pwm_tessel: ok",
                           "/sys/devices/platform/pwm-ctrl/duty0 <- \"5\\n\""}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  r = sim({"--refuse-module", "pwm-ctrl", "--", SIM_PROBE_PATH, "modules"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("init_module pwm_ctrl: Operation not permitted"), std::string::npos)
      << r.err;
  r = sim({"--quiet", "--refuse-module", "pwm_ctrl", "--", SIM_PROBE_PATH, "modules"});
  EXPECT_EQ(r.status, 2) << "the kernel's spelling refuses the same module";
  r = sim({"--", SIM_PROBE_PATH, "eeprom-read", "/dev/i2c-1", "0", "4"});
  EXPECT_NE(r.err.find("I2C bus 1: 1 request, 0 failed"), std::string::npos) << r.err;
}

TEST(KestrelSim, SummaryTellsAcknowledgePollsFromFailedTransfers) {
  // A read right after a write finds the chip in its (long) write cycle:
  // that is how a program polls for the acknowledge, not a failure. A read
  // from an address where nothing answers is one.
  const std::string probe = SIM_PROBE_PATH;
  const auto r = sim({"--write-cycle", "10000", "--", "sh", "-c",
                      probe + " eeprom-write /dev/i2c-1 0x40 abc && ! " + probe +
                          " eeprom-read /dev/i2c-1 0x40 3 && ! i2cget -y 1 0x51 2>/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" requests, 1 failed; 1 acknowledge poll while the chip was busy\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("    I2C_RDWR 0x50 w[00 40] 0x50 r[00 00 00] -> -1 (No such device or "
                       "address; the chip was busy)\n"),
            std::string::npos)
      << r.err;
}

// --- the command's start --------------------------------------------------

TEST(KestrelSim, StartsTheCommandWithDefaultSignalsAndNoneBlocked) {
  // Whatever this process and the board's libraries do with signals (this
  // test ignores SIGPIPE; here SIGUSR1 is blocked too), and even when
  // kestrel-sim itself starts with every signal ignored, the C library's
  // own two included (as from nohup and some service managers), the
  // command starts as from a shell.
  signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
  };
  const Case cases[] = {
      {"started by this test", {}},
      {"started with every signal ignored", {SIM_PROBE_PATH, "ignoring-all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.launcher;
    args.insert(args.end(), {KESTREL_SIM_PATH, "--quiet", "--", SIM_PROBE_PATH, "signals"});
    auto p = Process::start(args, Process::environmentOffBoard());
    ASSERT_TRUE(p);
    const auto r = p->wait(testbed::Millis(20000));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ignored: none\nblocked: none\nSigBlk:\t0000000000000000\n"
                     "SigIgn:\t0000000000000000\n");
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// --- the terminal ----------------------------------------------------------

TEST(KestrelSim, GivesTheTerminalToTheCommandsGroupAndTakesItBack) {
  // The command is in the group that the board's init leads in
  // kestrel-sim's session (the terminal stays its controlling one, which
  // i2c-nvstash -w asks on), the terminal's foreground group while it runs;
  // the shell's job has the terminal again afterwards. In a pipeline, whose
  // other commands may read the terminal (a pager), the command stays in
  // the job's group, whose leader is outside the board.
  const std::string sim = std::string(KESTREL_SIM_PATH) + " --quiet -- ";
  const std::string probe = SIM_PROBE_PATH;
  const auto run = runOnATerminal(sim + probe + " terminal; " + probe + " terminal; " + sim +
                                  probe + " terminal | cat");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "init's group, foreground, parent's session\n"
            "parent's group, foreground, parent's session\n"
            "outer group, foreground, parent's session\n");
}

TEST(KestrelSim, APipeReaderThatLeavesEndsTheCommand) {
  // tiltwatch prints a word every 2 s; head takes two and leaves, and the
  // third word ends the loop: quietly, by SIGPIPE, as a shell expects.
  const std::string tiltwatch = testbed::Board::systemPath("bin/tiltwatch");
  const auto r = sim({"--quiet", "--tilt", "left", "--", "sh", "-c", tiltwatch + " 2 loop | head -2"},
                     testbed::Millis(15000));
  ASSERT_TRUE(r.exited()) << "still running after 15 s";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "left\nleft\n");
  EXPECT_EQ(r.err, "");
}

TEST(KestrelSim, AStopFromTheTerminalStopsTheJobAndFgContinuesIt) {
  // A shell with job control (set -m) runs kestrel-sim as a job. The
  // command stops, from Ctrl-Z typed on the terminal (to the terminal's
  // foreground group, the board's) or by itself as Ctrl-Z would stop it;
  // the shell must see its job stopped (not hang waiting for it) and
  // continue it with fg, the command then going on where it was.
  struct Case {
    const char* name;
    const char* probe;
    std::vector<std::pair<std::string, std::string>> typing;
    const char* goneOn;  // what the command prints once continued
  };
  const Case cases[] = {
      {"Ctrl-Z typed", "read-line", {{"waiting\n", "\x1a"}, {"job stopped: ", "typed\n"}},
       "read: typed\n"},
      {"the command stopping itself", "stop-self", {}, "resumed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runOnATerminal("set -m; " + std::string(KESTREL_SIM_PATH) + " --quiet -- " +
                                        SIM_PROBE_PATH + " " + c.probe +
                                        "; echo \"job stopped: $?\"; fg > /dev/null; "
                                        "echo \"job ended: $?\"",
                                    c.typing);
    EXPECT_EQ(run.status, 0);
    const size_t stopped = run.out.find("job stopped: ");
    const size_t resumed = run.out.find(c.goneOn);
    ASSERT_NE(stopped, std::string::npos) << run.out;
    ASSERT_NE(resumed, std::string::npos) << run.out;
    EXPECT_GT(resumed, stopped) << run.out;
    EXPECT_NE(run.out.find("job ended: 0\n"), std::string::npos) << run.out;
  }
}

// --- the GPS receiver's replay ---------------------------------------------

// A GGA sentence of time `hhmmss`: a burst of its own in a capture, 40
// bytes on the wire (with CR LF).
std::string gga(const char* hhmmss) {
  return std::string("$GPGGA,") + hhmmss + ".000,,,,,0,00,,,M,,M,,*00\n";
}
constexpr size_t kGgaBytes = 40;

std::string captureFile(const std::string& name, const std::string& text) {
  const std::string path = tempPath(name);
  std::ofstream(path) << text;
  return path;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

TEST(KestrelSim, ReplayStartsWhenTheReceiverIsOpenedAndHangsUpWhenItIsRead) {
  std::string text;
  for (const char* t : {"120000", "120001", "120002", "120003", "120004", "120005"}) text += gga(t);
  const std::string capture = captureFile("six.nmea", text);
  const std::string total = std::to_string(6 * kGgaBytes);
  // Opened a second after the start: nothing is sent before, so all six
  // arrive, each as soon as the one before was read; then the line ends.
  auto r = sim({"--nmea", capture, "--nmea-speed", "0", "--", "sh", "-c",
                std::string("sleep 1; exec ") + SIM_PROBE_PATH + " tty-read /dev/ttyGPS 10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "$GPGGA,"), 6u) << r.out;
  EXPECT_NE(r.out.find("[line ended]"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("GPS receiver: " + total + " of " + total +
                       " bytes delivered; hung up after the capture\n"),
            std::string::npos)
      << r.err;

  // Asked to, the line stays up: the reader sees its time out, not an end.
  r = sim({"--nmea", capture, "--nmea-speed", "0", "--nmea-keep-open", "--", SIM_PROBE_PATH,
           "tty-read", "/dev/ttyGPS", "700"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "$GPGGA,"), 6u) << r.out;
  EXPECT_EQ(r.out.find("[line ended]"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("GPS receiver: " + total + " of " + total + " bytes delivered\n"),
            std::string::npos)
      << r.err;
}

// RMC's date and time as one number that grows with time:
// yymmddhhmmss.sss read as digits; -1 when the sentence is not an RMC with
// both or its checksum is wrong.
double rmcMoment(const std::string& line) {
  if (line.compare(0, 7, "$GPRMC,") != 0) return -1;
  const size_t star = line.rfind('*');
  if (star == std::string::npos || star + 3 > line.size()) return -1;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  if (strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16) != sum) return -1;
  std::vector<std::string> fields;
  std::stringstream in(line.substr(0, star));
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  if (fields.size() < 10 || fields[9].size() != 6 || fields[1].empty()) return -1;
  const std::string& d = fields[9];
  return std::stod(d.substr(4, 2) + d.substr(2, 2) + d.substr(0, 2) + fields[1]);
}

TEST(KestrelSim, ALoopedCaptureMovesOnInTimeAcrossMidnightAndTheYearsEnd) {
  const std::string capture = captureFile(
      "new-year.nmea", "$GPRMC,235958.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A*71\n"
                       "$GPRMC,235959.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A*70\n");
  // Back to back: pass after pass, as fast as the reader takes them.
  const auto r = sim({"--quiet", "--nmea", capture, "--nmea-speed", "0", "--nmea-loop", "--",
                      SIM_PROBE_PATH, "tty-read", "/dev/ttyGPS", "1500"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<double> moments;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 7, "$GPRMC,") != 0) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const double m = rmcMoment(line);
    ASSERT_GE(m, 0) << "a valid RMC with its date and time: " << line;
    if (!moments.empty()) {
      ASSERT_GT(m, moments.back()) << "time goes on: " << line;
    }
    moments.push_back(m);
  }
  ASSERT_GE(moments.size(), 6u) << "three passes at least: " << r.out;
  // The second pass follows a second after the first, in the new year.
  EXPECT_EQ(moments[2], 150101000000.0);
  EXPECT_EQ(moments[3], 150101000001.0);
}

TEST(KestrelSim, SummaryCountsEveryByteThatWasNotDelivered) {
  std::string text;
  for (const char* t : {"120000", "120001", "120002", "120003"}) text += gga(t);
  const std::string capture = captureFile("four.nmea", text);
  const std::string total = std::to_string(4 * kGgaBytes);
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string line;
  };
  const Case cases[] = {
      {"never opened", {"true"}, "GPS receiver: never opened; " + total + " bytes not sent\n"},
      {"opened and never read",
       {SIM_PROBE_PATH, "tty-hold", "/dev/ttyGPS", "500"},
       "GPS receiver: 0 of " + total + " bytes delivered; not delivered: " +
           std::to_string(kGgaBytes) + " left unread, " + std::to_string(3 * kGgaBytes) +
           " not sent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--nmea", capture, "--nmea-speed", "0", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = sim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

TEST(KestrelSim, TimeThatGoesBackOrJumpsAheadReplaysAsAShortPause) {
  // A step back of eleven hours and one ahead of seventeen: at the
  // capture's pace they would stall the replay for most of a day.
  const std::string capture = captureFile(
      "jumps.nmea", gga("120000") + gga("120001") + gga("010000") + gga("010001") + gga("180000"));
  const auto started = std::chrono::steady_clock::now();
  const auto r = sim({"--nmea", capture, "--nmea-speed", "2", "--", SIM_PROBE_PATH, "tty-read",
                      "/dev/ttyGPS", "15000"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "$GPGGA,"), 5u) << r.out;
  EXPECT_NE(r.out.find("[line ended]"), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(r.err.find("kestrel-sim: " + capture +
                       ": the time goes back from 12:00:01 to 01:00:00 (burst 3): replayed as a "
                       "pause of 1 s\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kestrel-sim: " + capture +
                       ": the time jumps ahead from 01:00:01 to 18:00:00 (burst 5): replayed as "
                       "a pause of 1 s\n"),
            std::string::npos)
      << r.err;
}

// --- files checked before the command starts ------------------------------

TEST(KestrelSim, AFileThatCannotServeStopsItBeforeTheCommandRuns) {
  const std::string dir = testing::TempDir();
  const std::string empty = captureFile("empty.nmea", "");
  const std::string comments = captureFile("comments.nmea", "# recorded by hand\n");
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  const std::string random = captureFile("random.nmea", noise);
  const std::string noSamples = captureFile("samples.txt", "# none\n");
  // A file that is not a regular one, of the test's own: were it taken, the
  // write-back would replace nothing but it.
  const std::string fifo = tempPath("eeprom.fifo");
  mkfifo(fifo.c_str(), 0600);
  const std::string tooStrong = captureFile("strong.txt", "0 0 256\n0 513 0\n");
  struct Case {
    std::vector<std::string> options;
    std::string line;
  };
  const Case cases[] = {
      {{"--nmea", "/nonexistent/capture.log"},
       "--nmea /nonexistent/capture.log: No such file or directory"},
      {{"--nmea", dir}, "--nmea " + dir + ": is a directory"},
      {{"--nmea", empty}, "--nmea " + empty + ": is empty"},
      {{"--nmea", comments},
       "--nmea " + comments + ": holds no NMEA sentence (lines such as \"$GPGGA,...\")"},
      {{"--nmea", random},
       "--nmea " + random + ": holds no NMEA sentence (lines such as \"$GPGGA,...\")"},
      {{"--accel-file", dir}, "--accel-file " + dir + ": is a directory"},
      {{"--accel-file", noSamples}, "--accel-file " + noSamples + ": holds no samples"},
      {{"--accel-file", tooStrong},
       "--accel-file " + tooStrong + ":2: want three whole numbers \"X Y Z\", each -512 to 512"},
      {{"--eeprom", dir}, "--eeprom " + dir + ": is a directory"},
      {{"--eeprom", fifo}, "--eeprom " + fifo + ": is not a regular file"},
      {{"--eeprom", "/nonexistent/nv.bin"},
       "--eeprom /nonexistent/nv.bin: cannot be saved: no file can be made in /nonexistent: No "
       "such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--", "echo", "ran"});
    const auto r = sim(args);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "") << "the command ran";
    EXPECT_EQ(r.err, "kestrel-sim: " + c.line + "\n");
  }
}

}  // namespace
