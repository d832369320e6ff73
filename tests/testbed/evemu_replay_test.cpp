// kestrel-sim --evemu: evemu recordings read, checked and replayed into the
// accelerometer's input device as its driver's reports.
#include <fcntl.h>
#include <sys/time.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/sim/evemu_replay.h"
#include "testbed/testbed.h"

namespace {

using kestrel_sim::EvemuReport;
using std::chrono::microseconds;
using testbed::Process;
using testbed::RunResult;

// As evemu-record writes it, description and comments included.
constexpr char kRecording[] =
    "# EVEMU 1.3\n"
    "# Input device name: \"KESTRELSensor\"\n"
    "N: KESTRELSensor\n"
    "I: 0019 0000 0000 0000\n"
    "P: 40 00 00 00 00 00 00 00\n"
    "B: 03 07 00 00 00 00 00 00 00\n"
    "A: 00 -512 512 0 0 256\n"
    "################################\n"
    "#      Waiting for events      #\n"
    "################################\n"
    "E: 0.000001 0003 0000 0003\t# EV_ABS / ABS_X                3\n"
    "E: 0.000001 0003 0001 -007\t# EV_ABS / ABS_Y                -7\n"
    "E: 0.000001 0003 0002 0250\t# EV_ABS / ABS_Z                250\n"
    "E: 0.000001 0000 0000 0000\t# ------------ SYN_REPORT (0) ---------- +0ms\n"
    "E: 0.200001 0003 0000 -512\t# EV_ABS / ABS_X                -512\n"
    "E: 0.200001 0000 0000 0000\t# ------------ SYN_REPORT (0) ---------- +200ms\n"
    "E: 0.500001 0003 0002 0100\r\n"
    "E: 0.500001 0000 0000 0000\n";

// Holds the part of an input_event that a recording fixes. The time is left out because a replay
// stamps events anew, so expected lists can be written without it and the times are checked apart.
struct Event {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Event& o) const {
    return type == o.type && code == o.code && value == o.value;
  }
};

// gtest finds this by argument lookup, so it has to stay in the namespace of Event. The numbers
// come out in decimal: a report of -7 on ABS_Y shows as {3, 1, -7}.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

// Keeps the order of the events, since the tests compare whole lists and a SYN_REPORT out of place
// must show as a difference.
std::vector<Event> eventsOf(const std::vector<input_event>& events) {
  std::vector<Event> out;
  for (const input_event& e : events) out.push_back({e.type, e.code, e.value});
  return out;
}

std::string tempFile(const std::string& name, const std::string& content) {
  const std::string path = testing::TempDir() + "/evemu-test-" + name;
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the file before its path is handed to another process. Reusing a name overwrites the
  // earlier file.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(EvemuReplay, ReadsEvemuRecordsOutputReportByReport) {
  std::vector<EvemuReport> reports;
  std::string why;
  // Each of the recording's three SYN_REPORT lines ends a report, and the header and comment lines
  // add none. Type and code are hexadecimal, but the value is decimal in spite of its leading
  // zeros: 0250 is 250, and -007 is -7.
  ASSERT_TRUE(kestrel_sim::parseEvemu(kRecording, "rec", &reports, &why)) << why;
  ASSERT_EQ(reports.size(), 3u);
  // A gap counts from the report before, and the first report has none before it, so its recorded
  // time of 0.000001 s does not appear. The next ones are differences: 0.200001 - 0.000001 s gives
  // 200000 us, and 0.500001 - 0.200001 s gives 300000 us.
  EXPECT_EQ(reports[0].gap, microseconds(0));
  EXPECT_EQ(eventsOf(reports[0].events),
            (std::vector<Event>{{EV_ABS, ABS_X, 3}, {EV_ABS, ABS_Y, -7}, {EV_ABS, ABS_Z, 250},
                                {EV_SYN, SYN_REPORT, 0}}));
  EXPECT_EQ(reports[1].gap, microseconds(200000));
  EXPECT_EQ(eventsOf(reports[1].events),
            (std::vector<Event>{{EV_ABS, ABS_X, -512}, {EV_SYN, SYN_REPORT, 0}}));
  EXPECT_EQ(reports[2].gap, microseconds(300000));

  // Events after the last report still go out, as a last report.
  ASSERT_TRUE(kestrel_sim::parseEvemu("E: 1.000000 0000 0000 0000\nE: 1.250000 0003 0001 9\n",
                                      "rec", &reports, &why))
      << why;
  // The vector still held the three reports of the first parse, so a size of 2 also shows that
  // parsing replaces what was there. The first report is a lone SYN_REPORT at 1.0 s. The second is
  // closed by the end of the text, 250000 us later, and no SYN_REPORT is added to it.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].gap, microseconds(250000));
  EXPECT_EQ(eventsOf(reports[1].events), (std::vector<Event>{{EV_ABS, ABS_Y, 9}}));
}

