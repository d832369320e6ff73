// Backlight configuration from the kernel command line, the PWM bring-up
// once per process, and the close that unloads the kernel modules.
#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/standin/standin.h"
#include "tests/lights/lights_fixture.h"

namespace lights_test {
namespace {

using Call = testbed::KernelModuleCall;
using Lines = std::vector<std::string>;

const Lines kInitLines = {"in: init_globals", "leaving  init_globals"};

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bring-up's attribute writes, and no others: the frequency, then the
// output on.
void expectControllerSetUp(const testbed::Board& board) {
  const auto writes = board.attributeWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].path, kFreq);
  EXPECT_EQ(writes[0].value, "1000\n");
  EXPECT_EQ(writes[1].path, kEnable);
  EXPECT_EQ(writes[1].value, "1\n");
}

// --- configuration -----------------------------------------------------------

struct ConfigCase {
  const char* name;
  std::string cmdline;  // the whole of /proc/cmdline
  const char* env;      // env_backlight afterwards; nullptr: null
  uint8_t enable;
  uint8_t invert;
  Lines lines;  // the debug lines of this open
};

// Read in this order in one process: a reading without the parameter keeps
// the value found before it, so each row depends on those above.
const ConfigCase kConfigCases[] = {
    {"yes in the middle", "console=ttyS0 backlight_pwm=yes quiet\n", "yes", 1, 0,
     {"console=ttyS0", "backlight_pwm=yes", "backlight_pwm : yes"}},
    {"yes at the end keeps the newline", "console=ttyS0 backlight_pwm=yes\n", "yes\n", 1, 0,
     {"console=ttyS0", "backlight_pwm=yes", "backlight_pwm : yes"}},
    {"invert", "backlight_pwm=invert\n", "invert\n", 1, 1, {"backlight_pwm=invert", "backlight_pwm : invert"}},
    {"inverted counts as invert", "backlight_pwm=inverted x\n", "inverted", 1, 1,
     {"backlight_pwm=inverted", "backlight_pwm : inverted"}},
    {"no", "backlight_pwm=no\n", "no\n", 0, 0, {"backlight_pwm=no", "backlight_pwm : no"}},
    {"capital Yes is not yes", "backlight_pwm=Yes\n", "Yes\n", 0, 0,
     {"backlight_pwm=Yes", "backlight_pwm : Yes"}},
    {"nothing counts as no", "backlight_pwm=nothing\n", "nothing\n", 0, 0,
     {"backlight_pwm=nothing", "backlight_pwm : nothing"}},
    {"two equals signs", "backlight_pwm==yes x\n", "yes", 1, 0,
     {"backlight_pwm==yes", "backlight_pwm : yes"}},
    {"value ends at the next equals sign", "backlight_pwm=invert=no x\n", "invert", 1, 1,
     {"backlight_pwm=invert=no", "backlight_pwm : invert"}},
    {"no parameter keeps the earlier value", "quiet  root=/dev/mmcblk0p2\n", "invert", 1, 1,
     {"quiet", "root=/dev/mmcblk0p2", "backlight_pwm : invert"}},
    {"empty command line keeps it too", "", "invert", 1, 1, {"backlight_pwm : invert"}},
    {"leading and repeated spaces", "   a    backlight_pwm=yes   b\n", "yes", 1, 0,
     {"a", "backlight_pwm=yes", "backlight_pwm : yes"}},
    {"the first parameter wins", "backlight_pwm=no backlight_pwm=invert\n", "no", 0, 0,
     {"backlight_pwm=no", "backlight_pwm : no"}},
    {"key as a prefix of the token", "backlight_pwmx=invert q\n", "invert", 1, 1,
     {"backlight_pwmx=invert", "backlight_pwm : invert"}},
    {"bare key clears the value", "a backlight_pwm b\n", nullptr, 0, 0, {"a", "backlight_pwm"}},
    {"no parameter keeps null", "console=ttyS0\n", nullptr, 0, 0, {"console=ttyS0"}},
    {"tab does not separate", "a\tbacklight_pwm=yes\n", nullptr, 0, 0, {"a\tbacklight_pwm=yes"}},
    {"value after a tab", "backlight_pwm=yes\tquiet\n", "yes\tquiet\n", 1, 0,
     {"backlight_pwm=yes\tquiet", "backlight_pwm : yes\tquiet"}},
    {"key with an empty value", "backlight_pwm= x\n", nullptr, 0, 0, {"backlight_pwm="}},
    {"key with only equals signs", "backlight_pwm=== x\n", nullptr, 0, 0, {"backlight_pwm==="}},
};

