// kestrel-hal as a user runs it, off the board: help for each command,
// refused command lines and modules that cannot be found. None of these
// reach a device.
#include <string>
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
      {{"gps", "--help"}, "Usage: kestrel-hal gps [--time SECONDS] [--nmea] [OPTIONS]\n"},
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

TEST(HalCli, AModuleThatCannotBeFoundFailsWithStatusOne) {
  kestrel_test::LogRecorder log;
  const std::vector<std::vector<std::string>> kCases = {
      {"--module-dir", "/nonexistent", "lights", "backlight", "1"},
      {"--module-dir=/nonexistent", "sensors", "--count", "0"},
      {"gps", "--module-dir", "/nonexistent", "--time", "1"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args[2]);
    RunResult r = runHal(args);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("module from /nonexistent: No such file or directory"), std::string::npos) << r.err;
    // The loader's own error line stays hidden at the default log level.
    EXPECT_EQ(r.err.find(" E HAL"), std::string::npos) << r.err;
  }
  // With --log-level error the loader's reason is shown.
  RunResult shown = runHal({"--log-level", "error", "--module-dir", "/nonexistent", "lights", "x"});
  EXPECT_NE(shown.err.find("no module for id=lights in /nonexistent"), std::string::npos) << shown.err;
}

TEST(HalCli, TheBoardPropertyChoosesTheModuleFile) {
  kestrel_test::LogRecorder log;
  // No module is built for another board: the loader finds no file.
  RunResult r = runHal({"--prop", "ro.hardware=otherboard", "lights", "keyboard"});
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot load the lights module"), std::string::npos) << r.err;
}

}  // namespace