TEST(EvemuReplay, RefusesLinesTheDeviceCannotHaveWritten) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Messages name the source and a line number that starts at 1 and counts every line, so the bad
  // X line after one N line is rec:2. 4294967296 is 2^32, which does not fit the event's 32-bit
  // value.
  const Case kCases[] = {
      {"no events", "# EVEMU 1.3\nN: KESTRELSensor\n", "rec holds no events"},
      {"empty file", "", "rec holds no events"},
      {"another kind of line", "N: x\nX: 1\n", "rec:2: not a line of an evemu recording"},
      {"time without microseconds", "E: 1 0003 0000 5\n", "rec:1: bad time"},
      {"time with three decimals", "E: 1.500 0003 0000 5\n", "rec:1: bad time"},
      {"negative time", "E: -1.000000 0003 0000 5\n", "rec:1: bad time"},
      {"type not hexadecimal", "E: 1.000000 00zz 0000 5\n", "rec:1: bad event type"},
      {"code missing", "E: 1.000000 0003\n", "rec:1: bad event code"},
      {"value out of 32 bits", "E: 1.000000 0003 0000 4294967296\n", "rec:1: bad value"},
      {"value with trailing text", "E: 1.000000 0003 0000 5x\n", "rec:1: bad value"},
      {"a key", "E: 1.000000 0001 0110 1\n",
       "rec:1: event 0001 0110 is not one the accelerometer reports"},
      {"another axis", "E: 1.000000 0003 0003 1\n", "rec:1: event 0003 0003 is not one"},
      {"the kernel's drop note", "E: 1.000000 0000 0003 0\n", "rec:1: event 0000 0003 is not one"},
      {"time going back", "E: 2.000000 0003 0000 1\nE: 1.999999 0000 0000 0\n",
       "rec:2: time goes back"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<EvemuReport> reports;
    std::string why;
    EXPECT_FALSE(kestrel_sim::parseEvemu(c.text, "rec", &reports, &why));
    // Compares only as many characters as the expected text has, so a case may give just the start
    // of a message. A shorter or empty message still fails.
    EXPECT_EQ(why.compare(0, strlen(c.message), c.message), 0) << why;
  }
}

TEST(EvemuReplay, BoundsTimesAndGapsSoThatTheReplaysClockCannotOverflow) {
  // The replay waits each report's gap on steady_clock's nanoseconds: a
  // gap of some 9.2e9 s would overflow it. Times are taken up to 2^32 - 1 s
  // and gaps between reports up to a day.
  const std::string report = " 0000 0000 0000\n";
  // An axis event without a SYN_REPORT after it, so the report it belongs to is closed by the end
  // of the text. It shows that the bound on gaps holds on that path too.
  const std::string axis = " 0003 0000 0005\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // nullptr: taken
  };
  // The day is met exactly by 86405 - 5 = 86400 s, and one microsecond more is refused. The
  // 9300000000 s case lies above 2^32 - 1 s, so it is turned down as a bad time before its gap is
  // looked at.
  const Case kCases[] = {
      {"the last time taken", "E: 4294967295.000000" + report, nullptr},
      {"the first time refused", "E: 4294967296.000000" + report, "rec:1: bad time"},
      {"a gap of a day", "E: 5.000000" + report + "E: 86405.000000" + report, nullptr},
      {"a gap of a day and a microsecond", "E: 5.000000" + report + "E: 86405.000001" + report,
       "rec:2: the time jumps ahead by more than a day since the previous report"},
      {"a gap that would overflow the clock",
       "E: 0.000000" + report + "E: 9300000000.000000" + report, "rec:2: bad time"},
      {"a last report a day and a microsecond later",
       "E: 5.000000" + report + "E: 86405.000001" + axis,
       "rec:2: the time jumps ahead by more than a day since the previous report"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<EvemuReport> reports;
    std::string why;
    // A null message means the text must be accepted, so the parser's result is compared with that
    // condition instead of a flag of its own in each case.
    EXPECT_EQ(kestrel_sim::parseEvemu(c.text, "rec", &reports, &why), c.message == nullptr) << why;
    if (c.message != nullptr) {
      EXPECT_EQ(why.compare(0, strlen(c.message), c.message), 0) << why;
    }
  }
  std::vector<EvemuReport> reports;
  std::string why;
  ASSERT_TRUE(kestrel_sim::parseEvemu("E: 5.000000" + report + "E: 86405.000000" + report, "rec",
                                      &reports, &why));
  EXPECT_EQ(reports[1].gap, std::chrono::hours(24));
}