// Every open of "backlight" reads the command line again; keyboard is opened
// first so that the bring-up (once per process) stays out of the way.
TEST_F(LightsTest, BacklightOpenReadsTheCommandLineEachTime) {
  ASSERT_NE(lights(), nullptr);
  EXPECT_EQ(envBacklight(), nullptr);
  EXPECT_EQ(enableFlag(), 0);
  EXPECT_EQ(invertFlag(), 0);
  ASSERT_NE(open("keyboard"), nullptr);

  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.name);
    board.procFile("cmdline", c.cmdline);
    log.clear();
    ASSERT_NE(open("backlight"), nullptr);
    // Reading the text also proves it still lies in live storage (the
    // sanitizer build fails on a freed line).
    if (c.env)
      EXPECT_STREQ(envBacklight(), c.env);
    else
      EXPECT_EQ(envBacklight(), nullptr);
    EXPECT_EQ(enableFlag(), c.enable);
    EXPECT_EQ(invertFlag(), c.invert);
    EXPECT_EQ(debugLines(), c.lines);
  }
  EXPECT_TRUE(loads().empty());
}

// The line is read whole however long it is, with or without its newline.
TEST_F(LightsTest, BacklightOpenReadsALongCommandLine) {
  std::string filler;
  for (int i = 0; i < 12000; ++i) filler += "opt" + std::to_string(i) + "=on ";
  ASSERT_GT(filler.size(), 100000u);
  ASSERT_NE(open("keyboard"), nullptr);

  struct Case {
    const char* name;
    std::string content;
    const char* env;
    size_t tokens;  // logged before the value's line
    const char* valueLine;
  };
  const Case cases[] = {
      {"long, no final newline", filler + "backlight_pwm=invert", "invert", 12001,
       "backlight_pwm : invert"},
      {"long, with newline", filler + "backlight_pwm=yes\n", "yes\n", 12001,
       "backlight_pwm : yes"},
      {"short, no final newline", "backlight_pwm=invert", "invert", 1, "backlight_pwm : invert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.procFile("cmdline", c.content);
    log.clear();
    ASSERT_NE(open("backlight"), nullptr);
    ASSERT_NE(envBacklight(), nullptr);
    EXPECT_STREQ(envBacklight(), c.env);
    EXPECT_EQ(enableFlag(), 1);
    const Lines lines = debugLines();
    ASSERT_EQ(lines.size(), c.tokens + 1);
    EXPECT_EQ(lines.front(), c.tokens > 1 ? "opt0=on" : "backlight_pwm=invert");
    EXPECT_EQ(lines.back(), c.valueLine);
  }
}

// The value keeps pointing at the text it was found in, through readings
// that find nothing, until a reading finds another.
TEST_F(LightsTest, EnvBacklightStaysValidWhileItIsKept) {
  ASSERT_NE(open("keyboard"), nullptr);
  board.cmdline("a backlight_pwm=yes b");
  ASSERT_NE(open("backlight"), nullptr);
  const char* first = envBacklight();
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 3; ++i) {
    board.cmdline("quiet");
    ASSERT_NE(open("backlight"), nullptr);
    EXPECT_EQ(envBacklight(), first);
    EXPECT_STREQ(first, "yes");
  }
  board.cmdline("backlight_pwm=invert q");
  ASSERT_NE(open("backlight"), nullptr);
  EXPECT_STREQ(envBacklight(), "invert");
  EXPECT_EQ(invertFlag(), 1);
}

// --- bring-up ------------------------------------------------------------------

TEST_F(LightsTest, YesLoadsBothModulesThenSetsFrequencyAndEnable) {
  board.cmdline("console=ttyS0 backlight_pwm=yes quiet").kernelModuleFiles();
  ASSERT_NE(open("backlight"), nullptr);

  const auto calls = board.kernelModuleCalls();
  ASSERT_EQ(calls.size(), 2u);
  const char* names[] = {kTessel, kCtrl};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(calls[i].op, Call::Op::Load);
    EXPECT_EQ(calls[i].name, names[i]);
    EXPECT_EQ(calls[i].params, "");
    EXPECT_EQ(calls[i].imageBytes, testbed::Board::moduleImage(names[i]).size());
    EXPECT_EQ(calls[i].result, 0);
  }
  expectControllerSetUp(board);
  EXPECT_EQ(debugLines(), concat({"console=ttyS0", "backlight_pwm=yes", "backlight_pwm : yes"},
                                 kInitLines));
  EXPECT_TRUE(standin::ctl_start_requests().empty());
}

// Images much larger than a page reach the kernel whole: the name the kernel
// finds lies at their very end.
TEST_F(LightsTest, PassesWholeImagesToTheKernel) {
  const std::string tessel = std::string(300 * 1024, 'T') + testbed::Board::moduleImage(kTessel);
  const std::string ctrl = std::string(70 * 1024 + 3, 'C') + testbed::Board::moduleImage(kCtrl);
  board.cmdline("backlight_pwm=yes").moduleFile("pwm-tessel.ko", tessel).moduleFile("pwm-ctrl.ko", ctrl);
  ASSERT_NE(open("backlight"), nullptr);

  const auto calls = loads();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, kTessel);
  EXPECT_EQ(calls[0].imageBytes, tessel.size());
  EXPECT_EQ(calls[1].name, kCtrl);
  EXPECT_EQ(calls[1].imageBytes, ctrl.size());
  EXPECT_TRUE(board.isModuleLoaded(kTessel));
  EXPECT_TRUE(board.isModuleLoaded(kCtrl));
}

TEST_F(LightsTest, InvertStartsTheBacklightServiceBeforeLoading) {
  board.cmdline("backlight_pwm=invert").kernelModuleFiles();
  ASSERT_NE(open("backlight"), nullptr);
  EXPECT_EQ(standin::ctl_start_requests(), Lines{"backlight"});
  EXPECT_EQ(debugLines(), concat({"backlight_pwm=invert", "backlight_pwm : invert"},
                                 {"in: init_globals", "enable backlight for KESTREL-HV9",
                                  "leaving  init_globals"}));
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_EQ(board.attributeWrites().size(), 2u);
}

// The service is asked for before the first module is loaded: a refused
// load does not keep it from being started, and its line comes first.
TEST_F(LightsTest, InvertStartsTheServiceEvenWhenLoadingFails) {
  board.cmdline("backlight_pwm=invert").kernelModuleFiles().refuseModuleLoad(kTessel, EPERM);
  log.expectError(kTag, "error loading pwm-tessel.ko");
  ASSERT_NE(open("backlight"), nullptr);
  EXPECT_EQ(standin::ctl_start_requests(), Lines{"backlight"});
  const Lines all = log.texts(kTag);
  EXPECT_EQ(Lines(all.end() - 3, all.end()),
            (Lines{"in: init_globals", "enable backlight for KESTREL-HV9",
                   "error loading pwm-tessel.ko"}));
}

TEST_F(LightsTest, NoSkipsTheBringUp) {
  board.cmdline("backlight_pwm=no").kernelModuleFiles();
  ASSERT_NE(open("backlight"), nullptr);
  EXPECT_EQ(debugLines(), concat({"backlight_pwm=no", "backlight_pwm : no"}, kInitLines));
  EXPECT_TRUE(board.kernelModuleCalls().empty());
  EXPECT_TRUE(board.attributeWrites().empty());
  EXPECT_TRUE(standin::ctl_start_requests().empty());
}