// Reads whole events for up to `ms`, stopping after `want`.
std::vector<input_event> readEvents(int fd, size_t want, int ms) {
  // Returns what has arrived when the time is up, possibly nothing, so callers check the size
  // before they index.
  std::vector<input_event> events;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (events.size() < want && std::chrono::steady_clock::now() < end) {
    // Waiting in slices of 50 ms brings the loop back to its deadline even when nothing arrives.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    input_event e[8];
    const ssize_t r = read(fd, e, sizeof e);
    // evdev hands out whole events, so the byte count divides evenly. A failed read gives -1, adds
    // nothing and leads to another poll. One read takes up to 8 events, so the result can hold
    // more than the caller wanted.
    for (ssize_t i = 0; r > 0 && i < r / static_cast<ssize_t>(sizeof e[0]); ++i) events.push_back(e[i]);
  }
  return events;
}

TEST(EvemuReplay, SendsTheReportsOnlyWhileEnabledAtTheRecordedPace) {
  testbed::Board board;
  board.accelerometerInput();
  std::vector<EvemuReport> reports;
  std::string why;
  ASSERT_TRUE(kestrel_sim::parseEvemu(kRecording, "rec", &reports, &why)) << why;
  const int fd = open("/dev/input/event3", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  testbed::InputDevice& accel = board.input();
  // Declared after the board, so it is destroyed first, while the input device it feeds still
  // exists.
  kestrel_sim::EvemuFeeder replay(accel, board.hostPath(accel.sysfsDir()), reports);
  // The first report is due at once and the second after 200 ms, so a replay that ignored the
  // switch would show up within these 300 ms.
  EXPECT_TRUE(readEvents(fd, 1, 300).empty()) << "sent while the sensor was off";
  EXPECT_EQ(replay.reportsSent(), 0u);

  const int enable = open("/sys/class/input/event3/device/enable", O_WRONLY);
  ASSERT_GE(enable, 0);
  // Taken before the write that switches the sensor on. Taken after it, a quick first report could
  // carry an earlier time than this and fail the check below.
  timeval switchedOn{};
  gettimeofday(&switchedOn, nullptr);
  // Two bytes: the digit and the string's terminating NUL.
  ASSERT_EQ(write(enable, "1", 2), 2);
  close(enable);
  // The three reports hold 4 + 2 + 2 = 8 events. The recording lasts half a second, so the 5 s
  // only limit how long a failing run waits.
  const std::vector<input_event> events = readEvents(fd, 8, 5000);
  close(fd);
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(eventsOf(events),
            (std::vector<Event>{{EV_ABS, ABS_X, 3}, {EV_ABS, ABS_Y, -7}, {EV_ABS, ABS_Z, 250},
                                {EV_SYN, SYN_REPORT, 0}, {EV_ABS, ABS_X, -512},
                                {EV_SYN, SYN_REPORT, 0}, {EV_ABS, ABS_Z, 100},
                                {EV_SYN, SYN_REPORT, 0}}));
  // Stamped when sent, on the recording's timeline, which starts when the
  // sensor is switched on: never before the recorded time after that. A
  // late report does not delay the ones after it, so the second may come
  // less than its gap after a first that was late.
  auto us = [](const input_event& e) { return e.time.tv_sec * 1000000LL + e.time.tv_usec; };
  // In microseconds, like the lambda's result, so the recorded offsets can be compared directly.
  // events[5] and events[7] are the SYN_REPORTs that close the second and third reports, due
  // 200000 and 500000 us after the first.
  const long long on = switchedOn.tv_sec * 1000000LL + switchedOn.tv_usec;
  EXPECT_EQ(us(events[0]), us(events[3])) << "one time for a whole report";
  EXPECT_GE(us(events[0]), on);
  EXPECT_GE(us(events[5]) - on, 200000);
  EXPECT_GE(us(events[7]) - on, 500000);
  EXPECT_EQ(replay.reportsSent(), 3u);
}

// --- kestrel-sim ----------------------------------------------------------------

RunResult sim(std::vector<std::string> args) {
  args.insert(args.begin(), KESTREL_SIM_PATH);
  auto p = Process::start(args, Process::environmentOffBoard());
  if (!p) return RunResult{};
  return p->wait(testbed::Millis(20000));
}

TEST(EvemuReplay, KestrelSimReplaysARecordingThatEvemuRecordReadsBack) {
  ASSERT_EQ(access("/usr/bin/evemu-record", X_OK), 0) << "evemu-tools is missing: run scripts/setup";
  const std::string file = tempFile("replay.evemu", kRecording);
  const RunResult r =
      // The replay starts when the sensor is switched on, and evdev gives
      // a reader only what comes after its open: switch it on once
      // evemu-record has the device open, which its first line shows.
      sim({"--evemu", file, "--timeout", "2", "--", "sh", "-c",
           "d=$(mktemp -d) && mkfifo \"$d/out\" || exit 1; "
           "{ IFS= read -r line; rm -r \"$d\"; printf '%s\\n' \"$line\"; "
           "echo 1 > /sys/class/input/event3/device/enable; exec cat; } < \"$d/out\" & "
           "exec stdbuf -oL evemu-record /dev/input/event3 > \"$d/out\""});
  std::vector<std::string> lines;
  // The header comes before the events, so each event line has a newline in front of it. Stepping
  // pos by one moves past the newline just matched, and the search goes on to the next line.
  for (size_t pos = 0; (pos = r.out.find("\nE: ", pos)) != std::string::npos; ++pos) {
    const size_t start = pos + 1;
    // Skips "E: ", a time of eight characters such as 0.200001 and a space, 12 in all, and stops
    // at the tab before the comment. That leaves type, code and value. The times are dropped
    // because they vary from run to run, and the offset holds while the seconds have a single
    // digit.
    lines.push_back(r.out.substr(start + 12, r.out.find('\t', start) - start - 12));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"0003 0000 0003", "0003 0001 -007", "0003 0002 0250",
                                             "0000 0000 0000", "0003 0000 -512", "0000 0000 0000",
                                             "0003 0002 0100", "0000 0000 0000"}))
      << r.out;
  EXPECT_NE(r.err.find("accelerometer: 3 of 3 recorded reports sent"), std::string::npos) << r.err;

  const std::string bad = tempFile("bad.evemu", "E: 0.000000 0001 0110 1\n");
  const RunResult refused = sim({"--evemu", bad, "--", "true"});
  // The command given is true, which would exit with 0, so 125 comes from kestrel-sim itself
  // refusing to go on. The file's path takes the place that "rec" has in the parser's messages.
  EXPECT_EQ(refused.status, 125);
  EXPECT_NE(refused.err.find(bad + ":1: event 0001 0110 is not one the accelerometer reports"),
            std::string::npos)
      << refused.err;
  // The recording is a good one here, as the run above showed, so what is refused is its
  // combination with --accel.
  const RunResult both = sim({"--evemu", file, "--accel", "1,2,3", "--", "true"});
  EXPECT_EQ(both.status, 125);
  EXPECT_NE(both.err.find("--evemu replays recorded reports"), std::string::npos) << both.err;
}

}  // namespace