// An attribute that cannot be opened is skipped without a word, and the
// bring-up goes on.
TEST_F(LightsTest, BringUpSkipsAnAttributeThatCannotBeOpened) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  const std::string dir = board.hostPath("/sys/devices/platform/pwm-ctrl");
  ASSERT_EQ(mkdir(board.hostPath("/sys/devices").c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir(board.hostPath("/sys/devices/platform").c_str(), 0755) == 0 || errno == EEXIST,
            true);
  ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir((dir + "/freq0").c_str(), 0755), 0);  // not a file the module can open
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);
  EXPECT_EQ(close(backlight), 0);

  EXPECT_EQ(loads().size(), 2u);
  const auto writes = board.attributeWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, kEnable);
  EXPECT_EQ(writes[0].value, "1\n");
  EXPECT_EQ(log.count(3, kTag, "leaving  init_globals"), 1u);
}

// How the bring-up ends when a kernel module cannot be loaded.
struct LoadFailure {
  const char* name;
  void (*prepare)(testbed::Board&);
  const char* error;             // the error line
  std::vector<std::string> attempted;  // names of the init_module calls
  bool tesselLoaded;
};

void refuseTessel(testbed::Board& b) { b.kernelModuleFiles().refuseModuleLoad(kTessel, EPERM); }
void refuseCtrl(testbed::Board& b) { b.kernelModuleFiles().refuseModuleLoad(kCtrl, EBUSY); }
void noTesselFile(testbed::Board& b) {
  b.moduleFile("pwm-ctrl.ko", testbed::Board::moduleImage(kCtrl));
}
void noCtrlFile(testbed::Board& b) {
  b.moduleFile("pwm-tessel.ko", testbed::Board::moduleImage(kTessel));
}
void tesselNotAModule(testbed::Board& b) {
  b.kernelModuleFiles().moduleFile("pwm-tessel.ko", std::string(64, '\0'));
}
void tesselEmpty(testbed::Board& b) { b.kernelModuleFiles().moduleFile("pwm-tessel.ko", ""); }
void tesselUnreadable(testbed::Board& b) {
  b.moduleFile("pwm-ctrl.ko", testbed::Board::moduleImage(kCtrl));
  ASSERT_EQ(mkdir(b.hostPath("/system/lib/modules/pwm-tessel.ko").c_str(), 0755), 0);
}

const LoadFailure kLoadFailures[] = {
    {"TesselRefused", refuseTessel, "error loading pwm-tessel.ko", {kTessel}, false},
    {"TesselMissing", noTesselFile, "error loading pwm-tessel.ko", {}, false},
    {"TesselNotAModule", tesselNotAModule, "error loading pwm-tessel.ko", {""}, false},
    {"TesselEmpty", tesselEmpty, "error loading pwm-tessel.ko", {""}, false},
    {"TesselUnreadable", tesselUnreadable, "error loading pwm-tessel.ko", {}, false},
    {"CtrlRefused", refuseCtrl, "error loading pwm-ctrl.ko", {kTessel, kCtrl}, true},
    {"CtrlMissing", noCtrlFile, "error loading pwm-ctrl.ko", {kTessel}, true},
};

void PrintTo(const LoadFailure& f, std::ostream* os) { *os << f.name; }

class LightsLoadFailure : public LightsTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LightsLoadFailure, StopsTheBringUpForGood) {
  const LoadFailure& f = GetParam();
  board.cmdline("backlight_pwm=yes");
  f.prepare(board);
  log.expectError(kTag, f.error);
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);

  std::vector<std::string> attempted;
  for (const auto& call : loads()) attempted.push_back(call.name);
  EXPECT_EQ(attempted, f.attempted);
  for (const auto& call : loads()) EXPECT_EQ(call.params, "");
  EXPECT_EQ(log.count(6, kTag, f.error), 1u);
  EXPECT_EQ(log.count(3, kTag, "leaving  init_globals"), 0u);
  EXPECT_TRUE(board.attributeWrites().empty());
  EXPECT_EQ(board.isModuleLoaded(kTessel), f.tesselLoaded);

  // The device still works as far as it can, and nothing is retried.
  EXPECT_EQ(setColor(backlight, 0xffffffff), -1);
  ASSERT_NE(open("backlight"), nullptr);
  ASSERT_NE(open("keyboard"), nullptr);
  EXPECT_EQ(loads().size(), f.attempted.size());
  EXPECT_EQ(log.count(3, kTag, "in: init_globals"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lights, LightsLoadFailure, ::testing::ValuesIn(kLoadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Modules the kernel has already (loaded by the board's init scripts):
// init_module answers EEXIST, which is what the bring-up wanted, so it goes
// on to the next module and the controller's attributes; the last close
// then leaves those modules to whoever loaded them.
struct AlreadyLoaded {
  const char* name;
  std::vector<std::string> present;  // loaded before the process starts
  Lines loadLines;                   // the bring-up's debug lines between its first and last
  std::vector<std::string> unloaded; // by the last close
};

const AlreadyLoaded kAlreadyLoaded[] = {
    {"Both", {kTessel, kCtrl}, {"pwm-tessel.ko already loaded", "pwm-ctrl.ko already loaded"}, {}},
    {"Tessel", {kTessel}, {"pwm-tessel.ko already loaded"}, {kCtrl}},
    {"Ctrl", {kCtrl}, {"pwm-ctrl.ko already loaded"}, {kTessel}},
};

void PrintTo(const AlreadyLoaded& c, std::ostream* os) { *os << c.name; }

class LightsAlreadyLoaded : public LightsTest, public ::testing::WithParamInterface<AlreadyLoaded> {};

TEST_P(LightsAlreadyLoaded, CountsAsLoadedAndStaysLoaded) {
  const AlreadyLoaded& c = GetParam();
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  for (const std::string& name : c.present) board.moduleLoaded(name);
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);

  // Both loads are tried; the controller is set up and lit.
  const auto calls = loads();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, kTessel);
  EXPECT_EQ(calls[1].name, kCtrl);
  expectControllerSetUp(board);
  EXPECT_EQ(board.readFile(kEnable), "1\n");
  EXPECT_EQ(debugLines(), concat(concat({"backlight_pwm=yes", "backlight_pwm : yes", "in: init_globals"},
                                        c.loadLines),
                                 {"leaving  init_globals"}));
  EXPECT_EQ(setColor(backlight, 0xffffffff), 4);

  // Only what this process loaded is unloaded.
  EXPECT_EQ(close(backlight), 0);
  std::vector<std::string> unloaded;
  for (const auto& call : unloads()) {
    EXPECT_EQ(call.result, 0) << call.name;
    unloaded.push_back(call.name);
  }
  EXPECT_EQ(unloaded, c.unloaded);
  for (const std::string& name : c.present) EXPECT_TRUE(board.isModuleLoaded(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Lights, LightsAlreadyLoaded, ::testing::ValuesIn(kAlreadyLoaded),
                         [](const auto& info) { return std::string(info.param.name); });

// A light other than the backlight opened first runs the once-only bring-up
// with the flags still clear: the controller stays down in this process.
TEST_F(LightsTest, KeyboardFirstLeavesTheControllerDown) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  ASSERT_NE(open("keyboard"), nullptr);
  EXPECT_EQ(debugLines(), kInitLines);

  log.clear();
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);
  EXPECT_EQ(enableFlag(), 1);
  EXPECT_EQ(debugLines(), (Lines{"backlight_pwm=yes", "backlight_pwm : yes"}));
  EXPECT_TRUE(board.kernelModuleCalls().empty());
  EXPECT_TRUE(board.attributeWrites().empty());
  // enable is not consulted: the duty write is tried and fails.
  EXPECT_EQ(setColor(backlight, 0xff808080), -1);
}

TEST_F(LightsTest, BringsUpOncePerProcess) {
  board.cmdline("a backlight_pwm=yes").kernelModuleFiles();
  light_device_t* first = open("backlight");
  light_device_t* second = open("backlight");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  for (const char* name : kLightNames) ASSERT_NE(open(name), nullptr) << name;

  EXPECT_EQ(log.count(3, kTag, "in: init_globals"), 1u);
  EXPECT_EQ(log.count(3, kTag, "leaving  init_globals"), 1u);
  EXPECT_EQ(log.count(3, kTag, "a"), 3u);  // the command line, read at each backlight open
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_EQ(board.attributeWrites().size(), 2u);
}

// Hosts may open lights from several threads; the bring-up still runs once,
// after the configuration it depends on was read.
TEST_F(LightsTest, ConcurrentOpensBringUpOnce) {
  board.cmdline("a backlight_pwm=yes b").kernelModuleFiles();
  ASSERT_NE(lights(), nullptr);
  constexpr int kThreads = 8;
  hw_device_t* devices[kThreads] = {};
  int results[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = openRaw("backlight", &devices[i]); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    adopt(devices[i]);
    ASSERT_EQ(results[i], 0);
    for (int j = 0; j < i; ++j) EXPECT_NE(devices[i], devices[j]);
  }
  EXPECT_EQ(log.count(3, kTag, "in: init_globals"), 1u);
  EXPECT_EQ(log.count(3, kTag, "backlight_pwm : yes"), size_t{kThreads});
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_STREQ(envBacklight(), "yes");
}

// --- close ---------------------------------------------------------------------

// The modules are unloaded under the names the kernel found in their images
// (pwm-tessel.ko is "pwm_tessel"): delete_module compares names exactly.
TEST_F(LightsTest, CloseUnloadsInLoadOrderUnderTheKernelsNames) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);
  EXPECT_EQ(close(backlight), 0);

  const auto calls = unloads();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(loads().size(), 2u);
  EXPECT_EQ(calls[0].name, loads()[0].name);
  EXPECT_EQ(calls[1].name, loads()[1].name);
  EXPECT_EQ(calls[0].name, kTessel);
  EXPECT_EQ(calls[1].name, kCtrl);
  for (const auto& call : calls) {
    EXPECT_EQ(call.flags, static_cast<unsigned>(O_NONBLOCK));
    EXPECT_EQ(call.result, 0);
  }
  EXPECT_FALSE(board.isModuleLoaded(kTessel));
  EXPECT_FALSE(board.isModuleLoaded(kCtrl));

  // A later open loads nothing again; its close finds nothing to unload.
  log.expectError(kTag, "delete_module pwm-tessel");
  light_device_t* keyboard = open("keyboard");
  ASSERT_NE(keyboard, nullptr);
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_EQ(close(keyboard), 1);
  EXPECT_EQ(unloads().size(), 3u);
  EXPECT_EQ(log.count(6, kTag, "delete_module pwm-tessel"), 1u);
}

// The framework keeps the backlight open for good while other lights come
// and go: closing one of them must leave the controller alone.
TEST_F(LightsTest, CloseKeepsTheModulesWhileAnotherLightIsOpen) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  light_device_t* backlight = open("backlight");
  light_device_t* battery = open("battery");
  ASSERT_NE(backlight, nullptr);
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(setColor(backlight, 0xff808080), 4);

  EXPECT_EQ(close(battery), 0);
  EXPECT_TRUE(unloads().empty());
  EXPECT_TRUE(board.isModuleLoaded(kTessel));
  EXPECT_TRUE(board.isModuleLoaded(kCtrl));
  EXPECT_EQ(setColor(backlight, 0xffffffff), 4);
  EXPECT_EQ(board.readFile(kDuty), "979\n");

  // The last close unloads, in load order.
  EXPECT_EQ(close(backlight), 0);
  const auto calls = unloads();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, kTessel);
  EXPECT_EQ(calls[1].name, kCtrl);
  EXPECT_FALSE(board.isModuleLoaded(kCtrl));
}

// Lights opened and closed from several threads while the backlight stays
// open: the count never reaches zero, so nothing is ever unloaded.
TEST_F(LightsTest, ConcurrentClosesKeepTheModulesWhileTheBacklightIsOpen) {
  board.cmdline("backlight_pwm=yes").kernelModuleFiles();
  light_device_t* backlight = open("backlight");
  ASSERT_NE(backlight, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  int failures[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        hw_device_t* device = nullptr;
        if (openRaw(kLightNames[1 + i % 5], &device) != 0 || !device ||
            device->close(device) != 0) {
          ++failures[i];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << i;
  EXPECT_TRUE(unloads().empty());
  EXPECT_EQ(setColor(backlight, 0xffffffff), 4);
  EXPECT_EQ(close(backlight), 0);
  EXPECT_EQ(unloads().size(), 2u);
}

// Every light shares the close: whichever is closed last unloads, and only
// it, whatever the order the others were closed in.
TEST_F(LightsTest, OnlyTheLastCloseUnloads) {
  board.cmdline("backlight_pwm=no");
  for (size_t last = 0; last < std::size(kLightNames); ++last) {
    SCOPED_TRACE(kLightNames[last]);
    std::vector<light_device_t*> devices;
    for (const char* name : kLightNames) devices.push_back(open(name));
    board.moduleLoaded(kTessel).moduleLoaded(kCtrl);
    const size_t before = unloads().size();
    for (size_t i = 0; i < devices.size(); ++i) {
      ASSERT_NE(devices[i], nullptr);
      if (i != last) {
        EXPECT_EQ(close(devices[i]), 0);
      }
    }
    EXPECT_EQ(unloads().size(), before);
    EXPECT_EQ(close(devices[last]), 0);
    EXPECT_EQ(unloads().size(), before + 2);
    EXPECT_FALSE(board.isModuleLoaded(kCtrl));
  }
}

// In a process that never loaded the modules, a close that leaves another
// device open tries no unload and succeeds; the last close tries, and
// reports that "pwm-tessel" is not there.
TEST_F(LightsTest, EarlierClosesSucceedWithoutUnloading) {
  light_device_t* keyboard = open("keyboard");
  light_device_t* buttons = open("buttons");
  ASSERT_NE(keyboard, nullptr);
  ASSERT_NE(buttons, nullptr);
  EXPECT_EQ(close(buttons), 0);
  EXPECT_TRUE(unloads().empty());
  log.expectError(kTag, "delete_module pwm-tessel");
  EXPECT_EQ(close(keyboard), 1);
  EXPECT_EQ(unloads().size(), 1u);
}

struct UnloadFailure {
  const char* name;
  void (*prepare)(testbed::Board&);
  const char* error;
  std::vector<std::string> attempted;
};

void ctrlBusy(testbed::Board& b) {
  b.moduleLoaded(kTessel).moduleLoaded(kCtrl).refuseModuleUnload(kCtrl, EBUSY);
}
void tesselBusy(testbed::Board& b) {
  b.moduleLoaded(kTessel).moduleLoaded(kCtrl).refuseModuleUnload(kTessel, EBUSY);
}
void neverLoaded(testbed::Board&) {}
void onlyTesselLoaded(testbed::Board& b) { b.moduleLoaded(kTessel); }

const UnloadFailure kUnloadFailures[] = {
    {"TesselBusy", tesselBusy, "delete_module pwm-tessel", {kTessel}},
    {"CtrlBusy", ctrlBusy, "delete_module pwm-ctrl", {kTessel, kCtrl}},
    {"NeverLoaded", neverLoaded, "delete_module pwm-tessel", {kTessel}},
    {"CtrlNotLoaded", onlyTesselLoaded, "delete_module pwm-ctrl", {kTessel, kCtrl}},
};

void PrintTo(const UnloadFailure& f, std::ostream* os) { *os << f.name; }

class LightsUnloadFailure : public LightsTest, public ::testing::WithParamInterface<UnloadFailure> {};

TEST_P(LightsUnloadFailure, ReportsTheFirstFailureAndReleasesTheDevice) {
  const UnloadFailure& f = GetParam();
  log.expectError(kTag, f.error);
  light_device_t* keyboard = open("keyboard");
  ASSERT_NE(keyboard, nullptr);
  f.prepare(board);
  EXPECT_EQ(close(keyboard), 1);

  std::vector<std::string> attempted;
  for (const auto& call : unloads()) {
    attempted.push_back(call.name);
    EXPECT_EQ(call.flags, static_cast<unsigned>(O_NONBLOCK));
  }
  EXPECT_EQ(attempted, f.attempted);
  EXPECT_EQ(log.texts(kTag, 6), Lines{f.error});
}

INSTANTIATE_TEST_SUITE_P(Lights, LightsUnloadFailure, ::testing::ValuesIn(kUnloadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lights_test
